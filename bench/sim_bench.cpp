// The simulated camera's own costs: one command and its response through the
// model and through the in-process backend, and object downloads.
#include <benchmark/benchmark.h>

#include "camera.hpp"
#include "sim_backend.hpp"

namespace tavro::sim {
namespace {

using namespace ptp;

Bytes command(std::uint16_t op, std::uint32_t tid, std::vector<std::uint32_t> params) {
  Bytes out(12 + 4 * params.size());
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put32(0, static_cast<std::uint32_t>(out.size()));
  out[4] = PTP_USB_CONTAINER_COMMAND;
  out[6] = static_cast<std::uint8_t>(op);
  out[7] = static_cast<std::uint8_t>(op >> 8);
  put32(8, tid);
  for (std::size_t i = 0; i < params.size(); ++i) put32(12 + 4 * i, params[i]);
  return out;
}

std::shared_ptr<Camera> open_camera() {
  auto cam = std::make_shared<Camera>();
  cam->set_recording(false);
  cam->bulk_out(command(PTP_OC_OpenSession, 1, {1}));
  Bytes buf(512);
  cam->bulk_in_into(buf);
  return cam;
}

// Framing alone: OpenSession on an open session answers at once.
void BM_ModelCommandResponse(benchmark::State& state) {
  auto cam = open_camera();
  const Bytes cmd = command(PTP_OC_OpenSession, 2, {1});
  Bytes buf(512);
  for (auto _ : state) {
    cam->bulk_out(cmd);
    benchmark::DoNotOptimize(cam->bulk_in_into(buf));
  }
}
BENCHMARK(BM_ModelCommandResponse);

// A release as the service sends it: store the shot, queue its event, answer;
// the event is taken as the listener would.
void BM_ModelCapture(benchmark::State& state) {
  auto cam = open_camera();
  const Bytes cmd = command(PANASONIC_OC_Capture, 2, {PANASONIC_CAPTURE_SINGLE});
  Bytes buf(512);
  for (auto _ : state) {
    cam->bulk_out(cmd);
    benchmark::DoNotOptimize(cam->bulk_in_into(buf));
    benchmark::DoNotOptimize(cam->take_event(64));
  }
}
BENCHMARK(BM_ModelCapture)->Iterations(200000);

struct BoundCamera {
  std::shared_ptr<SimBackend> backend = std::make_shared<SimBackend>();
  std::shared_ptr<Camera> cam = open_camera();
  std::shared_ptr<usb::DeviceHandle> handle;
  BoundCamera() {
    backend->attach(cam);
    handle = backend->devices(0x04DA).at(0)->open();
    handle->claim_interface(0);
  }
};

void BM_BackendCommandResponse(benchmark::State& state) {
  BoundCamera bound;
  const Bytes cmd = command(PTP_OC_OpenSession, 2, {1});
  Bytes buf(512);
  for (auto _ : state) {
    bound.handle->bulk_write(0x01, cmd, 5000);
    benchmark::DoNotOptimize(bound.handle->bulk_read(0x81, buf, 5000));
  }
}
BENCHMARK(BM_BackendCommandResponse);

// One whole GetObject through the backend in 64 KiB reads, as a download does.
void BM_BackendDownload(benchmark::State& state) {
  BoundCamera bound;
  const auto size = static_cast<std::uint64_t>(state.range(0));
  const std::uint32_t folder = bound.cam->dcim_subfolder(0x00010001);
  const std::uint32_t handle =
      bound.cam->add_file(0x00010001, folder, "P1000001.RW2", PTP_OFC_RAW, size);
  const Bytes cmd = command(PTP_OC_GetObject, 2, {handle});
  Bytes buf(65536);
  for (auto _ : state) {
    bound.handle->bulk_write(0x01, cmd, 5000);
    std::uint64_t got = 0;
    while (got < size + 12) got += bound.handle->bulk_read(0x81, buf, 30000);
    bound.handle->bulk_read(0x81, buf, 5000);  // the response
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_BackendDownload)->Arg(1 << 20)->Arg(256 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavro::sim
