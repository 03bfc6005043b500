// Lines to and from a program over a pair of descriptors (the ends of two
// pipes, or two FIFOs): what a bench or a test writes as requests and reads
// back as replies. Every fault throws std::runtime_error.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "line_reader.hpp"

namespace tavro::bench {

class LinePipe {
 public:
  LinePipe() = default;
  // Owns both descriptors. With a reply time-out, each line read must come
  // within it; without, a read waits as long as it takes.
  LinePipe(int in, int out, std::optional<std::chrono::milliseconds> reply_timeout = std::nullopt)
      : in_(in), out_(out), reply_timeout_(reply_timeout) {}
  // Lines to a program that reads the FIFO `in` and writes the FIFO `out`,
  // once it has opened them (until then a FIFO cannot be opened to write
  // without blocking), waiting for that until `deadline`; nullopt when it
  // did not.
  static std::optional<LinePipe> open_fifos(
      const std::string& in, const std::string& out, LineReader::Clock::time_point deadline,
      std::optional<std::chrono::milliseconds> reply_timeout = std::nullopt);

  LinePipe(LinePipe&& other) noexcept { *this = std::move(other); }
  LinePipe& operator=(LinePipe&& other) noexcept;
  LinePipe(const LinePipe&) = delete;
  LinePipe& operator=(const LinePipe&) = delete;
  ~LinePipe() { close_both(); }

  // Writes all of `data`, or throws when the program stopped reading.
  void write(std::string_view data);
  void write_line(std::string_view line);
  // The end of the program's input.
  void close_input();
  void close_both();

  // The next line without its line feed; throws when it did not come in
  // time or the output ended first.
  std::string read_line();
  // Reads on until `count` more line feeds have come, keeping no line.
  void skip_lines(long count);
  // One line written and the line that answers it.
  std::string request(std::string_view line);

  LineReader& output() { return out_; }

 private:
  int in_ = -1;
  LineReader out_;
  std::optional<std::chrono::milliseconds> reply_timeout_;
};

}  // namespace tavro::bench
