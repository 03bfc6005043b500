// Small operating-system helpers for tests: a pipe that closes itself, and
// the process's open descriptors, threads and resident memory (Linux).
#pragma once

#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>

// Built with AddressSanitizer (GCC says so with a macro, Clang with a
// feature test): it holds freed memory back on purpose, so resident memory
// says nothing of leaks under it.
#if defined(__SANITIZE_ADDRESS__)
#define TAVRO_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVRO_UNDER_ASAN 1
#endif
#endif

namespace tavro::test {

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (pipe(fds) == 0) r = fds[0], w = fds[1];
  }
  ~Pipe() {
    close_r();
    close_w();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void close_r() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void close_w() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

#ifdef __linux__
// The entries of a folder such as /proc/self/fd or /proc/self/task.
inline std::size_t entries_of(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

inline std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages_total = 0, pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return pages_resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}
#endif

}  // namespace tavro::test
