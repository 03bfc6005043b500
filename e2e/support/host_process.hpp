// Runs a program under the emulated device host as a child process, with
// pipes on its standard input, output and error and a control channel to the
// host, and reads its output with deadlines so that no test can hang.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "line_reader.hpp"

namespace tavro::e2e {

using std::chrono::milliseconds;

class HostProcess {
 public:
  // cameras: one description per emulated camera; program: the path and
  // arguments. linger: the host keeps the cameras after the program ends, so
  // that they can still be queried (program_exit tells when it has ended).
  HostProcess(const std::vector<std::string>& cameras, const std::vector<std::string>& program,
              bool linger = false);
  ~HostProcess();  // kills what still runs and reaps it
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Writes to the program's standard input.
  void write(std::string_view bytes);
  void write_line(std::string_view line) { write(std::string(line) + "\n"); }
  void close_input();

  // The next line of standard output without its line feed; nullopt when the
  // deadline passed or the output ended first.
  std::optional<std::string> read_line(milliseconds timeout);
  // Writes one request line and reads its reply line.
  std::optional<std::string> request(std::string_view line, milliseconds timeout);
  // Everything on standard output until it closes (or the deadline passes).
  std::string read_rest(milliseconds timeout);

  // One command to the host's control channel and its reply line.
  std::string control(std::string_view command, milliseconds timeout = milliseconds(5000));

  // The exit status (128 + signal when killed); nullopt if it still ran at
  // the deadline.
  std::optional<int> wait(milliseconds timeout);

  // Under --linger: the program's exit status once it has ended (128 +
  // signal when killed); nullopt if it still ran at the deadline.
  std::optional<int> program_exit(milliseconds timeout);

  // What the program wrote to standard error so far.
  const std::string& error_output();
  pid_t pid() const { return pid_; }

 private:
  // Reads what comes on the output pipes for up to `wait`, so that a chatty
  // program cannot block on them meanwhile.
  void keep_flowing(milliseconds wait);

  pid_t pid_ = -1;
  int in_ = -1;
  bench::LineReader out_;
  bench::LineReader err_;
  bench::LineReader control_;
  std::optional<int> status_;
};

}  // namespace tavro::e2e
