// Tethering through the in-process simulated camera: release to the last
// file closed for a RAW + JPEG shot, live-view frames through the command
// loop's handler, and the peak memory of a streaming download into a file.
//
// Peak memory is read from /proc on Linux (clear_refs resets the high-water
// mark, VmHWM holds the peak since); elsewhere the counters read 0.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "camera.hpp"
#include "edge.hpp"
#include "proc_status.hpp"
#include "sim_backend.hpp"
#include "tavro/atomic_file.hpp"
#include "tavro/tavro_ptp.hpp"
#include "tavro_helper.hpp"
#include "temp_dir.hpp"

namespace {

using namespace tavro;
namespace fs = std::filesystem;

// "shoot" of a 30 MB RAW + 8 MB JPEG with the object-stored events sent at
// once: what the service adds to the copy at memory speed.
void BM_ShootRawJpeg(benchmark::State& state) {
  auto backend = std::make_shared<sim::SimBackend>();
  auto camera = std::make_shared<sim::Camera>();
  camera->set_recording(false);
  camera->set_capture_format(sim::CaptureFormat::kRawJpeg);
  camera->set_capture_sizes(30'000'000, 8'000'000);
  backend->attach(camera);
  helper::Helper helper(backend);
  helper.connect({});
  const bench::TempDir tmp("tavro_bench");
  const fs::path& dir = tmp.path();
  helper::ShootRequest request;
  request.dir = dir.string();
  double total_ms_to_files = 0;
  std::int64_t files = 0;
  for (auto _ : state) {
    json::Object reply = helper::reply_fields(helper.shoot(request));
    for (const auto& [name, value] : reply) {
      if (name == "ms_to_files" && value.is_double()) total_ms_to_files += value.as_double();
      if (name == "files") files += static_cast<std::int64_t>(value.as_array().size());
      if (name == "error") state.SkipWithError("shot without its files");
    }
    state.PauseTiming();
    for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
    state.ResumeTiming();
  }
  helper.close();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 38'000'000);
  state.counters["ms_to_files"] = total_ms_to_files / static_cast<double>(state.iterations());
  state.counters["files_per_shot"] =
      static_cast<double>(files) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ShootRawJpeg)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// One live-view frame per request through the command loop's handler, as
// base64 in the reply or written to a file.
void BM_LiveView(benchmark::State& state) {
  const bool to_file = state.range(0) != 0;
  auto backend = std::make_shared<sim::SimBackend>();
  auto camera = std::make_shared<sim::Camera>();
  camera->set_recording(false);
  // A frame the size of a body's live view: JPEG markers around 60 kB.
  sim::Bytes frame(60'000, 0x5A);
  frame[0] = 0xFF;
  frame[1] = 0xD8;
  frame[frame.size() - 2] = 0xFF;
  frame[frame.size() - 1] = 0xD9;
  camera->set_live_view_frame(frame);
  backend->attach(camera);
  helper::Helper helper(backend);
  std::string reply;
  helper::handle_line(helper, *backend, R"({"cmd": "connect"})", reply);
  const bench::TempDir tmp("tavro_bench");
  const fs::path& dir = tmp.path();
  const std::string line =
      to_file ? R"({"id": 1, "cmd": "liveview", "out": ")" + (dir / "frame.jpg").string() + "\"}"
              : std::string(R"({"id": 1, "cmd": "liveview"})");
  for (auto _ : state) {
    helper::handle_line(helper, *backend, line, reply);
    if (reply.find("\"ok\": true") == std::string::npos) state.SkipWithError(reply.c_str());
    benchmark::DoNotOptimize(reply.data());
  }
  helper.close();
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LiveView)
    ->ArgName("to_file")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// A streaming download of one object into a file: throughput, and how far it
// raises the peak resident memory above where it stood before.
void BM_DownloadToFile(benchmark::State& state) {
  const auto size = static_cast<std::uint64_t>(state.range(0)) * 1'000'000;
  auto backend = std::make_shared<sim::SimBackend>();
  auto camera = std::make_shared<sim::Camera>();
  camera->set_recording(false);
  backend->attach(camera);
  const std::uint32_t handle = camera->store_image(0x00010001, sim::ptp::PTP_OFC_RAW, size);
  TavroPTP cam(backend);
  cam.connect();
  cam.open_session();
  const bench::TempDir tmp("tavro_bench");
  const fs::path& dir = tmp.path();
  const std::string path = (dir / "object.rw2").string();

  const bench::PeakGrowth growth;
  for (auto _ : state) {
    auto written = cam.download_object_to_file(handle, size, path);
    if (written != size) {
      state.SkipWithError("download came back incomplete");
      break;
    }
  }
  const double peak_growth = growth.bytes().value_or(0.0);
  cam.close();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(size));
  state.counters["object_MB"] = static_cast<double>(size) / 1e6;
  state.counters["peak_rss_growth_MiB"] = peak_growth / (1024.0 * 1024.0);
}
// The same object as download_object takes it (whole, in memory) and then
// written to a file as capture-and-download writes it: the comparison.
void BM_DownloadThenSave(benchmark::State& state) {
  const auto size = static_cast<std::uint64_t>(state.range(0)) * 1'000'000;
  auto backend = std::make_shared<sim::SimBackend>();
  auto camera = std::make_shared<sim::Camera>();
  camera->set_recording(false);
  backend->attach(camera);
  const std::uint32_t handle = camera->store_image(0x00010001, sim::ptp::PTP_OFC_RAW, size);
  TavroPTP cam(backend);
  cam.connect();
  cam.open_session();
  const bench::TempDir tmp("tavro_bench");
  const fs::path& dir = tmp.path();
  const std::string path = (dir / "object.rw2").string();
  for (auto _ : state) {
    auto data = cam.download_object(handle, size);
    if (!data || data->size() != size) {
      state.SkipWithError("download came back incomplete");
      break;
    }
    save_file_atomically(path, *data);
  }
  cam.close();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(size));
}
BENCHMARK(BM_DownloadThenSave)
    ->Arg(10)
    ->Arg(200)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

BENCHMARK(BM_DownloadToFile)
    ->Arg(10)
    ->Arg(200)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

// "import" of a 100-frame burst of 30 MB RAW files, with the events sent at
// once, against downloading the same objects by handle into files: what the
// ledger and the import add to the copy.
void BM_ImportBurst(benchmark::State& state) {
  const bool by_import = state.range(0) != 0;
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(1)) * 1'000'000;
  constexpr int kFrames = 100;
  const bench::TempDir tmp("tavro_bench");
  const fs::path& dir = tmp.path();
  double files = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto backend = std::make_shared<sim::SimBackend>();
    auto camera = std::make_shared<sim::Camera>();
    camera->set_recording(false);
    camera->set_capture_format(sim::CaptureFormat::kRaw);
    camera->set_capture_sizes(size, size);
    camera->set_drive_mode(1);
    camera->set_burst_frames(kFrames);
    backend->attach(camera);
    helper::Helper helper(backend);
    helper.set_sleeper([](double) {});
    helper.connect({});
    helper::FireRequest hold;
    hold.hold_s = 1.0;
    helper.fire(hold);
    // Every event in before the clock runs.
    while (helper.confirmation().confirmed < kFrames) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<std::uint32_t> handles;
    for (const auto& e : camera->objects()) {
      if (e.format == sim::ptp::PTP_OFC_RAW) handles.push_back(e.handle);
    }
    state.ResumeTiming();
    if (by_import) {
      helper::ImportRequest request;
      request.dir = dir.string();
      request.limit = kFrames;
      auto result = helper.import(request);
      files += static_cast<double>(result.files.size());
      if (result.files.size() != kFrames) state.SkipWithError("import came back short");
    } else {
      for (std::uint32_t h : handles) {
        auto info = helper.cam()->get_object_info(h);
        if (!info || !helper.cam()->download_object_to_file(h, info->compressed_size,
                                                            (dir / info->filename).string())) {
          state.SkipWithError("download failed");
        }
        files += 1;
      }
    }
    state.PauseTiming();
    helper.close();
    for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(files * static_cast<double>(size)));
  state.counters["files"] = files / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ImportBurst)
    ->ArgNames({"import", "MB"})
    ->Args({0, 30})
    ->Args({1, 30})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

// "files" right after a shot on a card of 1,000 files: the session is opened
// anew once (the shot is not listed in the session that stored it), then
// only the newest folder's newest files are read.
void BM_FilesAfterShot(benchmark::State& state) {
  auto backend = std::make_shared<sim::SimBackend>();
  auto camera = std::make_shared<sim::Camera>();
  camera->set_recording(false);
  camera->set_capture_format(sim::CaptureFormat::kRawJpeg);
  camera->set_capture_sizes(1000, 500);
  for (int i = 0; i < 1000; ++i) camera->store_image(0x00010001, sim::ptp::PTP_OFC_RAW, 1000);
  backend->attach(camera);
  helper::Helper helper(backend);
  helper.connect({});
  const bench::TempDir tmp("tavro_bench");
  const fs::path& dir = tmp.path();
  std::string reply;
  const std::string shoot = R"({"cmd": "shoot", "dir": ")" + dir.string() + "\"}";
  double transactions = 0;
  for (auto _ : state) {
    state.PauseTiming();
    helper::handle_line(helper, *backend, shoot, reply);
    for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
    camera->clear_record();
    camera->set_recording(true);
    state.ResumeTiming();
    helper::handle_line(helper, *backend, R"({"cmd": "files", "limit": 10})", reply);
    state.PauseTiming();
    if (reply.find("\"ok\": true") == std::string::npos) state.SkipWithError(reply.c_str());
    transactions += static_cast<double>(
        camera->record().count(sim::ptp::PTP_USB_CONTAINER_COMMAND, std::nullopt));
    camera->set_recording(false);
    state.ResumeTiming();
  }
  helper.close();
  state.counters["transactions"] = transactions / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FilesAfterShot)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
