#include "stop_signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <system_error>

namespace tavro::helper {

namespace {

// Written by the handler, read by everyone else; set once and never closed.
volatile std::sig_atomic_t g_stop_write_fd = -1;
int g_stop_read_fd = -1;

extern "C" void on_stop_signal(int) {
  const int saved = errno;
  const char byte = 1;
  // The pipe is non-blocking: when it is full, it is readable anyway.
  [[maybe_unused]] ssize_t n = ::write(g_stop_write_fd, &byte, 1);
  errno = saved;
}

void set_flags(int fd) {
  const int fd_flags = fcntl(fd, F_GETFD);
  if (fd_flags >= 0) fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC);
  const int fl_flags = fcntl(fd, F_GETFL);
  if (fl_flags >= 0) fcntl(fd, F_SETFL, fl_flags | O_NONBLOCK);
}

}  // namespace

int install_stop_signals() {
  if (g_stop_read_fd >= 0) return g_stop_read_fd;
  int fds[2];
  if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  set_flags(fds[0]);
  set_flags(fds[1]);
  g_stop_read_fd = fds[0];
  g_stop_write_fd = fds[1];

  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // Restarted calls: a signal must not turn a reply write or a USB wait into
  // an error; the pipe tells the loop what happened.
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &action, nullptr);
  return g_stop_read_fd;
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
