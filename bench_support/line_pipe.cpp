#include "line_pipe.hpp"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

namespace tavro::bench {

LinePipe& LinePipe::operator=(LinePipe&& other) noexcept {
  std::swap(in_, other.in_);
  std::swap(out_, other.out_);
  std::swap(reply_timeout_, other.reply_timeout_);
  return *this;
}

void LinePipe::write(std::string_view data) {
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
  in_ = -1;
}

void LinePipe::close_both() {
  close_input();
  out_.close();
}

std::string LinePipe::read_line() {
  auto line = reply_timeout_ ? out_.read_line(LineReader::Clock::now() + *reply_timeout_)
                             : out_.read_line();
  if (line) return std::move(*line);
  throw std::runtime_error(out_.open() ? "no reply in time" : "a program's output ended");
}

void LinePipe::skip_lines(long count) {
  if (!out_.skip_lines(count)) throw std::runtime_error("a program's output ended");
}

std::string LinePipe::request(std::string_view line) {
  write_line(line);
  return read_line();
}

}  // namespace tavro::bench
