// Fuzz target: reading a recording and playing it as a camera.
//
// Threat model: a recording comes from a stranger (a photographer's bug
// report, a capture from another tool) and every byte of it is hostile:
// block lengths, options, time stamp resolutions, usbmon headers and their
// lengths, the containers in the transfers, descriptors, event streams cut
// anywhere. Reading it must end in a Recording or a RecordingError, and
// building a replay from it in a camera or std::invalid_argument; never a
// crash, a read outside a buffer or a wait. The camera it makes is then
// driven by a host that sends the commands a session would and reads what
// comes, which must end in bytes, nothing or a USB error.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "replay.hpp"
#include "tavro/usb_record.hpp"

namespace {

std::vector<std::uint8_t> command(std::uint16_t op, std::uint32_t tid,
                                  std::vector<std::uint32_t> params) {
  std::vector<std::uint8_t> b;
  const auto put = [&](std::uint32_t v, int width) {
    for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(static_cast<std::uint32_t>(12 + 4 * params.size()), 4);
  put(1, 2);
  put(op, 2);
  put(tid, 4);
  for (std::uint32_t p : params) put(p, 4);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavro;
  usb::Recording recording;
  try {
    recording = usb::read_recording(std::span<const std::uint8_t>(data, size));
  } catch (const usb::RecordingError&) {
    return 0;
  }
  std::unique_ptr<sim::Replay> replay;
  try {
    replay = std::make_unique<sim::Replay>(recording, "fuzz");
  } catch (const std::invalid_argument&) {
    return 0;
  }
  replay->set_log({});
  const std::vector<std::vector<std::uint8_t>> session = {
      command(0x1002, 0, {1}),          command(0x1001, 1, {}),
      command(0x1015, 2, {0x5001}),     command(0x9404, 3, {0x03000011}),
      command(0x1007, 4, {0xFFFFFFFF, 0, 0xFFFFFFFF}), command(0x1009, 5, {0x21000001}),
      command(0x1003, 6, {})};
  std::vector<std::uint8_t> buf(65536);
  for (const auto& c : session) {
    try {
      replay->bulk_out(c);
      for (int i = 0; i < 16; ++i) {
        const std::size_t want = i % 2 == 0 ? 512 : buf.size();
        if (!replay->bulk_in_into(std::span<std::uint8_t>(buf.data(), want))) break;
      }
      while (replay->take_event(64)) {
      }
    } catch (const usb::UsbError&) {
    }
  }
  return 0;
}
