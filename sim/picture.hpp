// Pictures the simulated camera takes: baseline JPEG files that any viewer
// decodes, showing a number in large digits on a graded background, of an
// exact byte size (a comment segment makes up the difference), made with
// libjpeg-turbo.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavro::sim {

using Bytes = std::vector<std::uint8_t>;

// A JPEG of exactly `size` bytes showing `label` (digits; other characters
// are left out). nullopt when no picture fits in that many bytes. The same
// arguments always give the same bytes; the latest few are kept, so asking
// again is cheap.
std::optional<Bytes> picture_jpeg(const std::string& label, std::uint64_t size);

// A live-view frame: a 1280 x 720 JPEG showing `label`, kept for as long as
// the label stays the same.
Bytes live_view_jpeg(const std::string& label);

}  // namespace tavro::sim
