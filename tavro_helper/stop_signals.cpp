#include "stop_signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <system_error>
#include <thread>

#include "tavro/atomic_file.hpp"

namespace tavro::helper {

namespace {

// The stop the signal handlers ask for; made once and never destroyed, so
// that a handler never sees it go.
std::atomic<StopRequest*> g_signal_stop{nullptr};

extern "C" void on_stop_signal(int) {
  const int saved = errno;
  if (StopRequest* stop = g_signal_stop.load(std::memory_order_acquire)) stop->request();
  errno = saved;
}

void set_flags(int fd) {
  const int fd_flags = fcntl(fd, F_GETFD);
  if (fd_flags >= 0) fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC);
  const int fl_flags = fcntl(fd, F_GETFL);
  if (fl_flags >= 0) fcntl(fd, F_SETFL, fl_flags | O_NONBLOCK);
}

}  // namespace

StopRequest::StopRequest() {
  int fds[2];
  if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  set_flags(fds[0]);
  set_flags(fds[1]);
  read_fd_ = fds[0];
  write_fd_ = fds[1];
}

StopRequest::~StopRequest() {
  ::close(read_fd_);
  ::close(write_fd_);
}

void StopRequest::request() noexcept {
  const int saved = errno;
  flag_.store(true, std::memory_order_release);
  const char byte = 1;
  // The pipe is non-blocking: when it is full, it is readable anyway.
  [[maybe_unused]] ssize_t n = ::write(write_fd_, &byte, 1);
  errno = saved;
}

StopRequest& stop_on_signals() {
  static StopRequest* const stop = [] {
    auto* s = new StopRequest();  // never deleted: a handler may run at exit
    g_signal_stop.store(s, std::memory_order_release);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // Restarted calls: a signal must not turn a reply write or a USB wait
    // into an error; the flag and the pipe tell the loop what happened.
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &action, nullptr);
    return s;
  }();
  return *stop;
}

int install_stop_signals() {
  return stop_on_signals().fd();
}

namespace {
// The steady clock's count until which an orderly close may run; 0: none.
std::atomic<std::chrono::steady_clock::rep> g_closing_until{0};
}  // namespace

void allow_closing(double seconds) noexcept {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(seconds));
  g_closing_until.store(until.time_since_epoch().count(), std::memory_order_release);
}

void end_after_stop(const StopRequest& stop, double grace_s, std::string message, int status) {
  const int fd = stop.fd();
  std::thread([fd, grace_s, message = std::move(message), status] {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    // The grace runs from the stop, and again from each write of a file
    // being downloaded: a transfer that goes on is let finish.
    using Clock = std::chrono::steady_clock;
    const auto grace =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(grace_s));
    const auto stopped = Clock::now();
    while (true) {
      const Clock::time_point closing{
          Clock::duration(g_closing_until.load(std::memory_order_acquire))};
      const auto until = std::max(std::max(stopped, last_file_write()) + grace, closing);
      if (Clock::now() >= until) break;
      std::this_thread::sleep_until(until);
    }
    discard_open_files();
    const std::string line = message + "\n";
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(status);
  }).detach();
}

bool readable_now(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  while (true) {
    const int r = ::poll(&p, 1, 0);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
  }
}

Sleeper sleeper_until_readable(int stop_fd) {
  if (stop_fd < 0) return real_sleep;
  return [stop_fd](double seconds) {
    if (!(seconds > 0) || !std::isfinite(seconds)) return;
    using Clock = std::chrono::steady_clock;
    // A day at most per wait, so that a huge pause overflows no duration.
    constexpr double kSlice = 86400.0;
    while (seconds > 0) {
      const double now = std::min(seconds, kSlice);
      const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(now));
      while (true) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd p{stop_fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r > 0) return;  // a stop was asked for
        if (r < 0 && errno != EINTR) {
          real_sleep(std::chrono::duration<double>(deadline - Clock::now()).count());
          break;
        }
      }
      seconds -= now;
    }
  };
}

}  // namespace tavro::helper
