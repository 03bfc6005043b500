// Runs a built program with arguments and standard input, collecting its
// standard output, standard error and exit status. Standard error is a pipe,
// never a terminal.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tavro::test {

struct ProgramRun {
  std::string out;
  std::string err;
  int exit_code = -1;  // -1 when it did not exit normally
};

// Reads standard output and standard error (either may be -1) until both
// end, closing them.
inline void read_to_end(int out, int err, ProgramRun& run) {
  pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  std::string* into[2] = {&run.out, &run.err};
  int open = (out >= 0) + (err >= 0);
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

// The exit status of `pid` once it ends; -1 when it did not exit normally.
inline int wait_exit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline ProgramRun run_program(const std::string& bin, const std::vector<std::string>& args,
                              const std::string& input = "") {
  std::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  ProgramRun run;
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }
  std::vector<std::string> text{bin};
  text.insert(text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int r = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (r != 0) {
    for (int fd : {in[1], out[0], err[0]}) ::close(fd);
    run.err = "cannot start " + bin;
    return run;
  }
  std::thread writer([fd = in[1], input] {
    std::size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  read_to_end(out[0], err[0], run);
  writer.join();
  run.exit_code = wait_exit(pid);
  return run;
}

// A program left running while a test watches its standard error, for what
// a user does to a running program (Ctrl-C): its standard output in a pipe
// (or to /dev/null), its standard error read up to a marker, a signal, then
// both read to their end.
class WatchedProgram {
 public:
  WatchedProgram(const std::string& bin, const std::vector<std::string>& args,
                 bool keep_output = true) {
    std::signal(SIGPIPE, SIG_IGN);
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if ((keep_output && pipe(out) != 0) || pipe(err) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (keep_output) {
      posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    for (int fd : {out[0], out[1], err[0], err[1]}) {
      if (fd >= 0) posix_spawn_file_actions_addclose(&actions, fd);
    }
    std::vector<std::string> text{bin};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    for (int fd : {out[1], err[1]}) {
      if (fd >= 0) ::close(fd);
    }
    out_ = out[0];
    err_ = err[0];
  }
  ~WatchedProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait_exit(pid_);
    }
    for (int fd : {out_, err_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  WatchedProgram(const WatchedProgram&) = delete;
  WatchedProgram& operator=(const WatchedProgram&) = delete;

  bool started() const { return pid_ > 0; }
  // Standard error so far, read until it holds `marker` or ends.
  const std::string& err_until(const std::string& marker) {
    char buf[4096];
    while (err_ >= 0 && run_.err.find(marker) == std::string::npos) {
      const ssize_t n = ::read(err_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      run_.err.append(buf, static_cast<std::size_t>(n));
    }
    return run_.err;
  }
  bool signal(int sig) { return pid_ > 0 && ::kill(pid_, sig) == 0; }
  // Both outputs read to their end, and the exit status.
  ProgramRun finish() {
    read_to_end(out_, err_, run_);
    out_ = err_ = -1;
    if (pid_ > 0) run_.exit_code = wait_exit(pid_);
    pid_ = -1;
    return run_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  ProgramRun run_;
};

}  // namespace tavro::test
