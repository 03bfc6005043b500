/*
 * Starts a program with its standard input and output on two pipes and hands this process's ends
 * to the LinePipe base, which does the reading and writing. wait() closes the input, reaps the
 * child and keeps its status and CPU time, so a second call returns the same status without
 * waiting again. The destructor kills and reaps a child that was never waited for.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace tavro::bench {

namespace {

// A pipe whose ends no other child inherits (pipe2 is Linux's alone).
void cloexec_pipe(int fds[2]) {
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  for (int i = 0; i < 2; ++i) ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, Errors errors,
                           std::optional<std::chrono::milliseconds> reply_timeout)
    : cpu_seconds_(NAN) {
  int in[2], out[2];
  cloexec_pipe(in);
  // Nothing owns the first pair yet, so it has to be closed here if the second pipe fails.
  try {
    cloexec_pipe(out);
  } catch (...) {
    ::close(in[0]);
    ::close(in[1]);
    throw;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates made by dup2 lose close-on-exec while the originals keep it. Otherwise the
  // child would hold the write end of its own input and never see it end.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (errors == Errors::discard) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int r = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // Assigned before the result is checked, so that when the throw below leaves the constructor,
  // the base's destructor closes both descriptors.
  static_cast<LinePipe&>(*this) = LinePipe(in[1], out[0], reply_timeout);
  if (r != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(r));
  }
}

ChildProcess::~ChildProcess() {
  close_both();
  // Once reaped, the process id may belong to another process, so it must not be signalled.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

int ChildProcess::wait() {
  close_input();
  if (!status_) {
    int st = 0;
    rusage usage{};
    while (::wait4(pid_, &st, 0, &usage) < 0 && errno == EINTR) {
    }
    // A child killed by signal 9 gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    cpu_seconds_ = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  }
  return *status_;
}

}  // namespace tavro::bench
