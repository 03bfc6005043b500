// Object downloads through the driver from the simulated camera: throughput
// for objects of 10, 100 and 200 MB, and how far one download raises the
// process's peak resident memory above where it stood before.
//
// Peak memory is read from /proc (Linux): clear_refs resets the high-water
// mark, VmHWM then holds the peak since. Elsewhere the counters read 0.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "camera.hpp"
#include "proc_status.hpp"
#include "sim_backend.hpp"
#include "tavro/tavro_ptp.hpp"

namespace {

void BM_DownloadObject(benchmark::State& state) {
  const auto size = static_cast<std::uint64_t>(state.range(0)) * 1'000'000;
  auto backend = std::make_shared<tavro::sim::SimBackend>();
  auto camera = std::make_shared<tavro::sim::Camera>();
  camera->set_recording(false);
  backend->attach(camera);
  const std::uint32_t handle = camera->store_image(0x00010001, tavro::sim::ptp::PTP_OFC_RAW, size);
  tavro::TavroPTP cam(backend);
  cam.connect();
  cam.open_session();

  const tavro::bench::PeakGrowth growth;
  std::size_t received = 0;
  for (auto _ : state) {
    auto data = cam.download_object(handle, size);
    if (!data || data->size() != size) {
      state.SkipWithError("download came back incomplete");
      break;
    }
    received = data->size();
    benchmark::DoNotOptimize(data->data());
  }
  const double peak_growth = growth.bytes().value_or(0.0);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(received));
  state.counters["object_MB"] = static_cast<double>(size) / 1e6;
  state.counters["peak_rss_growth_MB"] = peak_growth / 1e6;
  // 1.0 means the download cost its own size and nothing more.
  state.counters["peak_per_object"] = peak_growth / static_cast<double>(size);
  cam.close();
}
// Long enough that the first run's cost of fresh memory from the host does
// not stand for the steady state.
BENCHMARK(BM_DownloadObject)
    ->Arg(10)
    ->Arg(100)
    ->Arg(200)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

}  // namespace
