// The contents of simulated objects that carry no explicit bytes: a fixed
// pseudo-random pattern of (handle, offset), so a download of hundreds of MB
// is served by memcpy from one precomputed table and checked by tests without
// anyone storing the object.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tavro::sim {

// Byte `offset` of the object with `handle`.
std::uint8_t object_pattern_byte(std::uint32_t handle, std::uint64_t offset);

// Fills `out` with bytes offset, offset + 1, ... of the object with `handle`.
void fill_object_pattern(std::uint32_t handle, std::uint64_t offset, std::span<std::uint8_t> out);

// `count` bytes of the object with `handle` from `offset`.
std::vector<std::uint8_t> object_pattern(std::uint32_t handle, std::uint64_t offset,
                                         std::size_t count);

}  // namespace tavro::sim
