// What recording the USB session (--record) adds to a cached single-shot
// "fire" through the command loop's handler, against a simulated camera that
// answers at once: the same shot on a plain rig and on one whose backend
// records to a file, alternated, each timed on its own. Counters: the median
// of each, the difference per shot and per USB transfer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "camera.hpp"
#include "sim_backend.hpp"
#include "tavro/usb_record.hpp"
#include "tavro_helper.hpp"

namespace {

using namespace tavro;
using Clock = std::chrono::steady_clock;

constexpr int kShotsPerCard = 100;
constexpr std::string_view kShot =
    R"({"id": 12, "cmd": "fire", "iso": 400, "aperture": 5.6, "shutter_s": 0.004})";

struct Rig {
  std::shared_ptr<sim::SimBackend> sim = std::make_shared<sim::SimBackend>();
  std::shared_ptr<sim::Camera> camera = std::make_shared<sim::Camera>();
  std::shared_ptr<usb::Backend> backend;
  std::unique_ptr<helper::Helper> helper;
  int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::string reply;

  explicit Rig(const std::string& record_to) {
    camera->set_recording(false);
    sim->attach(camera);
    backend = record_to.empty() ? std::shared_ptr<usb::Backend>(sim)
                                : usb::recording_backend(sim, record_to);
    helper = std::make_unique<helper::Helper>(backend);
    request(R"({"id": 0, "cmd": "connect"})");
    request(kShot);  // fills the exposure cache
  }
  ~Rig() {
    helper->close();
    ::close(out);
  }

  void request(std::string_view line) {
    reply.clear();
    helper::handle_line(*helper, *backend, line, reply);
    reply.push_back('\n');
    if (::write(out, reply.data(), reply.size()) < 0) reply.clear();
  }

  double timed_shot() {
    const auto t0 = Clock::now();
    request(kShot);
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  }

  double transfers_per_shot() {
    camera->set_recording(true);
    camera->clear_record();
    request(kShot);
    const auto r = camera->record();
    camera->set_recording(false);
    return static_cast<double>(r.bulk_writes + r.bulk_reads);
  }
};

double median(std::vector<double>& v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_RecordingCostPerShot(benchmark::State& state) {
  const std::string file =
      (std::filesystem::temp_directory_path() /
       ("tavro_record_bench_" + std::to_string(::getpid()) + ".pcapng"))
          .string();
  std::vector<double> plain_us;
  std::vector<double> recorded_us;
  double transfers = 0;
  {
    Rig plain("");
    Rig recorded(file);
    int on_card = 0;
    for (auto _ : state) {
      if (++on_card == kShotsPerCard) {
        state.PauseTiming();
        plain.camera->insert_card(1);
        recorded.camera->insert_card(1);
        on_card = 0;
        state.ResumeTiming();
      }
      // Each goes first every other time: whatever the first of two shots
      // pays for the second (a wake-up, a cache) falls on both alike.
      if (on_card % 2 == 0) {
        plain_us.push_back(plain.timed_shot());
        recorded_us.push_back(recorded.timed_shot());
      } else {
        recorded_us.push_back(recorded.timed_shot());
        plain_us.push_back(plain.timed_shot());
      }
    }
    transfers = recorded.transfers_per_shot();
  }
  std::filesystem::remove(file);
  const double plain_median = median(plain_us);
  const double recorded_median = median(recorded_us);
  state.counters["plain_median_us"] = plain_median;
  state.counters["recorded_median_us"] = recorded_median;
  state.counters["extra_us_per_shot"] = recorded_median - plain_median;
  state.counters["usb_transfers_per_shot"] = transfers;
  state.counters["extra_us_per_transfer"] =
      transfers > 0 ? (recorded_median - plain_median) / transfers : 0;
}
BENCHMARK(BM_RecordingCostPerShot)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

// The same per transfer, closer up: one command written and its response
// read on a raw handle (two transfers), without and with recording (Arg 1).
void BM_CommandRoundTrip(benchmark::State& state) {
  const bool record = state.range(0) != 0;
  const std::string file =
      (std::filesystem::temp_directory_path() /
       ("tavro_record_bench_rt_" + std::to_string(::getpid()) + ".pcapng"))
          .string();
  {
    auto sim = std::make_shared<sim::SimBackend>();
    auto camera = std::make_shared<sim::Camera>();
    camera->set_recording(false);
    sim->attach(camera);
    std::shared_ptr<usb::Backend> backend =
        record ? usb::recording_backend(sim, file) : std::shared_ptr<usb::Backend>(sim);
    auto h = backend->devices(0x04DA).front()->open();
    // GetDevicePropValue of the battery level outside a session: answered
    // by a response alone.
    const std::uint8_t cmd[] = {16, 0, 0, 0, 1, 0, 0x15, 0x10, 1, 0, 0, 0, 0x01, 0x50, 0, 0};
    std::uint8_t buf[512];
    for (auto _ : state) {
      h->bulk_write(0x01, cmd, 100);
      benchmark::DoNotOptimize(h->bulk_read(0x81, buf, 100));
    }
    state.counters["transfers_per_iteration"] = 2;
  }
  std::filesystem::remove(file);
}
BENCHMARK(BM_CommandRoundTrip)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
