// A program's output read a line at a time from one descriptor, each line
// either waited for as long as it takes or within a deadline, so that a
// reader that drives another program cannot hang on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace tavro::bench {

class LineReader {
 public:
  using Clock = std::chrono::steady_clock;

  LineReader() = default;
  // Owns `fd` from here on: it is closed at the end of the output and with
  // the reader.
  explicit LineReader(int fd) : fd_(fd) {}
  LineReader(LineReader&& other) noexcept { *this = std::move(other); }
  LineReader& operator=(LineReader&& other) noexcept;
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader() { close(); }

  int fd() const { return fd_; }
  // False once the output has ended (or the reader was closed).
  bool open() const { return fd_ >= 0; }
  void close();

  // The next line without its line feed, read with plain blocking reads;
  // nullopt at the end of the output.
  std::optional<std::string> read_line();
  // The same within a deadline: nullopt when the deadline passed or the
  // output ended first (open() tells which). `beside`, another reader, is
  // read into its own buffer meanwhile, so that a program writing to both
  // cannot block on the one not waited for.
  std::optional<std::string> read_line(Clock::time_point deadline, LineReader* beside = nullptr);
  // Reads on until `count` more line feeds have come, keeping none of the
  // lines; false when the output ended first.
  bool skip_lines(long count);

  // A whole line already read, if there is one.
  std::optional<std::string> take_line();
  // Waits until the deadline for input here or on `beside` and reads what
  // came, until this reader has read once. False when the deadline passed or
  // both outputs have ended.
  bool wait_and_read(Clock::time_point deadline, LineReader* beside = nullptr);
  // One read of what is there (a blocking descriptor waits for it); false at
  // the end of the output, which closes the descriptor.
  bool read_some();

  // What has been read and not yet taken as a line.
  const std::string& pending();
  std::string take_pending();

 private:
  int fd_ = -1;
  std::string buf_;
  std::size_t pos_ = 0;  // where what is not yet taken starts in buf_
};

}  // namespace tavro::bench
