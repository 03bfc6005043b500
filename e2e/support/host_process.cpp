#include "host_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

extern char** environ;

namespace tavro::e2e {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kChildControlFd = 3;

void check(int r, const char* what) {
  if (r < 0) throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

HostProcess::HostProcess(const std::vector<std::string>& cameras,
                         const std::vector<std::string>& program, bool linger) {
  int in[2], out[2], err[2], control[2];
  check(pipe2(in, O_CLOEXEC), "pipe");
  check(pipe2(out, O_CLOEXEC), "pipe");
  check(pipe2(err, O_CLOEXEC), "pipe");
  check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control), "socketpair");

  std::vector<std::string> args{TAVRO_USB_HOST_BIN};
  for (const auto& c : cameras) {
    args.push_back("--camera");
    args.push_back(c);
  }
  args.push_back("--control-fd");
  args.push_back(std::to_string(kChildControlFd));
  if (linger) args.push_back("--linger");
  args.push_back("--");
  args.insert(args.end(), program.begin(), program.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&actions, control[1], kChildControlFd);
  const int r = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  close(control[1]);
  in_ = in[1];
  out_ = bench::LineReader(out[0]);
  err_ = bench::LineReader(err[0]);
  control_ = bench::LineReader(control[0]);
  if (r != 0) throw std::system_error(r, std::generic_category(), "posix_spawn");
  // A program that stops reading must not block the test on a write.
  signal(SIGPIPE, SIG_IGN);
}

HostProcess::~HostProcess() {
  if (!status_ && pid_ > 0) {
    // Asked politely, the host ends the program and removes its testbed.
    kill(pid_, SIGTERM);
    if (!wait(milliseconds(5000))) {
      kill(pid_, SIGKILL);  // the program goes with it (the host's death signal)
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  if (in_ >= 0) close(in_);
}

void HostProcess::write(std::string_view bytes) {
  while (!bytes.empty() && in_ >= 0) {
    const ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the program is gone; its exit tells the test
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void HostProcess::close_input() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

std::optional<std::string> HostProcess::read_line(milliseconds timeout) {
  return out_.read_line(Clock::now() + timeout, &err_);
}

std::optional<std::string> HostProcess::request(std::string_view line, milliseconds timeout) {
  write_line(line);
  return read_line(timeout);
}

std::string HostProcess::read_rest(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (out_.open() && Clock::now() < deadline) out_.wait_and_read(deadline, &err_);
  return out_.take_pending();
}

std::string HostProcess::control(std::string_view command, milliseconds timeout) {
  const std::string line = std::string(command) + "\n";
  if (send(control_.fd(), line.data(), line.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(line.size())) {
    return "error control channel closed";
  }
  if (auto reply = control_.read_line(Clock::now() + timeout)) return std::move(*reply);
  return control_.open() ? "error no reply from the host" : "error control channel closed";
}

std::optional<int> HostProcess::wait(milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    keep_flowing(milliseconds(10));
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    if (!out_.open() && !err_.open()) usleep(5000);
  }
}

std::optional<int> HostProcess::program_exit(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    const std::string reply = control("program");
    if (reply.rfind("ok exited ", 0) == 0) return std::stoi(reply.substr(10));
    if (reply != "ok running" || Clock::now() >= deadline) return std::nullopt;
    keep_flowing(milliseconds(10));
  }
}

void HostProcess::keep_flowing(milliseconds wait) {
  out_.wait_and_read(Clock::now() + wait, &err_);
}

const std::string& HostProcess::error_output() {
  // What has come so far, without waiting for more.
  while (err_.open() && err_.wait_and_read(Clock::now())) {
  }
  return err_.pending();
}

}  // namespace tavro::e2e
