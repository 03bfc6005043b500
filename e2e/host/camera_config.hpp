// The description of one emulated camera, as the host's command line and
// control channel give it: comma-separated `key=value` items (or bare flags).
//
// Bus-level keys apply when the device is plugged in; camera keys also apply
// to a running camera through the control channel.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "camera.hpp"
#include "usb_identity.hpp"

namespace tavro::e2e {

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

}  // namespace tavro::e2e
