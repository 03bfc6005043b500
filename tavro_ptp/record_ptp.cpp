#include "record_ptp.hpp"

#include "datasets.hpp"
#include "tavro/constants.hpp"

namespace tavro::usb {

namespace {

constexpr std::uint16_t kGetThumb = 0x100A;
constexpr std::uint16_t kSendObject = 0x100D;
constexpr std::uint16_t kGetPartialObject = 0x101B;

}  // namespace

bool carries_image(std::uint16_t op) {
  return op == PTP_OC_GetObject || op == kGetThumb || op == kSendObject ||
         op == kGetPartialObject || op == PANASONIC_OC_GetLiveViewFrame;
}

std::string stand_in(std::string_view serial) {
  // FNV-1a over the serial, spelled out in hexadecimal digits, round again
  // for a serial longer than one hash.
  std::uint64_t h = 0xCBF29CE484222325ull;
  for (const char c : serial) h = (h ^ static_cast<std::uint8_t>(c)) * 0x100000001B3ull;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < serial.size(); ++i) {
    if (i % 16 == 0 && i > 0) h = (h ^ i) * 0x100000001B3ull;
    out += kDigits[(h >> (4 * (i % 16))) & 0xF];
  }
  return out;
}

std::optional<CameraNames> camera_names(std::span<const std::uint8_t> payload) {
  try {
    std::size_t serial_at = 0;
    const DeviceInfo info = ptp::parse_device_info(payload, &serial_at);
    return CameraNames{info.model, info.device_version, info.serial_number, serial_at + 1};
  } catch (const std::exception&) {
    return std::nullopt;  // too short for a DeviceInfo
  }
}

void overwrite_serial(std::span<std::uint8_t> payload, const CameraNames& names,
                      const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::size_t at = names.serial_at + 2 * i;
    if (at + 1 >= payload.size()) return;
    payload[at] = static_cast<std::uint8_t>(text[i]);
    payload[at + 1] = 0;
  }
}

}  // namespace tavro::usb
