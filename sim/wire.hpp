// Little-endian reading and writing for the camera's side of the wire. The
// readers are bounds-checked: nullopt when the field does not fit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tavro::sim::wire {

using Bytes = std::vector<std::uint8_t>;

inline void put_u8(Bytes& out, std::uint8_t v) {
  out.push_back(v);
}
inline void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_u64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline void store_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void store_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::optional<std::uint16_t> get_u16(std::span<const std::uint8_t> in, std::size_t at) {
  if (at > in.size() || in.size() - at < 2) return std::nullopt;
  return static_cast<std::uint16_t>(in[at] | (in[at + 1] << 8));
}
inline std::optional<std::uint32_t> get_u32(std::span<const std::uint8_t> in, std::size_t at) {
  if (at > in.size() || in.size() - at < 4) return std::nullopt;
  return static_cast<std::uint32_t>(in[at]) | (static_cast<std::uint32_t>(in[at + 1]) << 8) |
         (static_cast<std::uint32_t>(in[at + 2]) << 16) |
         (static_cast<std::uint32_t>(in[at + 3]) << 24);
}

// UTF-8 text as UTF-16LE code units (no terminator). Malformed UTF-8 bytes
// become U+FFFD, so any std::string can be put on the wire.
Bytes utf16le_units(std::string_view text);

// A PTP string: a count byte of UTF-16 units including the terminating zero
// unit, then the units; the empty text is the single byte 0. Text longer than
// 254 units is cut there (the count byte cannot say more).
void put_ptp_string(Bytes& out, std::string_view text);

void put_u16_array(Bytes& out, const std::vector<std::uint16_t>& items);

}  // namespace tavro::sim::wire
