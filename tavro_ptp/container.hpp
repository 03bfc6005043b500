// PTP containers on USB: the one place where they are framed and parsed.
//
// Every container starts with a 12-byte header: its length (header
// included), its type (command, data, response or event), a code (operation,
// response or event code) and the transaction ID. Commands, responses and
// events then carry up to five 32-bit parameters; a data container carries
// its dataset.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include "tavro/bytes.hpp"

namespace tavro::ptp {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kMaxParams = 5;

// Up to five parameters, held without allocation.
class Params {
 public:
  Params() = default;
  Params(std::initializer_list<std::uint32_t> values);
  const std::uint32_t* begin() const { return values_.data(); }
  const std::uint32_t* end() const { return values_.data() + size_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint32_t operator[](std::size_t i) const { return values_[i]; }
  void push_back(std::uint32_t v);

 private:
  std::array<std::uint32_t, kMaxParams> values_{};
  std::size_t size_ = 0;
};

struct Header {
  std::uint32_t length = 0;  // as declared, header included
  std::uint16_t type = 0;
  std::uint16_t code = 0;
  std::uint32_t transaction_id = 0;
};

// The header of a container's first transfer; absent when fewer than 12
// bytes arrived.
std::optional<Header> parse_header(ByteView bytes);

// Writes a header at `out`, which has room for kHeaderSize bytes.
void write_header(std::uint8_t* out, const Header& header);

// A command container with its parameters into `out` (room for
// kHeaderSize + 4 * kMaxParams bytes); returns its length.
std::size_t frame_command(std::uint8_t* out, std::uint16_t opcode, std::uint32_t transaction_id,
                          const Params& params);

// A data container around `payload`.
Bytes frame_data(std::uint16_t opcode, std::uint32_t transaction_id, ByteView payload);

// The parameters a response or event container carries: as many whole ones
// as both its declared length and the bytes received hold, at most five.
Params parse_params(ByteView bytes);

}  // namespace tavro::ptp
