// Number and text forms shared by log messages, reply lines and reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro {

// The shortest decimal form that reads back as the same double, with at least
// one digit after the point: 8.0, 5.6, 0.0001, -0.0; exponent form outside
// [1e-4, 1e16): 1e-05, 2.5e-07, 1e+16, 1.2345678901234568e+16. Not-a-number
// and the infinities are written NaN, Infinity and -Infinity.
std::string format_double(double value);

// Appends the same form to `out` without a temporary string.
void append_double(std::string& out, double value);

// Rounds to `places` decimal places, nearest by the exact binary value of
// `value`, an exact tie going to the even digit (0.125 -> 0.12, 0.25 -> 0.2,
// 3.75 -> 3.8; 0.15 lies just below the tie and gives 0.1). The result is the
// double nearest to that decimal.
double round_half_even(double value, int places);

// Appends one code point (below 0x110000) as UTF-8.
void append_utf8(std::string& out, std::uint32_t code_point);

// Decodes UTF-16 little-endian code units strictly: an unpaired surrogate
// yields nullopt. A zero code unit is kept as a character. `bytes` holds
// 2 * units bytes.
std::optional<std::string> decode_utf16le(const std::uint8_t* bytes, std::size_t units);

// Parses decimal text the way a user would write a number: optional
// surrounding white space, an optional sign, digits with an optional fraction
// and exponent, or inf/infinity/nan in any letter case. nullopt when the whole
// text is not such a number. Too large a magnitude reads as an infinity.
std::optional<double> parse_double_text(std::string_view text);

// Parses a decimal whole number with an optional sign and surrounding white
// space ("400", " -3 "). nullopt for anything else ("400.0", "abc", "").
// Values beyond the 64-bit range saturate at its ends.
std::optional<std::int64_t> parse_int_text(std::string_view text);

}  // namespace tavro
