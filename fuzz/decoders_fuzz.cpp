// Fuzz target: the driver's decoders of what a camera sends.
//
// Threat model: every byte of a data phase comes from the device: the
// DeviceInfo, StorageInfo and ObjectInfo datasets, the arrays of storage IDs
// and object handles, property payloads, the UTF-16 strings inside them, a
// live-view frame, an object's bytes, and the response that follows (its
// code and parameters). The framing stays right here (the transaction ID is
// the command's, the declared length is the container's), so that the input
// reaches the decoders rather than the framing, which the hostile-camera
// target covers. A decoder must end every input with a value or its absence,
// reading nothing outside what arrived.
//
// Input: a list of driver calls, each followed by the answers to the
// commands it sends: for each command, a data phase of fuzzer bytes (or none)
// and a response code.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <vector>

#include "camera.hpp"
#include "sim_backend.hpp"
#include "tavro/tavro_ptp.hpp"
#include "wrapped_usb.hpp"

namespace {

using namespace tavro;

void put_u16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::vector<std::uint8_t> container(std::uint16_t type, std::uint16_t code, std::uint32_t tid,
                                    const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> c(12 + payload.size());
  put_u32(c, 0, static_cast<std::uint32_t>(c.size()));
  put_u16(c, 4, type);
  put_u16(c, 6, code);
  put_u32(c, 8, tid);
  std::copy(payload.begin(), payload.end(), c.begin() + 12);
  return c;
}

// Answers each command container with a data phase and a response drawn
// from the input; data containers the host sends get no answer of their own.
class ScriptedCamera final : public sim::ForwardingHandle {
 public:
  ScriptedCamera(std::shared_ptr<usb::DeviceHandle> inner, FuzzedDataProvider& data)
      : ForwardingHandle(std::move(inner)), data_(data) {}

  std::size_t bulk_write(std::uint8_t, std::span<const std::uint8_t> bytes, unsigned) override {
    if (bytes.size() < 12 || bytes[4] != 1) return bytes.size();  // not a command
    const std::uint16_t code = static_cast<std::uint16_t>(bytes[6] | bytes[7] << 8);
    const std::uint32_t tid =
        static_cast<std::uint32_t>(bytes[8] | bytes[9] << 8 | bytes[10] << 16 | bytes[11] << 24);
    if (data_.ConsumeBool()) {
      const auto size = data_.ConsumeIntegralInRange<std::size_t>(0, 4096);
      out_.push_back(container(2, code, tid, data_.ConsumeBytes<std::uint8_t>(size)));
    }
    std::vector<std::uint8_t> params;
    const int n = data_.ConsumeIntegralInRange(0, 5);
    for (int i = 0; i < n; ++i) {
      const auto p = data_.ConsumeIntegral<std::uint32_t>();
      for (int k = 0; k < 4; ++k) params.push_back(static_cast<std::uint8_t>(p >> (8 * k)));
    }
    const std::uint16_t rc = data_.ConsumeBool() ? 0x2001 : data_.ConsumeIntegral<std::uint16_t>();
    out_.push_back(container(3, rc, tid, params));
    return bytes.size();
  }

  std::size_t bulk_read(std::uint8_t, std::span<std::uint8_t> buf, unsigned) override {
    if (out_.empty()) throw usb::UsbTimeout();
    auto& front = out_.front();
    const std::size_t n = std::min(buf.size(), front.size() - at_);
    std::copy_n(front.begin() + static_cast<std::ptrdiff_t>(at_), n, buf.begin());
    at_ += n;
    if (at_ == front.size()) {
      out_.pop_front();
      at_ = 0;
    }
    return n;
  }

 private:
  FuzzedDataProvider& data_;
  std::deque<std::vector<std::uint8_t>> out_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  FuzzedDataProvider data(bytes, size);
  auto sim_backend = std::make_shared<sim::SimBackend>();
  sim_backend->attach(std::make_shared<sim::Camera>());
  auto backend = std::make_shared<sim::WrappingBackend>(
      sim_backend, [&data](std::shared_ptr<usb::DeviceHandle> inner) {
        return std::make_shared<ScriptedCamera>(std::move(inner), data);
      });
  TavroPTP cam(backend);
  cam.set_sleeper([](double) {});
  try {
    cam.connect();
  } catch (const std::exception&) {
    return 0;
  }
  while (data.remaining_bytes() > 0) {
    try {
      switch (data.ConsumeIntegralInRange(0, 15)) {
        case 0:
          cam.open_session();
          break;
        case 1:
          cam.get_device_info();
          break;
        case 2:
          cam.get_battery_level();
          break;
        case 3:
          cam.get_settings();
          break;
        case 4:
          cam.get_drive_mode();
          break;
        case 5:
          cam.get_storage_ids();
          break;
        case 6:
          cam.get_storage_info(data.ConsumeIntegral<std::uint32_t>());
          break;
        case 7:
          cam.get_all_storage_info();
          break;
        case 8:
          cam.get_object_handles(data.ConsumeIntegral<std::uint32_t>());
          break;
        case 9:
          cam.get_object_info(data.ConsumeIntegral<std::uint32_t>());
          break;
        case 10:
          cam.find_dcim_folder();
          break;
        case 11:
          cam.find_latest_file(std::nullopt, data.ConsumeBool() ? "raw" : "jpeg",
                               data.ConsumeIntegralInRange<std::size_t>(0, 12));
          break;
        case 12:
          cam.count_files_on_storage();
          break;
        case 13:
          cam.download_object(data.ConsumeIntegral<std::uint32_t>(),
                              data.ConsumeIntegralInRange<std::uint64_t>(0, 1 << 20));
          break;
        case 14:
          cam.get_live_view_frame();
          break;
        default:
          cam.set_exposure(std::int64_t{400}, 5.6, 250.0);
          break;
      }
    } catch (const TavroPTPError&) {
    } catch (const usb::UsbError&) {
    }
  }
  cam.close();
  return 0;
}
