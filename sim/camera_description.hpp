// The description of one simulated camera: comma-separated `key=value` items
// (or bare flags). One format for every place that makes simulated cameras:
// the end-to-end host's --camera and control channel, and a description file
// (`--simulated-camera=FILE` of tavro_helper and tavro-ptp) with one camera
// per line.
//
// Bus-level keys apply when the device is plugged in; camera keys also apply
// to a running camera through the control channel.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "camera.hpp"
#include "sim_backend.hpp"
#include "usb_identity.hpp"

namespace tavro::sim {

struct CameraConfig {
  sim::UsbIdentity identity;
  std::string kernel_driver_name = "sim_ptp";  // reported while a kernel driver is bound
  std::shared_ptr<sim::Camera> camera = std::make_shared<sim::Camera>();
};

// Throws std::invalid_argument naming the item it could not use.
CameraConfig parse_camera_config(std::string_view text);

// Applies camera keys (no bus-level keys) to a running camera.
void apply_camera_settings(sim::Camera& camera, std::string_view text);

// The keys both accept, one per line, for --help.
std::string camera_config_help();

// What the executables' built-in camera adds to a default sim::Camera, and
// what the `typical` flag of a description applies: the card write time, the
// battery drain, the burst rate, and the ISO, aperture and shutter ranges of
// a typical body and lens.
const char* typical_body_settings();

// The built-in camera of every program's --simulated-camera (tavro_helper,
// tavro-ptp, tavro_selftest): the long-running camera of long_running_backend
// with the typical body's settings, a card holding a
// RAW file (handle kBuiltinFirstImageHandle, 1.2 MB) and a JPEG file (handle
// kBuiltinJpegHandle, 400 kB), and read time-outs that really wait. `camera`,
// when given, receives it.
inline constexpr std::uint32_t kBuiltinFirstImageHandle =
    kRealBodyDefaults.structured_handles ? 0x16000003 : 0x21000001;
inline constexpr std::uint32_t kBuiltinJpegHandle =
    kRealBodyDefaults.structured_handles ? 0x13000004 : 0x21000002;
std::shared_ptr<SimBackend> builtin_simulated_backend(std::shared_ptr<Camera>* camera = nullptr);

// A description file: one camera per line, '#' to the end of a line is a
// comment, blank lines are skipped, white space around items is ignored. A
// camera without "address" gets 5, 6, ... and without "serial" the USB
// serial SIM0001, SIM0002, ..., by its place among the cameras; without
// "device_serial", its USB serial as its serial number. Throws
// std::invalid_argument "FILE:LINE: reason" for an item it cannot use.
std::vector<CameraConfig> read_camera_file(const std::string& path);

// An in-process USB bus with the cameras of a description file plugged in,
// in the order of the file, for the executables: the cameras record no
// traffic, and read time-outs really wait. Throws as read_camera_file does.
std::shared_ptr<SimBackend> backend_from_camera_file(const std::string& path);

}  // namespace tavro::sim
