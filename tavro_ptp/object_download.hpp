// An object's download (GetObject), in memory or into a file: its request
// and the verdict on what came back. Internal to the driver.
#pragma once

#include <cstdint>
#include <optional>

#include "transport.hpp"

namespace tavro::ptp {

// GetObject for `handle`, each read of its data phase waiting
// kObjectReadTimeoutMs.
Request get_object(std::uint32_t handle);

// Whether the download answered by `r` brought the object whole: the camera
// answered OK, and all `size` bytes came (`received`; nullopt when no data
// phase came at all) and none past them. Why not is logged.
bool came_whole(std::uint32_t handle, const Response& r, std::optional<std::uint64_t> received,
                std::uint64_t size);

}  // namespace tavro::ptp
