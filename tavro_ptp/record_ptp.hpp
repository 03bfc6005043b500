// What a recording knows of the PTP traffic it carries: which data phases
// hold picture bytes, where the DeviceInfo dataset keeps the camera's model,
// firmware and serial, and the stand-in a serial takes in an anonymous
// recording.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavro::usb {

// Whether the data phase of this operation is picture bytes (an object, a
// part of one, a thumbnail, a live-view frame).
bool carries_image(std::uint16_t op);

// A stand-in of the same length for a serial number: the same serial always
// gives the same stand-in, two serials (almost always) two.
std::string stand_in(std::string_view serial);

// The camera as its DeviceInfo dataset (a data container's payload) names
// it, and where the serial's UTF-16 code units stand in the payload.
struct CameraNames {
  std::string model;
  std::string firmware;
  std::string serial;
  std::size_t serial_at = 0;  // of its first code unit
};
std::optional<CameraNames> camera_names(std::span<const std::uint8_t> payload);

// Writes `text` (ASCII, as long as the serial) over the serial's code units.
void overwrite_serial(std::span<std::uint8_t> payload, const CameraNames& names,
                      const std::string& text);

}  // namespace tavro::usb
