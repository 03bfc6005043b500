// tavro_compare: the service's performance figures, each beside what it is
// measured against in the same run, as one table.
//
//   tavro_compare [--short] [--dir DIR] [--baseline-helper PATH] [--no-e2e]
//                 [--only line,fire,host,cached,downloads,shoot,import,import_latency,idle,cards]
//
// --short runs every measurement with small counts (seconds; CI runs it so
// that the program cannot rot); without it the counts are those the README's
// table comes from. --dir is where files are written and copied (the disk
// under test; the current folder by default). --baseline-helper names
// another build of tavro_helper whose line handling and start-up are then
// measured in the same rounds, alternating, for a before and after.
//
// Comparisons alternate in rounds (floor, service, floor, service, ...) so
// that a noisy machine loads both sides alike; each figure is a median.
// Nothing here asserts a speed: the exit status is 1 only when a request
// failed or a program could not run.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#if defined(__linux__)
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "camera.hpp"
#include "camera_description.hpp"
#include "child_process.hpp"
#include "proc_status.hpp"
#include "sim_backend.hpp"
#include "statistics.hpp"
#include "tavro_helper.hpp"
#include "wrapped_usb.hpp"

#if defined(TAVRO_COMPARE_E2E)
#include "host_process.hpp"
#endif

namespace {

using namespace tavro;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using bench::cpu_seconds;
using bench::median;
using bench::percentile;
using bench::wakeups;

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what);
}

// ---- The table ----

struct Row {
  std::string figure;
  std::string value;
  std::string against;
  std::string against_value;
  std::string ratio;
  std::string target;
};

std::vector<Row> g_rows;

std::string fmt(double v, const char* unit, int decimals = -1) {
  if (std::isnan(v)) return "n/a";
  if (decimals < 0) decimals = std::fabs(v) >= 100 ? 0 : std::fabs(v) >= 10 ? 1 : 2;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f %s", decimals, v, unit);
  return buf;
}

std::string times(double r) {
  if (std::isnan(r) || std::isinf(r)) return "n/a";
  char buf[32];
  std::snprintf(buf, sizeof buf, r >= 100 ? "%.0f×" : r >= 10 ? "%.1f×" : "%.2f×", r);
  return buf;
}

void add(Row r) {
  std::printf("  %s: %s (against %s: %s) %s\n", r.figure.c_str(), r.value.c_str(),
              r.against.c_str(), r.against_value.c_str(), r.ratio.c_str());
  std::fflush(stdout);
  g_rows.push_back(std::move(r));
}

void print_table() {
  std::printf("\n| figure | value | measured against | its value | ratio | target |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const Row& r : g_rows) {
    std::printf("| %s | %s | %s | %s | %s | %s |\n", r.figure.c_str(), r.value.c_str(),
                r.against.c_str(), r.against_value.c_str(), r.ratio.c_str(), r.target.c_str());
  }
}

// ---- Options ----

struct Options {
  bool short_mode = false;
  bool e2e = true;
  fs::path dir = fs::current_path();
  std::string helper = TAVRO_COMPARE_HELPER;
  std::string tool = TAVRO_COMPARE_TOOL;
  std::string floor = TAVRO_COMPARE_FLOOR;
  std::string baseline;  // another tavro_helper, for a before and after
  std::string only;      // the sections to run, separated by commas; all when empty

  bool wants(std::string_view section) const {
    if (only.empty()) return true;
    std::string_view rest = only;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      if (rest.substr(0, comma) == section) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return false;
  }

  // A count for the full run, and the one for --short.
  int n(int full, int brief) const { return short_mode ? brief : full; }
};

// Another program on pipes, its standard error thrown away.
struct Child : bench::ChildProcess {
  explicit Child(const std::vector<std::string>& argv) : ChildProcess(argv, Errors::discard) {}
};

void expect_ok(const std::string& reply, const char* what) {
  if (reply.find("\"ok\": true") == std::string::npos) fail(std::string(what) + ": " + reply);
}

struct Idle {
  double wakeups_per_s;
  double cpu_pct;
};

Idle sample_idle(pid_t pid, double seconds) {
  const long w0 = wakeups(pid);
  const double c0 = cpu_seconds(pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double dt = seconds_since(t0);
  return {static_cast<double>(wakeups(pid) - w0) / dt, 100.0 * (cpu_seconds(pid) - c0) / dt};
}

// ---- The service in this process, on a simulated camera ----

struct Rig {
  std::shared_ptr<sim::SimBackend> backend = std::make_shared<sim::SimBackend>();
  std::shared_ptr<sim::Camera> camera = std::make_shared<sim::Camera>();
  std::unique_ptr<helper::Helper> helper;
  int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::string reply;

  explicit Rig(const std::function<void(sim::Camera&)>& setup = {}) {
    camera->set_recording(false);
    if (setup) setup(*camera);
    backend->attach(camera);
    helper = std::make_unique<helper::Helper>(backend);
    expect_ok(request(R"({"id": 0, "cmd": "connect"})"), "connect");
  }
  ~Rig() {
    helper->close();
    ::close(out);
  }

  // One request as the command loop serves it: handled, then written whole.
  const std::string& request(std::string_view line) {
    reply.clear();
    helper::handle_line(*helper, *backend, line, reply);
    reply.push_back('\n');
    std::string_view rest = reply;
    while (!rest.empty()) {
      const ssize_t n = ::write(out, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return reply;
  }

  // Transactions (command containers the camera received) of one request.
  std::size_t transactions_of(std::string_view line) {
    camera->set_recording(true);
    camera->clear_record();
    expect_ok(request(line), "request");
    const std::size_t n = camera->record().commands().size();
    camera->set_recording(false);
    return n;
  }
};

constexpr std::uint32_t kCard1 = 0x00010001;
constexpr char kCachedShot[] = R"({"id": 2, "cmd": "fire"})";
constexpr char kNoCameraLine[] = R"({"id": 1, "cmd": "nope"})";

// ---- Measurements ----

// Per-line cost over a pipe: a batch of lines in, every reply read back, after
// one line that warms the process up.
struct PerLine {
  double wall_us;
  double cpu_us;  // the process's CPU time over its whole life, per line
};

// Pinning to cores (Linux; elsewhere nothing is pinned). Where the machine
// has two cores or more, the two sides of a hand-off measured here (the
// program under test and the bench reading its replies; the command thread
// and the event listener) run on two different cores, the same in every
// round. Left to the scheduler they share a core in some rounds and not in
// others, and a wake-up across cores costs several times one on the same
// core: the per-line figures of one program varied by a third from run to
// run, and the in-process shots jumped from 6 to 12 µs when the scheduler
// moved the listener.
class Cores {
 public:
  Cores() {
#if defined(__linux__)
    if (std::thread::hardware_concurrency() < 2 ||
        sched_getaffinity(0, sizeof saved_, &saved_) != 0)
      return;
    for (int cpu = 0; cpu < CPU_SETSIZE && second_ < 0; ++cpu) {
      if (!CPU_ISSET(cpu, &saved_)) continue;
      (first_ < 0 ? first_ : second_) = cpu;
    }
#endif
  }
  // The calling thread (pid 0) or a process back on every core it had.
  ~Cores() {
#if defined(__linux__)
    if (pinned_) sched_setaffinity(0, sizeof saved_, &saved_);
#endif
  }
  Cores(const Cores&) = delete;
  Cores& operator=(const Cores&) = delete;

  // Pins `pid` (0: the calling thread) to the first or the second core.
  void pin(pid_t pid, bool second) {
#if defined(__linux__)
    if (second_ < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(second ? second_ : first_, &one);
    if (sched_setaffinity(pid, sizeof one, &one) == 0 && pid == 0) pinned_ = true;
#else
    (void)pid;
    (void)second;
#endif
  }

 private:
#if defined(__linux__)
  cpu_set_t saved_{};
#endif
  int first_ = -1;
  int second_ = -1;
  bool pinned_ = false;
};

PerLine per_line_us(const std::vector<std::string>& argv, long lines) {
  Child c(argv);
  Cores cores;
  cores.pin(c.pid(), true);
  cores.pin(0, false);
  c.request(kNoCameraLine);
  std::string batch;
  batch.reserve(static_cast<std::size_t>(lines) * 26);
  for (long i = 0; i < lines; ++i) batch += std::string(kNoCameraLine) + "\n";
  const auto t0 = Clock::now();
  std::thread writer([&] { c.write(batch); });
  c.skip_lines(lines);
  const double s = seconds_since(t0);
  writer.join();
  c.write("{\"id\": 9, \"cmd\": \"quit\"}\n");
  c.wait();
  return {s * 1e6 / static_cast<double>(lines), c.cpu_seconds() * 1e6 / static_cast<double>(lines)};
}

// Start of the process to its first reply (a "quit"), then its exit; and
// the CPU time the process took in all.
struct Startup {
  double wall_ms;
  double cpu_ms;
};

Startup startup_ms(const std::vector<std::string>& argv) {
  const auto t0 = Clock::now();
  Child c(argv);
  c.write("{\"id\": 1, \"cmd\": \"quit\"}\n");
  c.read_line();
  const double s = seconds_since(t0);
  if (c.wait() != 0) fail(argv[0] + " did not end with status 0");
  return {s * 1e3, c.cpu_seconds() * 1e3};
}

void line_and_startup(const Options& o) {
  std::puts("line handling and start-up, against the C floor");
  const std::vector<std::string> floor = {o.floor};
  const std::vector<std::string> service = {o.helper};
  const std::vector<std::string> baseline = {o.baseline};
  const long lines = o.n(200000, 20000);
  std::vector<PerLine> f, s, b;
  for (int round = 0; round < o.n(7, 2); ++round) {
    f.push_back(per_line_us(floor, lines));
    s.push_back(per_line_us(service, lines));
    if (!o.baseline.empty()) b.push_back(per_line_us(baseline, lines));
  }
  auto wall = [](const std::vector<PerLine>& v) {
    std::vector<double> out;
    for (const auto& x : v) out.push_back(x.wall_us);
    return median(out);
  };
  auto cpu = [](const std::vector<PerLine>& v) {
    std::vector<double> out;
    for (const auto& x : v) out.push_back(x.cpu_us);
    return median(out);
  };
  add({"line handling (a line that needs no camera)", fmt(wall(s), "µs"),
       "C floor: read, write, flush", fmt(wall(f), "µs"), times(wall(s) / wall(f)), "≤ 1.2×"});
  add({"line handling: CPU per line", fmt(cpu(s), "µs"), "C floor", fmt(cpu(f), "µs"),
       times(cpu(s) / cpu(f)), ""});
  if (!b.empty()) {
    add({"line handling, baseline build", fmt(wall(b), "µs"), "this build", fmt(wall(s), "µs"),
         times(wall(b) / wall(s)), ""});
    add({"line handling: CPU per line, baseline build", fmt(cpu(b), "µs"), "this build",
         fmt(cpu(s), "µs"), times(cpu(b) / cpu(s)), ""});
  }
  std::vector<double> fw, sw, bw, fc, sc, bc;
  for (int round = 0; round < o.n(41, 5); ++round) {
    Startup x = startup_ms(floor);
    fw.push_back(x.wall_ms);
    fc.push_back(x.cpu_ms);
    x = startup_ms(service);
    sw.push_back(x.wall_ms);
    sc.push_back(x.cpu_ms);
    if (!o.baseline.empty()) {
      x = startup_ms(baseline);
      bw.push_back(x.wall_ms);
      bc.push_back(x.cpu_ms);
    }
  }
  add({"start-up to the first reply", fmt(median(sw), "ms"), "C floor", fmt(median(fw), "ms"),
       "+" + fmt(median(sw) - median(fw), "ms"), "≤ floor + 2 ms"});
  add({"start-up: CPU of the whole process", fmt(median(sc), "ms"), "C floor",
       fmt(median(fc), "ms"), "+" + fmt(median(sc) - median(fc), "ms"), ""});
  if (!bw.empty()) {
    add({"start-up, baseline build", fmt(median(bw), "ms"), "this build", fmt(median(sw), "ms"),
         "+" + fmt(median(bw) - median(sw), "ms"), ""});
    add({"start-up: CPU, baseline build", fmt(median(bc), "ms"), "this build",
         fmt(median(sc), "ms"), "+" + fmt(median(bc) - median(sc), "ms"), ""});
  }
}

fs::path write_description(const Options& o, const std::string& name, const std::string& text) {
  const fs::path p = o.dir / name;
  std::ofstream(p) << text << "\n";
  return p;
}

// A camera that answers at once and whose shots are stored without an event
// during the run, so that only the release is measured.
constexpr char kQuietCamera[] = "address=5,event_delay_ms=600000,free_objects=4000000000";

void fire_against_process_per_shot(const Options& o) {
  std::puts("fire through the running service, against a process per shot");
  const fs::path desc = write_description(o, "compare_quiet.cameras", kQuietCamera);
  const std::string sim = "--simulated-camera=" + desc.string();

  std::vector<double> service_us;
  {
    Child c({o.helper, sim});
    expect_ok(c.request(R"({"id": 1, "cmd": "connect"})"), "connect");
    const int shots = o.n(5000, 200);
    for (int i = 0; i < shots; ++i) {
      const auto t0 = Clock::now();
      const std::string reply = c.request(kCachedShot);
      service_us.push_back(seconds_since(t0) * 1e6);
      if (reply.find("\"fired\": true") == std::string::npos) fail("fire: " + reply);
    }
    c.request(R"({"id": 3, "cmd": "quit"})");
    c.wait();
  }
  std::vector<double> process_us;
  for (int i = 0; i < o.n(30, 3); ++i) {
    const auto t0 = Clock::now();
    Child c({o.tool, sim, "capture"});
    c.close_input();
    if (c.wait() != 0) fail("tavro-ptp capture failed");
    process_us.push_back(seconds_since(t0) * 1e6);
  }
  const double svc = median(service_us);
  const double proc = median(process_us);
  add({"fire through the service (simulated camera in the service, over pipes)", fmt(svc, "µs"),
       "a process per shot (tavro-ptp capture: start, enumerate, bind, open a session, release, "
       "close, exit)",
       fmt(proc / 1e3, "ms"), times(proc / svc) + " slower", "≥ 1,000× slower"});
  fs::remove(desc);
}

#if defined(TAVRO_COMPARE_E2E)
// The same through the emulated USB device host: the real libusb path.
void fire_through_host(const Options& o) {
  std::puts("fire through the end-to-end host (real libusb, emulated device)");
  std::vector<double> service_ms;
  {
    e2e::HostProcess host({kQuietCamera}, {o.helper});
    const auto r = host.request(R"({"id": 1, "cmd": "connect"})", 30s);
    if (!r) fail("connect through the host: no reply");
    expect_ok(*r, "connect through the host");
    const int shots = o.n(300, 20);
    for (int i = 0; i < shots; ++i) {
      const auto t0 = Clock::now();
      const auto reply = host.request(kCachedShot, 30s);
      service_ms.push_back(seconds_since(t0) * 1e3);
      if (!reply || reply->find("\"fired\": true") == std::string::npos) fail("fire via host");
    }
    // A connected service left alone: its wake-ups and CPU on the real path.
    const pid_t service = bench::child_of(host.pid()).value_or(-1);
    if (service > 0) {
      const double secs = o.short_mode ? 1.0 : 10.0;
      const Idle idle = sample_idle(service, secs);
      add({"idle connected service through the host: wake-ups", fmt(idle.wakeups_per_s, "/s"),
           "the limit", "4 /s", times(idle.wakeups_per_s / 4.0), "≤ 4 /s"});
      add({"idle connected service through the host: CPU over " + fmt(secs, "s", 0),
           fmt(idle.cpu_pct, "%", 3), "one core", "100 %", "", ""});
    }
    host.request(R"({"id": 3, "cmd": "quit"})", 30s);
    host.wait(30s);
  }
  // A process per shot: a shell under one host runs tavro-ptp N times; the
  // host's own start and end (N = 0) are taken off.
  auto run_shots = [&](int n) {
    const std::string loop = "i=0; while [ $i -lt " + std::to_string(n) + " ]; do '" + o.tool +
                             "' capture >/dev/null 2>&1 || exit 1; i=$((i+1)); done";
    const auto t0 = Clock::now();
    e2e::HostProcess host({kQuietCamera}, {"/bin/sh", "-c", loop});
    const auto st = host.wait(600s);
    if (!st || *st != 0) fail("tavro-ptp capture through the host failed");
    return seconds_since(t0) * 1e3;
  };
  const int n = o.n(20, 2);
  std::vector<double> per_shot;
  for (int round = 0; round < o.n(3, 1); ++round) {
    const double empty = run_shots(0);
    per_shot.push_back((run_shots(n) - empty) / n);
  }
  const double svc = median(service_ms);
  const double proc = median(per_shot);
  add({"fire through the service, through the end-to-end host", fmt(svc, "ms"),
       "a process per shot through the host", fmt(proc, "ms"), times(proc / svc) + " slower",
       "≥ 1,000× slower"});
}
#endif

void cached_shot_and_scaling(const Options& o) {
  std::puts("cached single shot in-process, and fire over many requests");
  // The listener, started by "connect", takes the affinity of the thread
  // that starts it: the second core; the requests then run on the first.
  Cores cores;
  cores.pin(0, true);
  Rig rig;
  cores.pin(0, false);
  rig.request(kCachedShot);  // fills the exposure cache
  const long total = o.n(100000, 2000);
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(total));
  // CPU time of this thread per block of requests: unlike the wall clock,
  // it does not grow when other work on the machine takes the core away.
  std::vector<double> block_cpu_us;
  std::vector<long> block_end;
  for (long end = 100;; end *= 10) {
    block_end.push_back(std::min(end, total));
    if (end >= total) break;
  }
  long i = 1;
  for (const long end : block_end) {
    const double cpu0 = thread_cpu_seconds();
    double card_cpu = 0;  // the card swaps' share, taken off
    const long first = i;
    for (; i <= end; ++i) {
      // The simulated camera keeps every object stored: a fresh card now
      // and then, outside the timed request, keeps its bookkeeping flat.
      // The new card's first shot makes its folders, which only a fresh
      // card costs: that shot is the swap's, taken untimed.
      if (i % 100 == 0) {
        const double c0 = thread_cpu_seconds();
        rig.camera->insert_card(1);
        rig.request(kCachedShot);
        card_cpu += thread_cpu_seconds() - c0;
      }
      const auto t0 = Clock::now();
      rig.request(kCachedShot);
      us.push_back(seconds_since(t0) * 1e6);
    }
    block_cpu_us.push_back((thread_cpu_seconds() - cpu0 - card_cpu) * 1e6 /
                           static_cast<double>(end - first + 1));
  }
  const double med = median(us);
  const double p99 = percentile(us, 0.99);
  add({"cached single shot in-process (handled and written), median", fmt(med, "µs"),
       "USB 2.0 HS command + response (2 microframes)", "250 µs", times(med / 250.0),
       "≤ 20 µs; the service's own share of a shot"});
  add({"cached single shot in-process, p99", fmt(p99, "µs"), "its median", fmt(med, "µs"),
       times(p99 / med), "≤ 3×"});
  long from = 1;
  for (std::size_t b = 0; b < block_end.size(); ++b) {
    const long to = block_end[b];
    const std::string range = std::to_string(from) + "–" + std::to_string(to);
    if (b > 0) {
      const double m = median(std::vector<double>(us.begin() + (from - 1), us.begin() + to));
      const double first = median(std::vector<double>(us.begin(), us.begin() + block_end[0]));
      add({"fire requests " + range + ": median", fmt(m, "µs"), "requests 1–100", fmt(first, "µs"),
           times(m / first), "flat"});
      add({"fire requests " + range + ": CPU per request", fmt(block_cpu_us[b], "µs"),
           "requests 1–100", fmt(block_cpu_us[0], "µs"), times(block_cpu_us[b] / block_cpu_us[0]),
           "flat"});
    }
    from = to + 1;
  }
}

// Copies `from` to `to` with 1 MiB reads and writes and an fsync at the end:
// the least an atomic save of that many bytes costs on this disk.
void copy_file_synced(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) fail("copy: cannot open " + from.string());
  std::vector<char> buf(1 << 20);
  while (true) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n <= 0) break;
    if (::write(out, buf.data(), static_cast<std::size_t>(n)) != n) fail("copy: write");
  }
  ::fsync(out);
  ::close(in);
  ::close(out);
}

void make_file(const fs::path& p, std::uint64_t size) {
  std::ofstream out(p, std::ios::binary);
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
  for (std::uint64_t left = size; left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

struct Timed {
  double seconds;
  double peak_mib;
};

template <typename F>
Timed timed_with_peak(F&& f) {
  const bench::PeakGrowth growth;
  const auto t0 = Clock::now();
  f();
  const double s = seconds_since(t0);
  return {s, growth.bytes().value_or(NAN) / (1024.0 * 1024.0)};
}

void downloads(const Options& o) {
  std::puts("downloads to a file, against a synced copy of a file of that size");
  std::vector<int> sizes_mb = {10, 200};
  if (o.short_mode) sizes_mb = {10};
  for (int mb : sizes_mb) {
    const std::uint64_t size = static_cast<std::uint64_t>(mb) * 1'000'000;
    Rig rig([&](sim::Camera& c) {
      c.insert_card(1);
      c.store_image(kCard1, sim::ptp::PTP_OFC_RAW, size);
    });
    const fs::path source = o.dir / "compare_source.bin";
    const fs::path copy = o.dir / "compare_copy.bin";
    const fs::path out = o.dir / "compare_download.rw2";
    make_file(source, size);
    const std::string line =
        R"({"id": 5, "cmd": "download", "latest": "raw", "out": ")" + out.string() + "\"}";
    std::vector<double> dl_s, copy_s, dl_peak, copy_peak;
    for (int round = 0; round < o.n(3, 1); ++round) {
      const Timed c = timed_with_peak([&] { copy_file_synced(source, copy); });
      copy_s.push_back(c.seconds);
      copy_peak.push_back(c.peak_mib);
      fs::remove(copy);
      const Timed d = timed_with_peak([&] { expect_ok(rig.request(line), "download"); });
      dl_s.push_back(d.seconds);
      dl_peak.push_back(d.peak_mib);
      fs::remove(out);
    }
    fs::remove(source);
    const double dl_rate = static_cast<double>(size) / 1e6 / median(dl_s);
    const double copy_rate = static_cast<double>(size) / 1e6 / median(copy_s);
    add({"download of " + std::to_string(mb) + " MB to a file: throughput", fmt(dl_rate, "MB/s"),
         "copy of a file that size + fsync", fmt(copy_rate, "MB/s"),
         fmt(100.0 * dl_rate / copy_rate, "%", 0), "≥ 90 %"});
    add({"download of " + std::to_string(mb) + " MB to a file: peak memory growth",
         fmt(median(dl_peak), "MiB"), "the copy's", fmt(median(copy_peak), "MiB"), "", "< 8 MiB"});
  }
}

void shoot(const Options& o) {
  std::puts("shoot of a 30 MB RAW + 8 MB JPEG");
  const auto delay = std::chrono::milliseconds(o.n(300, 50));
  Rig rig([&](sim::Camera& c) {
    c.set_capture_format(sim::CaptureFormat::kRawJpeg);
    c.set_capture_sizes(30'000'000, 8'000'000);
    c.set_event_delay(delay);
  });
  const fs::path shots = o.dir / "compare_shots";
  fs::create_directories(shots);
  const fs::path raw = o.dir / "compare_raw.bin";
  const fs::path jpeg = o.dir / "compare_jpeg.bin";
  make_file(raw, 30'000'000);
  make_file(jpeg, 8'000'000);
  const std::string line =
      R"({"id": 6, "cmd": "shoot", "format": "both", "dir": ")" + shots.string() + "\"}";
  std::vector<double> shoot_ms, copy_ms;
  for (int round = 0; round < o.n(5, 1); ++round) {
    auto t0 = Clock::now();
    copy_file_synced(raw, o.dir / "compare_raw.copy");
    copy_file_synced(jpeg, o.dir / "compare_jpeg.copy");
    copy_ms.push_back(seconds_since(t0) * 1e3);
    t0 = Clock::now();
    const std::string& reply = rig.request(line);
    shoot_ms.push_back(seconds_since(t0) * 1e3);
    expect_ok(reply, "shoot");
    if (reply.find("\"error\"") != std::string::npos) fail("shoot: " + reply);
    for (const auto& e : fs::directory_iterator(shots)) fs::remove(e.path());
    rig.camera->insert_card(1);
  }
  for (const auto& p : {raw, jpeg, o.dir / "compare_raw.copy", o.dir / "compare_jpeg.copy"}) {
    fs::remove(p);
  }
  fs::remove_all(shots);
  const double d = static_cast<double>(delay.count());
  const double floor_ms = d + median(copy_ms);
  add({"shoot 30 MB RAW + 8 MB JPEG: time beyond the event delay and the copy",
       fmt(median(shoot_ms) - floor_ms, "ms"),
       "event delay " + fmt(d, "ms", 0) + " + synced copy of both files", fmt(floor_ms, "ms"),
       times(median(shoot_ms) / floor_ms), ""});
}

// "import" of a burst: the frames are stored and announced first, then one
// request brings them all; against a synced copy of the same bytes (the
// camera's event delay is outside the measurement, as the frames are
// announced before the clock starts).
void import_burst(const Options& o) {
  const int frames = o.n(100, 10);
  const std::uint64_t size = o.short_mode ? 1'000'000 : 30'000'000;
  std::printf("import of a %d-frame burst of %llu MB RAW files\n", frames,
              static_cast<unsigned long long>(size / 1'000'000));
  const fs::path into = o.dir / "compare_import";
  const fs::path source = o.dir / "compare_frame.bin";
  make_file(source, size);
  std::vector<double> import_ms, copy_ms;
  for (int round = 0; round < o.n(2, 1); ++round) {
    Rig rig([&](sim::Camera& c) {
      c.set_capture_format(sim::CaptureFormat::kRaw);
      c.set_capture_sizes(size, size);
      c.set_drive_mode(1);
      c.set_burst_frames(frames);
    });
    expect_ok(rig.request(R"({"id": 7, "cmd": "fire", "hold_s": 0.1})"), "fire");
    const auto give_up = Clock::now() + 60s;
    while (rig.helper->confirmation().confirmed < frames && Clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
    fs::create_directories(into);
    auto t0 = Clock::now();
    for (int i = 0; i < frames; ++i) copy_file_synced(source, into / ("copy" + std::to_string(i)));
    copy_ms.push_back(seconds_since(t0) * 1e3);
    fs::remove_all(into);
    fs::create_directories(into);
    const std::string line = R"({"id": 8, "cmd": "import", "limit": )" + std::to_string(frames) +
                             R"(, "dir": ")" + into.string() + "\"}";
    t0 = Clock::now();
    const std::string& reply = rig.request(line);
    import_ms.push_back(seconds_since(t0) * 1e3);
    expect_ok(reply, "import");
    if (reply.find("\"error\"") != std::string::npos ||
        reply.find("\"pending\": 0}") == std::string::npos) {
      fail("import: " + reply.substr(0, 300));
    }
    fs::remove_all(into);
  }
  fs::remove(source);
  const double copy = median(copy_ms);
  add({"import of a " + std::to_string(frames) + "-frame burst: time beyond the copy",
       fmt(median(import_ms) - copy, "ms"), "synced copy of the same files", fmt(copy, "ms"),
       times(median(import_ms) / copy), ""});
}

// ---- Import latency: a shot's last event to its last file in place ----

// Every object-stored event the service's listener received, with the moment
// its interrupt read returned: when the camera's announcement reached the
// host, the earliest the service could act on it.
// And every GetObjectInfo and GetObject the service sent, with the moment
// its command container went out: the service at work on that object.
struct StoredEvents {
  std::mutex mutex;
  std::vector<std::pair<std::uint32_t, Clock::time_point>> received;  // handle, when
  std::vector<std::pair<std::uint32_t, Clock::time_point>> asked;     // handle, when
};

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// A device handle that passes every call through and reads the event
// containers of the interrupt endpoint as they come (an event longer than one
// read is put together first).
class EventTimingHandle final : public sim::ForwardingHandle {
 public:
  EventTimingHandle(std::shared_ptr<usb::DeviceHandle> inner, std::shared_ptr<StoredEvents> out)
      : ForwardingHandle(std::move(inner)), out_(std::move(out)) {}

  std::size_t bulk_write(std::uint8_t endpoint, std::span<const std::uint8_t> data,
                         unsigned timeout_ms) override {
    if (data.size() >= sim::ptp::PTP_USB_HEADER_SIZE + 4) {
      const auto type = static_cast<std::uint16_t>(data[4] | data[5] << 8);
      const auto code = static_cast<std::uint16_t>(data[6] | data[7] << 8);
      if (type == sim::ptp::PTP_USB_CONTAINER_COMMAND &&
          (code == sim::ptp::PTP_OC_GetObjectInfo || code == sim::ptp::PTP_OC_GetObject)) {
        const auto now = Clock::now();
        std::lock_guard lock(out_->mutex);
        out_->asked.emplace_back(le32(data.data() + 12), now);
      }
    }
    return ForwardingHandle::bulk_write(endpoint, data, timeout_ms);
  }

  std::size_t interrupt_read(std::uint8_t endpoint, std::span<std::uint8_t> buf,
                             unsigned timeout_ms, StopToken stop) override {
    const std::size_t n =
        ForwardingHandle::interrupt_read(endpoint, buf, timeout_ms, std::move(stop));
    const auto now = Clock::now();
    bytes_.insert(bytes_.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    while (bytes_.size() >= sim::ptp::PTP_USB_HEADER_SIZE) {
      const std::uint32_t length = le32(bytes_.data());
      if (length < sim::ptp::PTP_USB_HEADER_SIZE) {
        bytes_.clear();
        break;
      }
      if (bytes_.size() < length) break;
      const auto type = static_cast<std::uint16_t>(bytes_[4] | bytes_[5] << 8);
      const auto code = static_cast<std::uint16_t>(bytes_[6] | bytes_[7] << 8);
      if (type == sim::ptp::PTP_USB_CONTAINER_EVENT &&
          code == sim::ptp::PANASONIC_EC_ObjectStored && length >= 16) {
        std::lock_guard lock(out_->mutex);
        out_->received.emplace_back(le32(bytes_.data() + 12), now);
      }
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(length));
    }
    return n;
  }

 private:
  std::shared_ptr<StoredEvents> out_;
  std::vector<std::uint8_t> bytes_;  // only the listener's thread reads the interrupt endpoint
};

// When each file came to stand under its name in a folder: the service
// closes a file and then renames it into place, so the rename is the moment
// it is whole on disk where a host looks for it. On Linux a thread reads the
// folder's rename notifications (inotify) and notes the time each arrived;
// elsewhere nothing is noted and the reply that lists a file stands for it.
class Landings {
 public:
  explicit Landings(const fs::path& dir) {
#if defined(__linux__)
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO) >= 0) {
      thread_ = std::thread([this] { run(); });
    }
#else
    (void)dir;
#endif
  }
  ~Landings() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  Landings(const Landings&) = delete;
  Landings& operator=(const Landings&) = delete;

  bool watching() const { return thread_.joinable(); }
  std::optional<Clock::time_point> at(const std::string& name) {
    std::lock_guard lock(mutex_);
    const auto it = landed_.find(name);
    if (it == landed_.end()) return std::nullopt;
    return it->second;
  }

 private:
#if defined(__linux__)
  void run() {
    std::vector<char> buf(64 * 1024);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      const auto now = Clock::now();
      if (n <= 0) continue;
      std::lock_guard lock(mutex_);
      for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
        inotify_event e{};
        std::memcpy(&e, buf.data() + at, sizeof e);
        const char* name = buf.data() + at + sizeof e;
        if (e.len > 0) landed_.emplace(std::string(name, ::strnlen(name, e.len)), now);
        at += sizeof e + e.len;
      }
    }
  }
#endif

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, Clock::time_point> landed_;
};

struct CadenceFigures {
  double first_ms = NAN;           // the first shot after "connect"
  std::vector<double> latency_ms;  // one per later shot
  std::vector<double> reaction_ms;  // the last event to the first command for the shot
  double downloads_ms = NAN;       // one shot's two files, by handle
  int shots_left = 0;              // announced in time for an import, never saved
  int imports = 0;
  bool by_notification = false;
  int by_reply = 0;  // files whose notification was read after their reply came back
};

// A camera that presses its own shutter button every `period`, storing a
// RAW + JPEG, and a host that sends "import" with "wait_s": 2 back to back
// until `shots` shots have landed. Each shot's latency runs from the
// receipt of its last object-stored event to the last of its files in place.
// Before the button starts and after it stops, one shot's two files (stored
// before "connect") are downloaded by handle in the same session, as the
// service's save does (the object's information, then the stream into a new
// file): the least an import of a shot costs once it has its events.
CadenceFigures import_cadence(const Options& o, std::chrono::milliseconds period, int shots) {
  constexpr std::uint64_t kRaw = 2'000'000, kJpeg = 500'000;
  sim::CameraConfig config = sim::parse_camera_config(
      "typical,capture=raw+jpeg,capture_sizes=" + std::to_string(kRaw) + ":" +
      std::to_string(kJpeg));
  std::shared_ptr<sim::Camera> camera = config.camera;
  camera->set_recording(false);
  const std::uint32_t card = camera->storage_ids().front();
  const std::uint32_t ref_raw = camera->store_image(card, sim::ptp::PTP_OFC_RAW, kRaw);
  const std::uint32_t ref_jpeg = camera->store_image(card, sim::ptp::PTP_OFC_EXIF_JPEG, kJpeg);
  auto sim_backend = std::make_shared<sim::SimBackend>();
  sim_backend->attach(camera, config.identity);
  sim_backend->set_real_time_timeouts(true);  // as the service's own simulated cameras
  auto events = std::make_shared<StoredEvents>();
  auto backend = std::make_shared<sim::WrappingBackend>(
      sim_backend, [events](std::shared_ptr<usb::DeviceHandle> inner) {
        return std::make_shared<EventTimingHandle>(std::move(inner), events);
      });
  helper::Helper helper(backend);
  const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::string reply;
  // One request as the command loop serves it: handled, then written whole.
  auto request = [&](std::string_view line) -> const std::string& {
    reply.clear();
    helper::handle_line(helper, *backend, line, reply);
    reply.push_back('\n');
    if (::write(out, reply.data(), reply.size()) < 0) fail("write to /dev/null");
    return reply;
  };
  CadenceFigures fig;
  const fs::path into = o.dir / "compare_import_latency";
  const fs::path reference = o.dir / "compare_import_reference";
  try {
    expect_ok(request(R"({"id": 0, "cmd": "connect"})"), "connect");
    std::vector<double> ref_ms;
    auto download_reference = [&](int rounds) {
      for (int round = 0; round < rounds; ++round) {
        fs::remove_all(reference);
        fs::create_directories(reference);
        const auto t0 = Clock::now();
        for (const std::uint32_t h : {ref_raw, ref_jpeg}) {
          const auto info = helper.cam()->get_object_info(h);
          if (!info || !helper.cam()->download_object_to_new_file(h, info->compressed_size,
                                                                  reference.string(),
                                                                  info->filename)) {
            fail("download of a reference file");
          }
        }
        ref_ms.push_back(seconds_since(t0) * 1e3);
      }
      fs::remove_all(reference);
    };
    // Half before the button starts, half after it stops, on a disk then
    // still writing back what the run saved.
    download_reference(o.n(10, 2));

    fs::remove_all(into);
    fs::create_directories(into);
    Landings landings(into);
    fig.by_notification = landings.watching();
    const std::string line =
        R"({"id": 9, "cmd": "import", "wait_s": 2, "dir": ")" + into.string() + "\"}";
    std::map<std::string, Clock::time_point> replied;  // file name: its reply came back
    camera->press_button_every(period);
    const auto give_up = Clock::now() + period * (shots + 2) + 10s;
    Clock::time_point last_request{};
    std::size_t files = 0;
    while (files < 2 * static_cast<std::size_t>(shots) && Clock::now() < give_up) {
      last_request = Clock::now();
      const std::string& r = request(line);
      const auto back = Clock::now();
      ++fig.imports;
      expect_ok(r, "import");
      if (r.find("\"error\"") != std::string::npos) fail("import: " + r.substr(0, 300));
      constexpr std::string_view kName = "\"filename\": \"";
      for (std::size_t at = r.find(kName); at != std::string::npos; at = r.find(kName, at)) {
        at += kName.size();
        replied.emplace(r.substr(at, r.find('"', at) - at), back);
        ++files;
      }
    }
    camera->press_button_every(std::chrono::milliseconds(0));
    download_reference(o.n(10, 1));
    fig.downloads_ms = median(ref_ms);

    // The shots, by their files' common stem.
    struct ShotSeen {
      Clock::time_point last_event{};
      std::vector<std::string> names;
      std::vector<std::uint32_t> handles;
    };
    std::map<std::string, ShotSeen> by_stem;
    std::map<std::uint32_t, std::vector<Clock::time_point>> asked;
    {
      std::lock_guard lock(events->mutex);
      for (const auto& [handle, at] : events->received) {
        const auto entry = camera->object(handle);
        if (!entry) continue;
        ShotSeen& shot = by_stem[entry->name.substr(0, entry->name.rfind('.'))];
        shot.last_event = std::max(shot.last_event, at);
        shot.names.push_back(entry->name);
        shot.handles.push_back(handle);
      }
      for (const auto& [handle, at] : events->asked) asked[handle].push_back(at);
    }
    std::vector<std::pair<Clock::time_point, double>> timed;  // last event, latency
    for (const auto& [stem, shot] : by_stem) {
      std::optional<Clock::time_point> whole;
      for (const std::string& name : shot.names) {
        const auto listed = replied.find(name);
        if (listed == replied.end()) {
          whole.reset();
          break;
        }
        // The rename's notification, unless its reader was woken later than
        // the reply came back: the reply follows the rename.
        Clock::time_point in_place = listed->second;
        if (const auto seen = landings.at(name)) {
          if (*seen > in_place) ++fig.by_reply;
          in_place = std::min(in_place, *seen);
        }
        whole = whole ? std::max(*whole, in_place) : in_place;
      }
      if (!whole) {
        // Unsaved: cut off by the end of the run when its last event came
        // after the last import began, left by the service otherwise.
        if (shot.last_event <= last_request) ++fig.shots_left;
        continue;
      }
      timed.emplace_back(shot.last_event,
                         std::chrono::duration<double, std::milli>(*whole - shot.last_event)
                             .count());
      // The service's first command for the shot's objects since its last
      // event: how long the service took to start on it.
      std::optional<Clock::time_point> started;
      for (const std::uint32_t h : shot.handles) {
        for (const auto at : asked[h]) {
          if (at >= shot.last_event && (!started || at < *started)) started = at;
        }
      }
      if (started) {
        fig.reaction_ms.push_back(
            std::chrono::duration<double, std::milli>(*started - shot.last_event).count());
      }
    }
    std::sort(timed.begin(), timed.end());
    for (std::size_t i = 0; i < timed.size(); ++i) {
      if (i == 0) {
        fig.first_ms = timed[i].second;
      } else {
        fig.latency_ms.push_back(timed[i].second);
      }
    }
  } catch (...) {
    ::close(out);
    helper.close();
    fs::remove_all(into);
    fs::remove_all(reference);
    throw;
  }
  ::close(out);
  helper.close();
  fs::remove_all(into);
  return fig;
}

void import_latency(const Options& o) {
  std::puts("import latency: a shot's last object-stored event to its last file in place");
  struct Cadence {
    int fps;
    int shots_full;
    int shots_short;
  };
  for (const Cadence c : {Cadence{1, 60, 2}, Cadence{5, 300, 5}, Cadence{10, 600, 10}}) {
    const int shots = o.n(c.shots_full, c.shots_short);
    const CadenceFigures fig = import_cadence(o, std::chrono::milliseconds(1000 / c.fps), shots);
    std::printf(
        "  %d fps: %zu shots after the first timed (%s; %d files by their reply, read first) in "
        "%d imports, %d left unsaved; the first shot after connect: %.1f ms\n",
        c.fps, fig.latency_ms.size(),
        fig.by_notification ? "files in place by the folder's rename notifications"
                            : "files in place when their reply came back",
        fig.by_reply, fig.imports, fig.shots_left, fig.first_ms);
    std::printf("  %d fps: the last event to the service's first command for the shot: p50 %.2f "
                "ms, p99 %.2f ms\n",
                c.fps, median(fig.reaction_ms), percentile(fig.reaction_ms, 0.99));
    if (std::isnan(fig.first_ms)) {
      fail("import latency: no shot landed at " + std::to_string(c.fps) + " fps");
    }
    const std::string what = "import at " + std::to_string(c.fps) +
                             " fps, a shot's last event to its last file in place (" +
                             std::to_string(fig.latency_ms.size()) + " shots): ";
    const double p50 = median(fig.latency_ms);
    const double p99 = percentile(fig.latency_ms, 0.99);
    add({what + "p50", fmt(p50, "ms"), "downloads of one shot's RAW + JPEG by handle, before and after the run",
         fmt(fig.downloads_ms, "ms"), times(p50 / fig.downloads_ms),
         "≤ the downloads once the pairing is known"});
    add({what + "p99", fmt(p99, "ms"), "the bound at 1 fps", "1200 ms", times(p99 / 1200.0),
         c.fps == 1 ? "≤ 1.2 s" : ""});
    if (c.fps == 1) {
      add({"import at 1 fps: the first shot after connect (the camera's pairing not yet known)",
           fmt(fig.first_ms, "ms"), "the bound at 1 fps", "1200 ms", times(fig.first_ms / 1200.0),
           "≤ 1.2 s"});
    }
  }
}

void idle_in_process_camera(const Options& o) {
  std::puts("idle cost of a connected service (built-in simulated camera)");
  Child c({o.helper, "--simulated-camera"});
  expect_ok(c.request(R"({"id": 1, "cmd": "connect"})"), "connect");
  const double secs = o.short_mode ? 1.0 : 10.0;
  const Idle idle = sample_idle(c.pid(), secs);
  c.request(R"({"id": 2, "cmd": "quit"})");
  c.wait();
  add({"idle connected service (simulated camera): wake-ups", fmt(idle.wakeups_per_s, "/s"),
       "the limit", "4 /s", times(idle.wakeups_per_s / 4.0), "≤ 4 /s"});
  add({"idle connected service (simulated camera): CPU over " + fmt(secs, "s", 0),
       fmt(idle.cpu_pct, "%", 3), "one core", "100 %", "", ""});
}

void cards(const Options& o) {
  std::puts("files and download latest on cards of 10, 1,000 and 10,000 files");
  const fs::path out = o.dir / "compare_latest.rw2";
  const std::string download =
      R"({"id": 8, "cmd": "download", "latest": "raw", "out": ")" + out.string() + "\"}";
  constexpr char kFiles[] = R"({"id": 7, "cmd": "files", "limit": 50})";
  std::size_t files_at_10 = 0, download_at_10 = 0;
  double files_ms_at_10 = 0;
  for (int n : {10, 1000, 10000}) {
    Rig rig([&](sim::Camera& c) {
      c.insert_card(1);
      for (int i = 0; i < n; ++i) c.store_image(kCard1, sim::ptp::PTP_OFC_RAW, 100'000);
    });
    const std::size_t files = rig.transactions_of(kFiles);
    auto t0 = Clock::now();
    for (int i = 0; i < o.n(20, 2); ++i) expect_ok(rig.request(kFiles), "files");
    const double files_ms = seconds_since(t0) * 1e3 / o.n(20, 2);
    const std::size_t latest = rig.transactions_of(download);
    fs::remove(out);
    if (n == 10) {
      files_at_10 = files;
      download_at_10 = latest;
      files_ms_at_10 = files_ms;
    }
    const std::string card = "card of " + std::to_string(n) + " files";
    add({"files (limit 50), " + card + ": transactions", std::to_string(files), "card of 10",
         std::to_string(files_at_10),
         times(static_cast<double>(files) / static_cast<double>(files_at_10)),
         "grows only with what it must read"});
    add({"files (limit 50), " + card + ": time", fmt(files_ms, "ms"), "card of 10",
         fmt(files_ms_at_10, "ms"), times(files_ms / files_ms_at_10), ""});
    add({"download latest, " + card + ": transactions", std::to_string(latest), "card of 10",
         std::to_string(download_at_10),
         times(static_cast<double>(latest) / static_cast<double>(download_at_10)),
         "grows only with what it must read"});
  }
}

int usage() {
  std::fputs(
      "usage: tavro_compare [--short] [--dir DIR] [--baseline-helper PATH] [--no-e2e]\n"
      "                     [--only line,fire,host,cached,downloads,shoot,import,import_latency,\n"
      "                             idle,cards]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--short") {
      o.short_mode = true;
    } else if (a == "--no-e2e") {
      o.e2e = false;
    } else if (a == "--dir" && i + 1 < argc) {
      o.dir = argv[++i];
    } else if (a == "--baseline-helper" && i + 1 < argc) {
      o.baseline = argv[++i];
    } else if (a == "--only" && i + 1 < argc) {
      o.only = argv[++i];
    } else {
      return usage();
    }
  }
  double load[3] = {NAN, NAN, NAN};
#if defined(__linux__) || defined(__APPLE__)
  getloadavg(load, 3);
#endif
  std::printf("tavro_compare%s: %u cores, load average %.2f %.2f %.2f\n",
              o.short_mode ? " --short" : "", std::thread::hardware_concurrency(), load[0], load[1],
              load[2]);
  try {
    fs::create_directories(o.dir);
    if (o.wants("line")) line_and_startup(o);
    if (o.wants("fire")) fire_against_process_per_shot(o);
#if defined(TAVRO_COMPARE_E2E)
    if (o.e2e && o.wants("host")) fire_through_host(o);
#endif
    if (o.wants("cached")) cached_shot_and_scaling(o);
    if (o.wants("downloads")) downloads(o);
    if (o.wants("shoot")) shoot(o);
    if (o.wants("import")) import_burst(o);
    if (o.wants("import_latency")) import_latency(o);
    if (o.wants("idle")) idle_in_process_camera(o);
    if (o.wants("cards")) cards(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavro_compare: %s\n", e.what());
    print_table();
    return 1;
  }
#if defined(__linux__) || defined(__APPLE__)
  getloadavg(load, 3);
#endif
  print_table();
  std::printf("\nload average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return 0;
}
