#include "object_pattern.hpp"

#include <algorithm>
#include <cstring>

namespace tavro::sim {

namespace {

// A prime period: chunk sizes of 64 KiB and header sizes never line up with
// it, so a download that drops, repeats or reorders a chunk reads different
// bytes.
constexpr std::size_t kPeriod = 65521;

// Two periods back to back, so any window of up to one period starting inside
// the first is contiguous.
const std::uint8_t* pattern_table() {
  static const std::vector<std::uint8_t> table = [] {
    std::vector<std::uint8_t> t(2 * kPeriod);
    std::uint32_t x = 0x9E3779B9u;
    for (std::size_t i = 0; i < kPeriod; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      t[i] = static_cast<std::uint8_t>(x >> 24);
    }
    std::memcpy(t.data() + kPeriod, t.data(), kPeriod);
    return t;
  }();
  return table.data();
}

std::size_t phase(std::uint32_t handle, std::uint64_t offset) {
  const std::uint64_t h = (static_cast<std::uint64_t>(handle) * 2654435761u) % kPeriod;
  return static_cast<std::size_t>((offset % kPeriod + h) % kPeriod);
}

}  // namespace

std::uint8_t object_pattern_byte(std::uint32_t handle, std::uint64_t offset) {
  return pattern_table()[phase(handle, offset)];
}

void fill_object_pattern(std::uint32_t handle, std::uint64_t offset, std::span<std::uint8_t> out) {
  const std::uint8_t* table = pattern_table();
  std::size_t start = phase(handle, offset);
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t n = std::min(out.size() - done, kPeriod);
    std::memcpy(out.data() + done, table + start, n);
    done += n;
    start = (start + n) % kPeriod;
  }
}

std::vector<std::uint8_t> object_pattern(std::uint32_t handle, std::uint64_t offset,
                                         std::size_t count) {
  std::vector<std::uint8_t> out(count);
  fill_object_pattern(handle, offset, out);
  return out;
}

}  // namespace tavro::sim
