// What the system tells of a running process: its memory, its peak memory
// and a way to reset it, its CPU time, its wake-ups and its child. These
// come from /proc, which only Linux has: elsewhere every figure is unknown.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace tavro::bench {

// The number a field of the process's status gives ("VmRSS" and "VmHWM" in
// kB, "voluntary_ctxt_switches"); pid 0 is this process. nullopt when the
// process or the field is not there.
std::optional<long> status_field(std::string_view field, pid_t pid = 0);

// A field given in kB ("VmRSS", "VmHWM"), in bytes; 0 when unknown.
double status_bytes(std::string_view field, pid_t pid = 0);

// Resets this process's high-water mark of resident memory ("VmHWM"); true
// where that works.
bool reset_peak();

// How far this process's peak resident memory rises above where it stood
// when the object was made. Memory the heap holds free is given back first
// (glibc), so that what an earlier measurement freed is not reused unseen.
class PeakGrowth {
 public:
  PeakGrowth();
  // In bytes; nullopt where the peak cannot be reset.
  std::optional<double> bytes() const;

 private:
  double before_;
  bool known_;
};

// User plus system CPU time of a process (all its threads), in seconds; NaN
// when unknown.
double cpu_seconds(pid_t pid);

// Voluntary context switches of all a process's threads: each is one wait
// that ended, i.e. one wake-up. 0 when unknown.
long wakeups(pid_t pid);

// A child process of `parent` (the first found), if it has one.
std::optional<pid_t> child_of(pid_t parent);

}  // namespace tavro::bench
