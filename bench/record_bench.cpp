// What recording the USB session (--record) adds to a cached single-shot
// "fire" through the command loop's handler, against a simulated camera that
// answers at once: the same shot on a plain rig and on one whose backend
// records to a file, alternated, each timed on its own. Counters: the median
// of each, the difference per shot and per USB transfer, the file's bytes
// per shot. And the same for a download of 100 MiB, recorded whole and with
// a limit, with the file's bytes per MiB downloaded.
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
  double shots = 0;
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
    shots = static_cast<double>(recorded_us.size()) + 3;  // with the rig's own
  }
  const double file_bytes = static_cast<double>(std::filesystem::file_size(file));
  std::filesystem::remove(file);
  const double plain_median = median(plain_us);
  const double recorded_median = median(recorded_us);
  state.counters["plain_median_us"] = plain_median;
  state.counters["recorded_median_us"] = recorded_median;
  state.counters["extra_us_per_shot"] = recorded_median - plain_median;
  state.counters["usb_transfers_per_shot"] = transfers;
  state.counters["extra_us_per_transfer"] =
      transfers > 0 ? (recorded_median - plain_median) / transfers : 0;
  // The file: its connect and the first shot, then a shot of each round.
  state.counters["file_bytes_per_shot"] = shots > 0 ? file_bytes / shots : 0;
}
BENCHMARK(BM_RecordingCostPerShot)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// One camera holding an object of kObjectBytes, behind a backend that
// records to `file` with `options` (no file: not recorded), downloaded in
// 64 KiB transfers on a raw handle as the driver reads it.
constexpr std::uint64_t kObjectBytes = 100ull << 20;

struct DownloadRig {
  std::shared_ptr<sim::SimBackend> sim = std::make_shared<sim::SimBackend>();
  std::shared_ptr<sim::Camera> camera = std::make_shared<sim::Camera>();
  std::shared_ptr<usb::Backend> backend;
  std::shared_ptr<usb::DeviceHandle> handle;
  std::uint32_t object = 0;
  std::uint32_t tid = 1;
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(64 * 1024);

  DownloadRig(const std::string& file, usb::RecordOptions options) {
    camera->set_recording(false);
    sim->attach(camera);
    object = camera->add_file(camera->storage_ids().front(), 0, "BIG.RW2", 0x3800, kObjectBytes);
    backend = file.empty() ? std::shared_ptr<usb::Backend>(sim)
                           : usb::recording_backend(sim, file, std::move(options));
    handle = backend->devices(0x04DA).front()->open();
    send(0x1002, 1);  // OpenSession
    handle->bulk_read(0x81, buf, 1000);
  }

  void send(std::uint16_t op, std::uint32_t param) {
    const std::uint8_t cmd[16] = {16, 0, 0, 0, 1, 0, static_cast<std::uint8_t>(op),
                                  static_cast<std::uint8_t>(op >> 8),
                                  static_cast<std::uint8_t>(tid), static_cast<std::uint8_t>(tid >> 8),
                                  0, 0, static_cast<std::uint8_t>(param),
                                  static_cast<std::uint8_t>(param >> 8),
                                  static_cast<std::uint8_t>(param >> 16),
                                  static_cast<std::uint8_t>(param >> 24)};
    ++tid;
    handle->bulk_write(0x01, cmd, 1000);
  }

  // Milliseconds for GetObject of the object, to its response.
  double timed_download() {
    const auto t0 = Clock::now();
    send(0x1009, object);
    for (;;) {
      const std::size_t n = handle->bulk_read(0x81, buf, 1000);
      if (n == 12 && buf[4] == 3) break;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
};

std::string bench_file(const char* name) {
  return (std::filesystem::temp_directory_path() /
          ("tavro_record_bench_" + std::string(name) + "_" + std::to_string(::getpid()) +
           ".pcapng"))
      .string();
}

// A 100 MiB download, not recorded, recorded whole and recorded with
// --record-limit 1, the three alternated in each round: the median time of
// each, and the file's bytes per MiB downloaded.
void BM_RecordingCostPerDownload(benchmark::State& state) {
  const std::string whole_file = bench_file("whole");
  const std::string limited_file = bench_file("limited");
  std::vector<double> plain_ms, whole_ms, limited_ms;
  {
    usb::RecordOptions limit;
    limit.data_limit = 1 << 20;
    DownloadRig plain("", {});
    DownloadRig whole(whole_file, {});
    DownloadRig limited(limited_file, limit);
    for (auto _ : state) {
      plain_ms.push_back(plain.timed_download());
      whole_ms.push_back(whole.timed_download());
      limited_ms.push_back(limited.timed_download());
    }
  }
  const double mib = static_cast<double>(plain_ms.size()) * (kObjectBytes >> 20);
  state.counters["plain_median_ms"] = median(plain_ms);
  state.counters["recorded_median_ms"] = median(whole_ms);
  state.counters["limited_median_ms"] = median(limited_ms);
  state.counters["file_bytes_per_mib"] =
      static_cast<double>(std::filesystem::file_size(whole_file)) / mib;
  state.counters["limited_file_bytes_per_mib"] =
      static_cast<double>(std::filesystem::file_size(limited_file)) / mib;
  std::filesystem::remove(whole_file);
  std::filesystem::remove(limited_file);
}
BENCHMARK(BM_RecordingCostPerDownload)->Unit(benchmark::kMillisecond)->Iterations(5);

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
