/*
 * Reads the figures of a process from text files under /proc on Linux and returns fixed "unknown"
 * values elsewhere. Memory and wake-ups come from a lookup of one field in a status file, CPU time
 * and parentage from the stat file, cut after its last closing parenthesis. PeakGrowth takes the
 * resident size as its base before it resets the peak, and later subtracts that base from the new
 * peak.
 */
#include "proc_status.hpp"

#include <cmath>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(__linux__)
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#endif

namespace tavro::bench {

#if defined(__linux__)

namespace {

std::string proc_path(pid_t pid, const char* leaf) {
  return (pid == 0 ? std::string("/proc/self/") : "/proc/" + std::to_string(pid) + "/") + leaf;
}

// The number after "field:" in a status file.
std::optional<long> field_in(const std::string& path, std::string_view field) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    // The length test keeps the index of the colon inside the line, and the colon keeps a field
    // from matching a longer name that begins with it. strtol skips the blanks and stops at a unit
    // such as kB.
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
        line[field.size()] == ':') {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<long> status_field(std::string_view field, pid_t pid) {
  return field_in(proc_path(pid, "status"), field);
}

bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear);
}

double cpu_seconds(pid_t pid) {
  std::ifstream stat(proc_path(pid, "stat"));
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // pid (comm) state ...: comm may hold spaces and parentheses.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return NAN;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // The first word after the name is field 3 of the stat file; 14 and 15 are user and system time
  // in clock ticks. At 100 ticks a second, 150 and 50 give 2.0 s.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long wakeups(pid_t pid) {
  long total = 0;
  std::error_code ec;
  // A process that is not there gives an empty walk through `ec`, and a thread that ends during
  // the walk adds 0.
  for (const auto& t : std::filesystem::directory_iterator(proc_path(pid, "task"), ec)) {
    total += field_in(t.path() / "status", "voluntary_ctxt_switches").value_or(0);
  }
  return total;
}

std::optional<pid_t> child_of(pid_t parent) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<pid_t> found;
  while (const dirent* d = ::readdir(proc)) {
    if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + d->d_name + "/stat");
    std::string stat;
    std::getline(in, stat);
    // pid (comm) state ppid ...
    const std::size_t close = stat.rfind(')');
    // In ") S 123" the parent's number starts four characters after the parenthesis.
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    const long ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
    if (ppid == parent) {
      found = static_cast<pid_t>(std::strtol(d->d_name, nullptr, 10));
      break;
    }
  }
  ::closedir(proc);
  return found;
}

#else

std::optional<long> status_field(std::string_view, pid_t) {
  return std::nullopt;
}

bool reset_peak() {
  return false;
}

double cpu_seconds(pid_t) {
  return NAN;
}

long wakeups(pid_t) {
  return 0;
}

std::optional<pid_t> child_of(pid_t) {
  return std::nullopt;
}

#endif

double status_bytes(std::string_view field, pid_t pid) {
  return static_cast<double>(status_field(field, pid).value_or(0)) * 1024.0;
}

PeakGrowth::PeakGrowth() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
  before_ = status_bytes("VmRSS");
  known_ = reset_peak();
}

std::optional<double> PeakGrowth::bytes() const {
  if (!known_) return std::nullopt;
  return status_bytes("VmHWM") - before_;
}

}  // namespace tavro::bench
