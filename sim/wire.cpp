/*
 * Encodes text and arrays into the camera's little-endian format. UTF-8 is decoded one code point
 * at a time and re-encoded as UTF-16 units, which the PTP string writer then counts, cuts and
 * terminates.
 */
#include "wire.hpp"

namespace tavro::sim::wire {

namespace {

constexpr std::uint32_t kReplacement = 0xFFFD;

// Decodes one code point at `i`, advancing it; malformed input yields U+FFFD
// and consumes one byte.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  // The caller must ensure `i` is less than `s.size()`. Every path advances `i`, so the caller's
  // loop ends.
  const auto b0 = static_cast<unsigned char>(s[i]);
  int extra = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  // A sequence cut off by the end of the text: a final E2 82 becomes two U+FFFD, one for each
  // byte.
  if (s.size() - i <= static_cast<std::size_t>(extra)) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      // Skipping only the lead byte lets the byte that broke the sequence be decoded by itself, so
      // E2 41 keeps its "A".
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below the minimum 0x80), values past Unicode's end
  // and encoded surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

}  // namespace

Bytes utf16le_units(std::string_view text) {
  Bytes out;
  out.reserve(text.size() * 2);
  for (std::size_t i = 0; i < text.size();) {
    const std::uint32_t cp = next_code_point(text, i);
    if (cp >= 0x10000) {
      // For U+1F600, v is 0xF600, giving the pair D83D DE00.
      const std::uint32_t v = cp - 0x10000;
      put_u16(out, static_cast<std::uint16_t>(0xD800 + (v >> 10)));
      put_u16(out, static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      put_u16(out, static_cast<std::uint16_t>(cp));
    }
  }
  return out;
}

void put_ptp_string(Bytes& out, std::string_view text) {
  if (text.empty()) {
    out.push_back(0);
    return;
  }
  Bytes units = utf16le_units(text);
  std::size_t count = units.size() / 2;
  if (count > 254) count = 254;
  // The terminator is counted, so "AB" is written as 03 41 00 42 00 00 00.
  out.push_back(static_cast<std::uint8_t>(count + 1));
  out.insert(out.end(), units.begin(), units.begin() + static_cast<std::ptrdiff_t>(count * 2));
  put_u16(out, 0);
}

// The 32-bit prefix counts elements, not bytes.
void put_u16_array(Bytes& out, const std::vector<std::uint16_t>& items) {
  put_u32(out, static_cast<std::uint32_t>(items.size()));
  for (std::uint16_t v : items) put_u16(out, v);
}

}  // namespace tavro::sim::wire
