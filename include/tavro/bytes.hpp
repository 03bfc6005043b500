// Little-endian encoding and decoding over byte spans.
//
// Every read is bounds-checked against the span it is given: the getters
// throw std::out_of_range rather than read past the end, so a parser that
// forgets a length check fails loudly instead of reading foreign memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace tavro {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

namespace detail {
inline void check_range(ByteView data, std::size_t offset, std::size_t width) {
  if (offset > data.size() || data.size() - offset < width) {
    throw std::out_of_range("read past the end of a dataset");
  }
}
}  // namespace detail

inline std::uint16_t get_u16(ByteView data, std::size_t offset) {
  detail::check_range(data, offset, 2);
  return static_cast<std::uint16_t>(data[offset] | (data[offset + 1] << 8));
}

inline std::uint32_t get_u32(ByteView data, std::size_t offset) {
  detail::check_range(data, offset, 4);
  return static_cast<std::uint32_t>(data[offset]) |
         (static_cast<std::uint32_t>(data[offset + 1]) << 8) |
         (static_cast<std::uint32_t>(data[offset + 2]) << 16) |
         (static_cast<std::uint32_t>(data[offset + 3]) << 24);
}

inline std::uint64_t get_u64(ByteView data, std::size_t offset) {
  detail::check_range(data, offset, 8);
  return static_cast<std::uint64_t>(get_u32(data, offset)) |
         (static_cast<std::uint64_t>(get_u32(data, offset + 4)) << 32);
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

// Writes into a fixed buffer (no allocation); the caller guarantees the room.
inline void store_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

inline void store_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace tavro
