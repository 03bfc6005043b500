#include "host_process.hpp"

#include <fcntl.h>
#include <poll.h>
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

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Appends what one read brings; false at end of file or on an error.
bool drain_once(int& fd, std::string& into) {
  char buf[4096];
  while (true) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    close(fd);
    fd = -1;
    return false;
  }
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
  out_ = out[0];
  err_ = err[0];
  control_ = control[0];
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
  for (int fd : {in_, out_, err_, control_}) {
    if (fd >= 0) close(fd);
  }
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

bool HostProcess::pump(Clock::time_point deadline) {
  while (out_ >= 0 || err_ >= 0) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    const int r = poll(fds, 2, remaining_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return out_ >= 0;  // deadline
    if (fds[1].revents) drain_once(err_, err_buf_);
    if (fds[0].revents) {
      drain_once(out_, out_buf_);
      return true;
    }
  }
  return false;
}

std::optional<std::string> HostProcess::read_line(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    if (const std::size_t nl = out_buf_.find('\n'); nl != std::string::npos) {
      std::string line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      return line;
    }
    if (Clock::now() >= deadline || !pump(deadline)) return std::nullopt;
  }
}

std::optional<std::string> HostProcess::request(std::string_view line, milliseconds timeout) {
  write_line(line);
  return read_line(timeout);
}

std::string HostProcess::read_rest(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (out_ >= 0 && Clock::now() < deadline) pump(deadline);
  return std::exchange(out_buf_, {});
}

std::string HostProcess::control(std::string_view command, milliseconds timeout) {
  const std::string line = std::string(command) + "\n";
  if (send(control_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    return "error control channel closed";
  }
  const auto deadline = Clock::now() + timeout;
  std::string reply;
  while (reply.find('\n') == std::string::npos) {
    pollfd fd{control_, POLLIN, 0};
    const int r = poll(&fd, 1, remaining_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return "error no reply from the host";
    char buf[256];
    const ssize_t n = read(control_, buf, sizeof buf);
    if (n <= 0) return "error control channel closed";
    reply.append(buf, static_cast<std::size_t>(n));
  }
  return reply.substr(0, reply.find('\n'));
}

std::optional<int> HostProcess::wait(milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // Keep the pipes flowing so a chatty program cannot block on them.
    if (out_ >= 0 || err_ >= 0) {
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      if (poll(fds, 2, 10) > 0) {
        if (fds[0].revents) drain_once(out_, out_buf_);
        if (fds[1].revents) drain_once(err_, err_buf_);
      }
    }
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    if (out_ < 0 && err_ < 0) usleep(5000);
  }
}

std::optional<int> HostProcess::program_exit(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    const std::string reply = control("program");
    if (reply.rfind("ok exited ", 0) == 0) return std::stoi(reply.substr(10));
    if (reply != "ok running" || Clock::now() >= deadline) return std::nullopt;
    // Keep the pipes flowing meanwhile, so a chatty program cannot block.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(fds, 2, 10) > 0) {
      if (fds[0].revents) drain_once(out_, out_buf_);
      if (fds[1].revents) drain_once(err_, err_buf_);
    }
  }
}

const std::string& HostProcess::error_output() {
  while (err_ >= 0) {
    pollfd fd{err_, POLLIN, 0};
    if (poll(&fd, 1, 0) <= 0) break;
    drain_once(err_, err_buf_);
  }
  return err_buf_;
}

}  // namespace tavro::e2e
