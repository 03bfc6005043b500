// A cached single-shot "fire" end to end through the command loop's handler
// (request line in, reply line written to /dev/null with write(2)) against a
// simulated camera that answers at once, and "connect" straight after
// "connect". Each request is timed on its own; the median and 99th percentile
// per request are reported as counters next to Google Benchmark's mean.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "camera.hpp"
#include "sim_backend.hpp"
#include "tavro_helper.hpp"

namespace {

using namespace tavro;
using Clock = std::chrono::steady_clock;

// Shots between card swaps: the simulated camera keeps every stored object,
// and a fresh card keeps its bookkeeping (and its free space) from growing
// across a run. The swap happens outside the timed requests.
constexpr int kShotsPerCard = 100;

struct Rig {
  std::shared_ptr<sim::SimBackend> backend = std::make_shared<sim::SimBackend>();
  std::shared_ptr<sim::Camera> camera = std::make_shared<sim::Camera>();
  helper::Helper helper{backend};
  int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::string reply;

  Rig() {
    camera->set_recording(false);
    backend->attach(camera);
    request(R"({"id": 0, "cmd": "connect"})");
  }
  ~Rig() {
    helper.close();
    ::close(out);
  }

  // One request as the command loop serves it: handled, then written whole.
  void request(std::string_view line) {
    reply.clear();
    helper::handle_line(helper, *backend, line, reply);
    reply.push_back('\n');
    std::string_view rest = reply;
    while (!rest.empty()) {
      ssize_t n = ::write(out, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void fresh_card() { camera->insert_card(1); }

  // USB transfers of one more request, counted from the camera's record.
  double transfers_of(std::string_view line) {
    camera->set_recording(true);
    camera->clear_record();
    request(line);
    auto r = camera->record();
    camera->set_recording(false);
    return static_cast<double>(r.bulk_writes + r.bulk_reads);
  }
};

void report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

constexpr std::string_view kShot =
    R"({"id": 12, "cmd": "fire", "iso": 400, "aperture": 5.6, "shutter_s": 0.004})";

void BM_CachedSingleShot(benchmark::State& state) {
  Rig rig;
  rig.request(kShot);  // fills the exposure cache
  std::vector<double> us;
  us.reserve(1 << 20);
  int on_card = 0;
  for (auto _ : state) {
    if (++on_card == kShotsPerCard) {
      state.PauseTiming();
      rig.fresh_card();
      on_card = 0;
      state.ResumeTiming();
    }
    auto t0 = Clock::now();
    rig.request(kShot);
    auto t1 = Clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  report(state, us);
  rig.fresh_card();
  state.counters["usb_transfers_per_shot"] = rig.transfers_of(kShot);
}
BENCHMARK(BM_CachedSingleShot)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_Reconnect(benchmark::State& state) {
  Rig rig;
  constexpr std::string_view kConnect = R"({"id": 1, "cmd": "connect"})";
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    rig.request(kConnect);
    auto t1 = Clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  report(state, us);
  state.counters["usb_transfers_per_connect"] = rig.transfers_of(kConnect);
}
BENCHMARK(BM_Reconnect)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace
