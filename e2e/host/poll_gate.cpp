#include "poll_gate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace tavro::e2e {

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

PollGate::PollGate(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) fail("unlink " + path);
  if (mkfifo(path.c_str(), 0666) != 0) fail("mkfifo " + path);
  // Opened for both reading and writing, so neither end ever sees a hang-up.
  fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) fail("open " + path);
  // One page: a single byte then fills the pipe.
  if (fcntl(fd_, F_SETPIPE_SZ, 4096) < 0) fail("F_SETPIPE_SZ " + path);
  set_open(false);
}

PollGate::~PollGate() {
  if (fd_ >= 0) close(fd_);
}

void PollGate::set_open(bool open) {
  if (open == open_) return;
  open_ = open;
  std::array<char, 4096> buf{};
  if (open) {
    while (read(fd_, buf.data(), buf.size()) > 0) {
    }
  } else {
    while (write(fd_, buf.data(), buf.size()) > 0) {
    }
  }
}

}  // namespace tavro::e2e
