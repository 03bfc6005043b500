// A program run as a child process with its standard input and output on
// pipes, as lines to and from it (LinePipe), its exit status and the CPU
// time it took. Whatever still runs when the object goes is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "line_pipe.hpp"

namespace tavro::bench {

class ChildProcess : public LinePipe {
 public:
  // Where the program's standard error goes: this process's, or nowhere.
  enum class Errors { inherit, discard };

  // argv[0] is the program's path. Throws std::runtime_error when it cannot
  // be started.
  explicit ChildProcess(const std::vector<std::string>& argv, Errors errors = Errors::inherit,
                        std::optional<std::chrono::milliseconds> reply_timeout = std::nullopt);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Ends the program's input and waits for it to end: its exit status, or
  // 128 + the signal that killed it.
  int wait();
  // User plus system CPU time of the whole process, once it has ended.
  double cpu_seconds() const { return cpu_seconds_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  double cpu_seconds_;
};

}  // namespace tavro::bench
