/*
 * Carries lines over two descriptors: writes go straight to the input one, reads go through a
 * LineReader. Both are closed with the object, or the input alone earlier, to tell the program
 * that no more is coming.
 */
#include "line_pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>
#include <utility>

namespace tavro::bench {

std::optional<LinePipe> LinePipe::open_fifos(
    const std::string& in, const std::string& out, LineReader::Clock::time_point deadline,
    std::optional<std::chrono::milliseconds> reply_timeout) {
  // Opened first and without blocking, which succeeds on a FIFO even before it has a writer.
  const int out_fd = ::open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (out_fd < 0) return std::nullopt;
  int in_fd = -1;
  while ((in_fd = ::open(in.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
    // ENXIO means that nobody has the FIFO open for reading yet; another error gives up at once.
    // The deadline is checked after a failed attempt, so one attempt is always made.
    if (errno != ENXIO || LineReader::Clock::now() > deadline) {
      ::close(out_fd);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Writes wait for room as to any pipe; reads are polled.
  ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) & ~O_NONBLOCK);
  return LinePipe(in_fd, out_fd, reply_timeout);
}

// Swapping leaves the old descriptors with the other object, whose destructor closes them.
LinePipe& LinePipe::operator=(LinePipe&& other) noexcept {
  std::swap(in_, other.in_);
  std::swap(out_, other.out_);
  std::swap(reply_timeout_, other.reply_timeout_);
  return *this;
}

void LinePipe::write(std::string_view data) {
  // A write may take only part: 4 of 10 bytes leaves 6 for the next turn.
  while (!data.empty()) {
    const ssize_t n = ::write(in_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("a program stopped reading its input");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void LinePipe::write_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  write(text);
}

void LinePipe::close_input() {
  if (in_ >= 0) ::close(in_);
  // Marks it closed, so a repeated call cannot close a reused descriptor number.
  in_ = -1;
}

void LinePipe::close_both() {
  close_input();
  out_.close();
}

std::string LinePipe::read_line() {
  // The time-out starts anew with each line.
  auto line = reply_timeout_ ? out_.read_line(LineReader::Clock::now() + *reply_timeout_)
                             : out_.read_line();
  if (line) return std::move(*line);
  throw std::runtime_error(out_.open() ? "no reply in time" : "a program's output ended");
}

void LinePipe::skip_lines(long count) {
  // The reply time-out is not applied here.
  if (!out_.skip_lines(count)) throw std::runtime_error("a program's output ended");
}

std::string LinePipe::request(std::string_view line) {
  write_line(line);
  return read_line();
}

}  // namespace tavro::bench
