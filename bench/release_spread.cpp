// tavro_release_spread: how far apart several camera bodies are released when
// a rig host arms one service per body for the same instant ("fire" with
// "at"), beside what a host gets by writing "fire" to each service in turn,
// and beside the floor: as many bare processes sleeping until one instant.
//
//   tavro_release_spread [--bodies 4,12] [--rounds N] [--short] [--dir DIR]
//                        [--helper PATH] [--baseline-helper PATH | --one-host-beside]
//                        [--one-host]
//
// For each count of bodies, the end-to-end host presents the simulated
// cameras to the real libusb, and one tavro_helper process per camera
// connects to its own by USB serial. Each camera has an emulated host of its
// own, as each body of a real rig sits on a port of its own and the kernel
// serves each process's usbfs calls on that process's own thread; with
// --one-host every camera is under one host. Each round, in turn:
//   - floor: an instant 50 to 100 ms ahead is written to each of as many
//     tavro_release_floor processes, which sleep until it and answer their
//     wake time; the spread is the latest wake less the earliest;
//   - armed: {"cmd": "fire", "at": T} to every service, T 50 to 100 ms ahead;
//     once every reply is in, the host says when each camera received its
//     release command (0x9404) on the host's wall clock ("received"); the
//     spread is the latest less the earliest. The services' own stamps of
//     when the command went out ("released_at") are taken too. A round in
//     which a service read its line only after T (it refuses it) is counted
//     as missed and left out;
//   - in turn: {"cmd": "fire"} written to each service back to back, as fast
//     as the bench can, and the receive times likewise.
// Rounds alternate so that a loaded machine weighs on every side alike; the
// figures are medians and 90th percentiles over the rounds (100 by default;
// 3 with --short, which CTest runs so that the program cannot rot).
// --helper names the tavro_helper to measure (this build's by default);
// --baseline-helper another build (an older one, say), whose services run
// beside, on cameras of their own under a host of their own, and are armed
// alike in the same rounds, for a before and after; --one-host-beside the
// same build with every camera under one host. FIFOs for the services go in
// a new folder in DIR (the temporary folder by default).
//
// What the receive times include besides the services: umockdev carries
// every usbfs call of a service over a socket to its host, whose one worker
// thread hands its cameras each submitted transfer in turn. A real camera's
// own shutter lag (from the command to the exposure) is the camera's, not
// the service's, and is not in these figures.
//
// Nothing here asserts a speed: the exit status is 1 only when a request
// failed or a program could not run.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "host_process.hpp"
#include "line_pipe.hpp"
#include "replies.hpp"
#include "statistics.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tavro::bench::LinePipe;
using tavro::bench::median;
using tavro::bench::percentile;

// Only stops a hung run.
constexpr auto kReply = 20s;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what);
}

long long wall_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// An instant in nanoseconds since the epoch as the "at" member takes it:
// seconds with microseconds.
std::string seconds_text(long long ns) {
  char buf[40];
  const long long us = ns / 1000;
  std::snprintf(buf, sizeof buf, "%lld.%06lld", us / 1000000, us % 1000000);
  return buf;
}

double spread(const std::vector<double>& v) {
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return *hi - *lo;
}

// ---- The floor: bare processes sleeping until an instant ----

// A bare process that sleeps until the instant written to it and answers its
// wake time.
class FloorProcess : public tavro::bench::ChildProcess {
 public:
  explicit FloorProcess(const std::string& path) : ChildProcess({path}, Errors::inherit, kReply) {}
};

// ---- The rig: the host with N cameras, a service per camera ----

std::string serial_of(std::size_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "RIG%02zu", i + 1);
  return buf;
}

// A camera that answers at once and announces its shots only long after the
// run, so that nothing but the releases goes over the bus.
std::string camera_of(std::size_t i) {
  return "address=" + std::to_string(5 + i) + ",serial=" + serial_of(i) + ",device_serial=BODY" +
         serial_of(i).substr(3) + ",event_delay_ms=600000,free_objects=4000000000";
}

// One camera's release commands as its host saw them.
struct Stamp {
  long count = 0;          // received so far
  double received = NAN;   // when the camera received the latest
  double submitted = NAN;  // when the write carrying it reached the host
};

class Rig {
 public:
  // `bodies` cameras, a service of the build `helper` for each; each camera
  // under an emulated host of its own (`host_per_body`), as each body of a
  // real rig sits on a port of its own, or all of them under one host.
  Rig(std::size_t bodies, const std::string& helper, const fs::path& dir, bool host_per_body)
      : fifo_dir_("tavro_spread", dir) {
    std::vector<std::string> cameras;
    for (std::size_t i = 0; i < bodies; ++i) {
      cameras.push_back(camera_of(i));
      for (const char* side : {"in", "out"}) {
        const fs::path p = fifo_dir_.path() / (side + std::to_string(i));
        if (::mkfifo(p.c_str(), 0600) != 0) fail("mkfifo " + p.string());
      }
    }
    // A shell under each host starts its services, each on its own pair of
    // FIFOs; they inherit the host's emulation from it.
    auto start = [&](std::vector<std::string> its_cameras, std::size_t first, std::size_t count) {
      const std::string script =
          "i=" + std::to_string(first) + "; while [ $i -lt " + std::to_string(first + count) +
          " ]; do \"$0\" <\"$1/in$i\" >\"$1/out$i\" & i=$((i+1)); done; wait";
      const std::vector<std::string> program{"/bin/sh", "-c", script, helper,
                                             fifo_dir_.path().string()};
      hosts_.push_back(std::make_unique<tavro::e2e::HostProcess>(its_cameras, program));
      for (std::size_t i = first; i < first + count; ++i) host_of_.push_back(hosts_.size() - 1);
    };
    if (host_per_body) {
      for (std::size_t i = 0; i < bodies; ++i) start({cameras[i]}, i, 1);
    } else {
      start(cameras, 0, bodies);
    }
    for (std::size_t i = 0; i < bodies; ++i) services_.push_back(open_service(i));
    for (std::size_t i = 0; i < bodies; ++i) {
      services_[i].write_line(R"({"id": 0, "cmd": "connect", "usb_serial": ")" + serial_of(i) +
                              "\"}");
    }
    for (std::size_t i = 0; i < bodies; ++i) {
      const std::string reply = services_[i].read_line();
      if (reply.find(R"("ok": true)") == std::string::npos) fail("connect: " + reply);
    }
  }
  ~Rig() {
    try {
      for (LinePipe& s : services_) s.write_line(R"({"cmd": "quit"})");
    } catch (const std::exception&) {
      // A service already gone: the host ends the rest.
    }
    services_.clear();
    for (auto& host : hosts_) host->wait(10s);
    hosts_.clear();
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  std::size_t size() const { return services_.size(); }
  LinePipe& service(std::size_t i) { return services_[i]; }

  // Each camera's count of release commands received, the time it received
  // the latest, and the time the write carrying it was submitted to its host,
  // in seconds since the epoch.
  std::vector<Stamp> received() {
    std::vector<Stamp> out;
    for (auto& host : hosts_) {
      const auto received = stamps(*host, "received");
      const auto submitted = stamps(*host, "submitted");
      if (received.size() != submitted.size()) fail("received and submitted differ in length");
      for (std::size_t i = 0; i < received.size(); ++i) {
        out.push_back({received[i].count, received[i].seconds, submitted[i].seconds});
      }
      // Keep the services' standard error (shared through the host) flowing.
      host->error_output();
    }
    if (out.size() != size()) fail("received: one figure per camera expected");
    return out;
  }

 private:
  // A control query's COUNT:SECONDS words for the release command.
  static std::vector<tavro::e2e::CommandTimes> stamps(tavro::e2e::HostProcess& host,
                                                      const std::string& query) {
    const std::string reply = host.control(query + " 0x9404");
    auto times = tavro::e2e::command_times(reply);
    if (!times) fail(query + ": " + reply);
    return std::move(*times);
  }

  // The FIFOs of service i, open once the service has opened its end.
  LinePipe open_service(std::size_t i) {
    const fs::path in = fifo_dir_.path() / ("in" + std::to_string(i));
    const fs::path out = fifo_dir_.path() / ("out" + std::to_string(i));
    auto lines = LinePipe::open_fifos(in, out, Clock::now() + kReply, kReply);
    if (!lines) {
      fail("the service on " + in.string() +
           " did not start: " + hosts_[host_of_[i]]->error_output());
    }
    return std::move(*lines);
  }

  // A new folder for the FIFOs, removed with them when the rig goes, also
  // when its construction fails half-way: first, so gone last.
  tavro::bench::TempDir fifo_dir_;
  std::vector<std::unique_ptr<tavro::e2e::HostProcess>> hosts_;
  std::vector<std::size_t> host_of_;  // each service's host
  std::vector<LinePipe> services_;
};

// ---- Rounds ----

struct Armed {
  std::vector<double> at_cameras_ms;
  std::vector<double> at_hosts_ms;   // the release commands' submissions at their hosts
  std::vector<double> to_host_ms;    // released_at to the submission at the host, each body
  std::vector<double> stamped_ms;    // the services' released_at
  std::vector<double> to_camera_ms;  // released_at to the camera's receipt, each body
  std::vector<double> late_ms;       // the instant to released_at, each body
  int missed = 0;                    // rounds in which a service read its line after the instant
};

struct Figures {
  std::vector<double> floor_ms;
  Armed armed;
  std::optional<Armed> baseline;  // another build of the service, armed alike
  std::vector<double> in_turn_ms;
  std::vector<double> in_turn_at_hosts_ms;
};

double member_number(const std::string& reply, std::string_view key) {
  std::string needle = "\"";
  needle.append(key).append("\": ");
  const std::size_t at = reply.find(needle);
  if (at == std::string::npos) fail("no " + needle + "in " + reply);
  return std::strtod(reply.c_str() + at + needle.size(), nullptr);
}

// A build of the service and how its cameras are hosted.
struct Side {
  std::string helper;
  bool host_per_body = true;
};

class Bench {
 public:
  // A rig of `bodies` for each side (the first is the one measured), and as
  // many floor processes.
  Bench(std::size_t bodies, const std::vector<Side>& sides, const fs::path& dir)
      : rng_(std::random_device{}()), ahead_ns_(50'000'000, 100'000'000) {
    for (const Side& side : sides) {
      rigs_.push_back(std::make_unique<Rig>(bodies, side.helper, dir, side.host_per_body));
      last_.push_back(rigs_.back()->received());
    }
    for (std::size_t i = 0; i < bodies; ++i) {
      floor_.push_back(std::make_unique<FloorProcess>(TAVRO_SPREAD_FLOOR));
    }
  }

  // One release of each body outside the figures: the first transfer of a
  // session costs more than the rest.
  void warm_up() {
    for (std::size_t r = 0; r < rigs_.size(); ++r) {
      Rig& rig = *rigs_[r];
      for (std::size_t i = 0; i < rig.size(); ++i) rig.service(i).write_line(R"({"cmd": "fire"})");
      for (std::size_t i = 0; i < rig.size(); ++i) check_fired(rig.service(i).read_line());
      last_[r] = rig.received();
    }
  }

  // Floor, this build armed, the baseline armed, fire in turn; the two armed
  // sides swap places every other round.
  void round(Figures& f, int r) {
    floor_round(f);
    if (f.baseline && r % 2 == 1) armed_round(*f.baseline, 1);
    armed_round(f.armed, 0);
    if (f.baseline && r % 2 == 0) armed_round(*f.baseline, 1);
    in_turn_round(f);
  }

 private:
  static void check_fired(const std::string& reply) {
    if (reply.find(R"("fired": true)") == std::string::npos) fail("fire: " + reply);
  }

  long long instant() { return wall_ns() + ahead_ns_(rng_); }

  void floor_round(Figures& f) {
    const long long at = instant();
    for (auto& p : floor_) p->write_line(std::to_string(at));
    std::vector<double> woke;
    for (auto& p : floor_) woke.push_back(std::stod(p->read_line()) / 1e6);
    f.floor_ms.push_back(spread(woke));
  }

  void armed_round(Armed& a, std::size_t which) {
    Rig& rig = *rigs_[which];
    // Whole microseconds, as "at" goes.
    const long long at = instant() / 1000 * 1000;
    const std::string line = R"({"cmd": "fire", "at": )" + seconds_text(at) + "}";
    for (std::size_t i = 0; i < rig.size(); ++i) rig.service(i).write_line(line);
    std::vector<double> stamped;
    bool missed = false;
    for (std::size_t i = 0; i < rig.size(); ++i) {
      const std::string reply = rig.service(i).read_line();
      // On a machine loaded enough, a service may read its line only once
      // the instant is past: it then refuses it, and the round is missed.
      if (reply.find("the instant is already past") != std::string::npos) {
        missed = true;
        continue;
      }
      check_fired(reply);
      stamped.push_back(member_number(reply, "released_at"));
      a.late_ms.push_back((stamped.back() - static_cast<double>(at) / 1e9) * 1e3);
      // released_at comes as a double: a microsecond's margin.
      if (stamped.back() * 1e9 < static_cast<double>(at) - 1000) {
        fail("a release armed for " + seconds_text(at) + " went out before it: " + reply);
      }
    }
    if (missed) {
      ++a.missed;
      last_[which] = rig.received();
      return;
    }
    const Releases r = releases_received(which);
    a.at_cameras_ms.push_back(spread(r.received) * 1e3);
    a.at_hosts_ms.push_back(spread(r.submitted) * 1e3);
    a.stamped_ms.push_back(spread(stamped) * 1e3);
    for (std::size_t i = 0; i < r.received.size(); ++i) {
      a.to_camera_ms.push_back((r.received[i] - stamped[i]) * 1e3);
      a.to_host_ms.push_back((r.submitted[i] - stamped[i]) * 1e3);
    }
  }

  void in_turn_round(Figures& f) {
    Rig& rig = *rigs_[0];
    for (std::size_t i = 0; i < rig.size(); ++i) rig.service(i).write_line(R"({"cmd": "fire"})");
    for (std::size_t i = 0; i < rig.size(); ++i) check_fired(rig.service(i).read_line());
    const Releases r = releases_received(0);
    f.in_turn_ms.push_back(spread(r.received) * 1e3);
    f.in_turn_at_hosts_ms.push_back(spread(r.submitted) * 1e3);
  }

  struct Releases {
    std::vector<double> received;   // by each camera
    std::vector<double> submitted;  // to each camera's host
  };

  // The receive times of this round's releases in rig `which`: each of its
  // cameras must have received exactly one more since the last look.
  Releases releases_received(std::size_t which) {
    const auto now = rigs_[which]->received();
    Releases out;
    for (std::size_t i = 0; i < now.size(); ++i) {
      if (now[i].count != last_[which][i].count + 1) {
        fail("camera " + std::to_string(i) + " received " +
             std::to_string(now[i].count - last_[which][i].count) + " releases in one round");
      }
      out.received.push_back(now[i].received);
      out.submitted.push_back(now[i].submitted);
    }
    last_[which] = now;
    return out;
  }

  std::vector<std::unique_ptr<Rig>> rigs_;
  std::vector<std::vector<Stamp>> last_;
  std::vector<std::unique_ptr<FloorProcess>> floor_;
  std::mt19937_64 rng_;
  std::uniform_int_distribution<long long> ahead_ns_;
};

// ---- The table ----

struct Row {
  std::string figure, value, against, against_value, ratio, target;
};

std::string ms(double v) {
  if (std::isnan(v)) return "n/a";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f ms", v);
  return buf;
}

std::string times(double r) {
  if (std::isnan(r) || std::isinf(r)) return "n/a";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f×", r);
  return buf;
}

struct Goal {
  std::size_t bodies;
  const char* armed;
  const char* in_turn;
};
constexpr Goal kGoals[] = {{4, "≤ 0.4 ms", "about 0.6 ms"}, {12, "≤ 1.3 ms", "about 1.57 ms"}};

void add_rows(std::vector<Row>& rows, std::size_t n, const Figures& f,
              const std::string& baseline) {
  const char* armed_goal = "";
  const char* in_turn_goal = "";
  for (const Goal& g : kGoals) {
    if (g.bodies == n) armed_goal = g.armed, in_turn_goal = g.in_turn;
  }
  const std::string bodies = std::to_string(n) + (n == 1 ? " body" : " bodies");
  const std::string floor = "floor: " + std::to_string(n) + " processes sleeping to one instant";
  const auto levels = {std::pair<const char*, double>{"median", 0.5}, {"p90", 0.9}};
  const Armed& a = f.armed;
  // One body spreads nothing: only how late it goes, and the emulation's part.
  if (n >= 2) {
    for (const auto& [label, p] : levels) {
      const double armed = percentile(a.at_cameras_ms, p);
      const double fl = percentile(f.floor_ms, p);
      rows.push_back(
          {"release spread, " + bodies + " armed for one instant (at), at the cameras: " + label,
           ms(armed), floor + ": " + label, ms(fl), times(armed / fl), p == 0.5 ? armed_goal : ""});
    }
    for (const auto& [label, p] : levels) {
      const double armed = percentile(a.at_hosts_ms, p);
      const double fl = percentile(f.floor_ms, p);
      rows.push_back({"release spread, " + bodies +
                          " armed for one instant (at), the submissions at their hosts: " + label,
                      ms(armed), floor + ": " + label, ms(fl), times(armed / fl),
                      p == 0.5 ? armed_goal : ""});
    }
    for (const auto& [label, p] : levels) {
      const double in_turn = percentile(f.in_turn_ms, p);
      const double armed = percentile(a.at_cameras_ms, p);
      rows.push_back({"release spread, " + bodies + ", fire written to each in turn: " + label,
                      ms(in_turn), "armed for one instant: " + std::string(label), ms(armed),
                      times(in_turn / armed), p == 0.5 ? in_turn_goal : ""});
    }
    for (const auto& [label, p] : levels) {
      const double in_turn = percentile(f.in_turn_at_hosts_ms, p);
      const double armed = percentile(a.at_hosts_ms, p);
      rows.push_back(
          {"release spread, " + bodies +
               ", fire written to each in turn, the submissions at their hosts: " + label,
           ms(in_turn), "armed for one instant: " + std::string(label), ms(armed),
           times(in_turn / armed), p == 0.5 ? in_turn_goal : ""});
    }
    for (const auto& [label, p] : levels) {
      const double stamped = percentile(a.stamped_ms, p);
      const double fl = percentile(f.floor_ms, p);
      rows.push_back(
          {"release spread, " + bodies + " armed, the services' own released_at: " + label,
           ms(stamped), floor + ": " + label, ms(fl), times(stamped / fl), ""});
    }
  }
  rows.push_back({"the instant to released_at, " + bodies + " armed: median", ms(median(a.late_ms)),
                  "its p90", ms(percentile(a.late_ms, 0.9)), "", ""});
  rows.push_back({"released_at to the submission at the host, " + bodies + ": median",
                  ms(median(a.to_host_ms)), "its p90", ms(percentile(a.to_host_ms, 0.9)), "", ""});
  rows.push_back({"released_at to the camera's receipt (the emulation), " + bodies + ": median",
                  ms(median(a.to_camera_ms)), "its p90", ms(percentile(a.to_camera_ms, 0.9)), "",
                  ""});
  if (!f.baseline) return;
  const Armed& b = *f.baseline;
  for (const auto& [label, p] : levels) {
    rows.push_back({"the instant to released_at, " + bodies + " armed, " + baseline + ": " + label,
                    ms(percentile(b.late_ms, p)), "this build: " + std::string(label),
                    ms(percentile(a.late_ms, p)), "", ""});
  }
  if (n < 2) return;
  for (const auto& [label, p] : levels) {
    const double base = percentile(b.at_cameras_ms, p);
    const double armed = percentile(a.at_cameras_ms, p);
    rows.push_back(
        {"release spread, " + bodies + " armed, " + baseline + ", at the cameras: " + label,
         ms(base), "this build: " + std::string(label), ms(armed), times(base / armed), ""});
  }
  for (const auto& [label, p] : levels) {
    const double base = percentile(b.at_hosts_ms, p);
    const double armed = percentile(a.at_hosts_ms, p);
    rows.push_back({"release spread, " + bodies + " armed, " + baseline +
                        ", the submissions at their hosts: " + label,
                    ms(base), "this build: " + std::string(label), ms(armed), times(base / armed),
                    ""});
  }
  for (const auto& [label, p] : levels) {
    const double base = percentile(b.stamped_ms, p);
    const double armed = percentile(a.stamped_ms, p);
    rows.push_back(
        {"release spread, " + bodies + " armed, " + baseline + ", its released_at: " + label,
         ms(base), "this build: " + std::string(label), ms(armed), times(base / armed), ""});
  }
}

int usage() {
  std::fputs(
      "usage: tavro_release_spread [--bodies 4,12] [--rounds N] [--short] [--dir DIR]\n"
      "                            [--helper PATH] [--baseline-helper PATH | --one-host-beside]\n"
      "                            [--one-host]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::size_t> bodies{4, 12};
  int rounds = 0;  // 100, or 3 with --short, unless given
  bool short_mode = false;
  fs::path dir = fs::temp_directory_path();
  std::string helper = TAVRO_SPREAD_HELPER;
  std::optional<std::string> baseline_helper;
  bool one_host = false;
  bool one_host_beside = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--short") {
      short_mode = true;
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
      if (rounds < 1) return usage();
    } else if (a == "--bodies" && i + 1 < argc) {
      bodies.clear();
      std::istringstream list(argv[++i]);
      for (std::string n; std::getline(list, n, ',');) {
        const int count = std::atoi(n.c_str());
        if (count < 1 || count > 100) return usage();
        bodies.push_back(static_cast<std::size_t>(count));
      }
      if (bodies.empty()) return usage();
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--helper" && i + 1 < argc) {
      helper = argv[++i];
    } else if (a == "--baseline-helper" && i + 1 < argc) {
      baseline_helper = argv[++i];
    } else if (a == "--one-host-beside") {
      one_host_beside = true;
    } else if (a == "--one-host") {
      one_host = true;
    } else {
      return usage();
    }
  }
  if (rounds == 0) rounds = short_mode ? 3 : 100;
  if (baseline_helper && one_host_beside) return usage();
  std::vector<Side> sides{{helper, !one_host}};
  std::string baseline = "baseline build";
  if (baseline_helper) sides.push_back({*baseline_helper, !one_host});
  if (one_host_beside) {
    sides.push_back({helper, false});
    baseline = "every body under one host";
  }
  double load[3] = {NAN, NAN, NAN};
  getloadavg(load, 3);
  std::printf("tavro_release_spread%s: %u cores, %d rounds, load average %.2f %.2f %.2f\n",
              short_mode ? " --short" : "", std::thread::hardware_concurrency(), rounds, load[0],
              load[1], load[2]);
  std::vector<Row> rows;
  try {
    for (const std::size_t n : bodies) {
      std::printf("%zu %s\n", n, n == 1 ? "body" : "bodies");
      std::fflush(stdout);
      Figures f;
      if (sides.size() > 1) f.baseline.emplace();
      Bench bench(n, sides, dir);
      bench.warm_up();
      for (int r = 0; r < rounds; ++r) bench.round(f, r);
      std::printf("  armed %s (p90 %s; at the hosts %s), in turn %s, floor %s, released_at %s",
                  ms(median(f.armed.at_cameras_ms)).c_str(),
                  ms(percentile(f.armed.at_cameras_ms, 0.9)).c_str(),
                  ms(median(f.armed.at_hosts_ms)).c_str(), ms(median(f.in_turn_ms)).c_str(),
                  ms(median(f.floor_ms)).c_str(), ms(median(f.armed.stamped_ms)).c_str());
      if (f.baseline) {
        std::printf("; %s armed %s, its released_at %s", baseline.c_str(),
                    ms(median(f.baseline->at_cameras_ms)).c_str(),
                    ms(median(f.baseline->stamped_ms)).c_str());
      }
      std::printf("\n");
      if (f.armed.missed > 0 || (f.baseline && f.baseline->missed > 0)) {
        std::printf("  rounds missed (a service read its line after the instant): %d%s\n",
                    f.armed.missed,
                    f.baseline ? (", baseline " + std::to_string(f.baseline->missed)).c_str() : "");
      }
      std::fflush(stdout);
      add_rows(rows, n, f, baseline);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavro_release_spread: %s\n", e.what());
    return 1;
  }
  getloadavg(load, 3);
  std::printf("\n| figure | value | measured against | its value | ratio | target |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const Row& r : rows) {
    std::printf("| %s | %s | %s | %s | %s | %s |\n", r.figure.c_str(), r.value.c_str(),
                r.against.c_str(), r.against_value.c_str(), r.ratio.c_str(), r.target.c_str());
  }
  std::printf("\nload average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return 0;
}
