// Measurements through the emulated USB stack: the round trip of one "fire"
// request as the host application sees it, and the CPU that a connected,
// idle service (and the emulation behind it) burns while it waits.
//
// Every request crosses umockdev's socket once per ioctl, so these figures
// show the emulation's cost on top of the service's; they say nothing about
// a real camera's timing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_process.hpp"

namespace tavro::e2e {
namespace {

using namespace std::chrono_literals;

// User plus system CPU time of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

pid_t first_child(pid_t pid) {
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                         "/children");
  pid_t child = -1;
  children >> child;
  return child;
}

std::unique_ptr<HostProcess> connected_service(const std::string& camera) {
  auto host = std::make_unique<HostProcess>(std::vector<std::string>{camera},
                                            std::vector<std::string>{TAVRO_HELPER_BIN});
  const auto reply = host->request(R"({"id": 1, "cmd": "connect"})", 15s);
  if (!reply || reply->find(R"("ok": true)") == std::string::npos) return nullptr;
  return host;
}

void fire_round_trip(benchmark::State& state, const std::string& camera) {
  auto host = connected_service(camera);
  if (!host) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    const auto reply = host->request(R"({"id": 2, "cmd": "fire"})", 15s);
    if (!reply || reply->find(R"("fired": true)") == std::string::npos) {
      state.SkipWithError("fire failed");
      break;
    }
  }
  host->request(R"({"id": 3, "cmd": "quit"})", 15s);
  host->wait(15s);
}

// The release alone: the camera's event comes long after the run.
void BM_FireRoundTrip(benchmark::State& state) {
  fire_round_trip(state, "address=5,event_delay_ms=600000,free_objects=4000000000");
}
BENCHMARK(BM_FireRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// Each release also brings an object-stored event to the listener at once,
// so the listener's interrupt traffic runs beside the release.
void BM_FireRoundTripWithEvents(benchmark::State& state) {
  fire_round_trip(state, "address=5,event_delay_ms=0,free_objects=4000000000");
}
BENCHMARK(BM_FireRoundTripWithEvents)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// A connected service left alone for 10 s: the listener must sleep in its
// reads, not spin. Reported as percent of one core.
void BM_IdleConnectedCpu(benchmark::State& state) {
  auto host = connected_service("address=5");
  if (!host) {
    state.SkipWithError("connect failed");
    return;
  }
  const pid_t service = first_child(host->pid());
  const double ticks_per_s = static_cast<double>(sysconf(_SC_CLK_TCK));
  double service_pct = 0;
  double host_pct = 0;
  for (auto _ : state) {
    const long s0 = cpu_ticks(service);
    const long h0 = cpu_ticks(host->pid());
    std::this_thread::sleep_for(10s);
    service_pct = 100.0 * static_cast<double>(cpu_ticks(service) - s0) / ticks_per_s / 10.0;
    host_pct = 100.0 * static_cast<double>(cpu_ticks(host->pid()) - h0) / ticks_per_s / 10.0;
  }
  state.counters["service_cpu_pct"] = service_pct;
  state.counters["emulation_cpu_pct"] = host_pct;
  host->request(R"({"id": 3, "cmd": "quit"})", 15s);
  host->wait(15s);
}
BENCHMARK(BM_IdleConnectedCpu)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace tavro::e2e
