/*
 * Converts between PTP container bytes and their fields. Both framing functions write the header
 * through one routine and place parameters or payload directly behind it, with the length covering
 * everything. Parsing goes the other way: the header is read first, and its declared length is
 * then weighed against the bytes that arrived. Params bounds the parameter count for both
 * directions, so a framed command fits a fixed buffer.
 */
#include "container.hpp"

#include <algorithm>

#include "tavro/constants.hpp"

namespace tavro::ptp {

Params::Params(std::initializer_list<std::uint32_t> values) {
  for (std::uint32_t v : values) push_back(v);
}

void Params::push_back(std::uint32_t v) {
  if (size_ == kMaxParams) throw std::length_error("a PTP container holds at most five parameters");
  values_[size_++] = v;
}

std::optional<Header> parse_header(ByteView bytes) {
  if (bytes.size() < kHeaderSize) return std::nullopt;
  return Header{get_u32(bytes, 0), get_u16(bytes, 4), get_u16(bytes, 6), get_u32(bytes, 8)};
}

void write_header(std::uint8_t* out, const Header& header) {
  store_u32(out, header.length);
  store_u16(out + 4, header.type);
  store_u16(out + 6, header.code);
  store_u32(out + 8, header.transaction_id);
}

std::size_t frame_command(std::uint8_t* out, std::uint16_t opcode, std::uint32_t transaction_id,
                          const Params& params) {
  // Two parameters give 12 + 8 = 20 bytes.
  const std::size_t length = kHeaderSize + 4 * params.size();
  write_header(
      out, {static_cast<std::uint32_t>(length), PTP_USB_CONTAINER_COMMAND, opcode, transaction_id});
  std::size_t at = kHeaderSize;
  for (std::uint32_t p : params) {
    store_u32(out + at, p);
    at += 4;
  }
  return length;
}

Bytes frame_data(std::uint16_t opcode, std::uint32_t transaction_id, ByteView payload) {
  Bytes container(kHeaderSize + payload.size());
  write_header(container.data(), {static_cast<std::uint32_t>(container.size()),
                                  PTP_USB_CONTAINER_DATA, opcode, transaction_id});
  std::copy(payload.begin(), payload.end(), container.begin() + kHeaderSize);
  return container;
}

Params parse_params(ByteView bytes) {
  Params out;
  auto header = parse_header(bytes);
  // A declared length below 12 would make the unsigned subtraction below wrap round; parse_header
  // has already ensured 12 received bytes.
  if (!header || header->length < kHeaderSize) return out;
  const std::size_t held = std::min<std::size_t>(header->length, bytes.size());
  // With 24 declared but 18 received, (18 - 12) / 4 gives one whole parameter, and the two odd
  // bytes are dropped.
  const std::size_t n = std::min((held - kHeaderSize) / 4, kMaxParams);
  for (std::size_t i = 0; i < n; ++i) out.push_back(get_u32(bytes, kHeaderSize + 4 * i));
  return out;
}

}  // namespace tavro::ptp
