// The camera descriptions of the emulated cameras: the simulated camera's own
// description format (sim/camera_description.hpp), under the host's names.
#pragma once

#include "camera_description.hpp"

namespace tavro::e2e {

using sim::apply_camera_settings;
using sim::camera_config_help;
using sim::CameraConfig;
using sim::parse_camera_config;

}  // namespace tavro::e2e
