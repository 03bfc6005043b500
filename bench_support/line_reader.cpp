/*
 * Splits the bytes of one descriptor into lines. read_some appends input to a buffer, and
 * take_line cuts lines from it by moving a start position instead of the remaining bytes. Both
 * forms of read_line try the buffer first and read only when it holds no whole line. The end of
 * the input or a read error closes the descriptor but keeps the buffer, so a last piece without a
 * line feed can still be had through pending or take_pending.
 */
#include "line_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tavro::bench {

namespace {

// Past this many bytes taken, the taken ones are dropped from the buffer:
// seldom enough that a reader of many short lines does not move its buffer
// for each.
constexpr std::size_t kCompactAfter = 65536;

// Clamped at 0 because poll takes a negative time-out as no time-out at all. Fractions are cut
// off: with 0.4 ms left, poll gets 0 and returns at once.
int remaining_ms(LineReader::Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - LineReader::Clock::now())
          .count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// The swap hands this reader's old descriptor to `other`, whose destructor closes it. A reader
// made by moving starts from -1, so the source is left closed.
LineReader& LineReader::operator=(LineReader&& other) noexcept {
  std::swap(fd_, other.fd_);
  std::swap(buf_, other.buf_);
  std::swap(pos_, other.pos_);
  return *this;
}

void LineReader::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<std::string> LineReader::take_line() {
  const std::size_t nl = buf_.find('\n', pos_);
  if (nl == std::string::npos) return std::nullopt;
  std::string line = buf_.substr(pos_, nl - pos_);
  pos_ = nl + 1;
  if (pos_ > kCompactAfter) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  return line;
}

// True means the output has not ended, not that bytes came.
bool LineReader::read_some() {
  char chunk[65536];
  while (fd_ >= 0) {
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      buf_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    // A descriptor that does not block has nothing yet.
    if (n < 0 && errno == EAGAIN) return true;
    close();
  }
  return false;
}

std::optional<std::string> LineReader::read_line() {
  while (true) {
    if (auto line = take_line()) return line;
    if (!read_some()) return std::nullopt;
  }
}

// The buffer is searched before the clock is read, so a line already here is returned even after
// the deadline.
std::optional<std::string> LineReader::read_line(Clock::time_point deadline, LineReader* beside) {
  while (true) {
    if (auto line = take_line()) return line;
    if (Clock::now() >= deadline || !wait_and_read(deadline, beside)) return std::nullopt;
  }
}

bool LineReader::skip_lines(long count) {
  while (count > 0) {
    const std::size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      pos_ = nl + 1;
      --count;
      continue;
    }
    // What is left holds no line feed: only line feeds are counted.
    buf_.clear();
    pos_ = 0;
    if (!read_some()) return false;
  }
  return true;
}

bool LineReader::wait_and_read(Clock::time_point deadline, LineReader* beside) {
  while (open() || (beside != nullptr && beside->open())) {
    // poll skips a negative descriptor, so a closed or absent reader needs no case of its own.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {beside != nullptr ? beside->fd_ : -1, POLLIN, 0}};
    const int r = ::poll(fds, 2, remaining_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;  // the deadline
    if (fds[1].revents) beside->read_some();
    if (fds[0].revents) {
      read_some();
      return true;
    }
  }
  return false;
}

const std::string& LineReader::pending() {
  buf_.erase(0, pos_);
  pos_ = 0;
  return buf_;
}

std::string LineReader::take_pending() {
  std::string rest = buf_.substr(pos_);
  buf_.clear();
  pos_ = 0;
  return rest;
}

}  // namespace tavro::bench
