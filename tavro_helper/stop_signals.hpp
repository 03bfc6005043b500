// Ending on a signal as at the end of input. SIGTERM, SIGINT and SIGHUP ask
// for a stop: a flag that the command loop reads between lines (no system
// call per line), and one byte on a pipe (the self-pipe pattern) for every
// wait that blocks: a pause is cut short, a loop waiting for input wakes, the
// request in progress finishes (a bulb or burst is released), its reply is
// written, and the loop then ends as if the input had ended.
#pragma once

#include <atomic>
#include <string>

#include "tavro/tavro_ptp.hpp"

namespace tavro::helper {

// A stop that a signal handler, or any thread, can ask for. Once asked for it
// stays asked for: requested() is true and fd() readable from then on (as
// long as no one reads the byte).
class StopRequest {
 public:
  // Throws std::system_error when the pipe cannot be made.
  StopRequest();
  ~StopRequest();
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;

  // Async-signal-safe: sets the flag, then makes fd() readable.
  void request() noexcept;
  // One load of an atomic flag; no system call.
  bool requested() const noexcept { return flag_.load(std::memory_order_acquire); }
  // Becomes readable once a stop was asked for; for waits that block.
  int fd() const noexcept { return read_fd_; }

 private:
  static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set in a signal handler");
  std::atomic<bool> flag_{false};
  int read_fd_ = -1;
  int write_fd_ = -1;
};

// The stop that SIGTERM, SIGINT and SIGHUP ask for; the first call installs
// their handlers, later calls return the same object. Throws
// std::system_error when the pipe cannot be made.
StopRequest& stop_on_signals();

// The same, for callers that only wait on the descriptor: returns the
// descriptor that becomes readable, and stays readable, once one of the
// signals has arrived. Installing twice returns the same descriptor.
int install_stop_signals();

// Bounds how long a stop takes: once `stop` is asked for, the process has
// `grace_s` seconds to end on its own (a reply written, a shutter closed),
// counted again from each write of a file being downloaded (a transfer
// that goes on is let finish); past them, every file being written is removed (its temporary,
// nothing half-written left), `message` goes to standard error and the process ends with `status`.
// For waits nothing can cut short, such as a bulk read from a camera that went silent mid-transfer.
// A thread of its own watches; it holds nothing the rest of the program uses.
void end_after_stop(const StopRequest& stop, double grace_s, std::string message, int status);
// The process is closing in order (the listener stopped, CloseSession sent
// with its own 1 s time-out, the device let go): a stop that end_after_stop
// watches gets `seconds` from now for it, on top of its grace, so that a
// slow machine's close is never cut short and never told as a silent camera.
void allow_closing(double seconds) noexcept;

// True when `fd` is readable now (for a stop descriptor: a stop was asked for).
bool readable_now(int fd);

// A pause that ends early as soon as `stop_fd` becomes readable; with a
// negative descriptor it is the plain pause.
Sleeper sleeper_until_readable(int stop_fd);

}  // namespace tavro::helper
