// Measurements through the emulated USB stack: the round trip of one "fire"
// request as the host application sees it, and the CPU that a connected,
// idle service (and the emulation behind it) burns while it waits.
//
// Every request crosses umockdev's socket once per ioctl, so these figures
// show the emulation's cost on top of the service's; they say nothing about
// a real camera's timing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host_process.hpp"
#include "proc_status.hpp"

namespace tavro::e2e {
namespace {

using namespace std::chrono_literals;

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
  const pid_t service = bench::child_of(host->pid()).value_or(-1);
  double service_pct = 0;
  double host_pct = 0;
  for (auto _ : state) {
    const double s0 = bench::cpu_seconds(service);
    const double h0 = bench::cpu_seconds(host->pid());
    std::this_thread::sleep_for(10s);
    service_pct = 100.0 * (bench::cpu_seconds(service) - s0) / 10.0;
    host_pct = 100.0 * (bench::cpu_seconds(host->pid()) - h0) / 10.0;
  }
  state.counters["service_cpu_pct"] = service_pct;
  state.counters["emulation_cpu_pct"] = host_pct;
  host->request(R"({"id": 3, "cmd": "quit"})", 15s);
  host->wait(15s);
}
BENCHMARK(BM_IdleConnectedCpu)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace tavro::e2e
