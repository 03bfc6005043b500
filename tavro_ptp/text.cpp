/*
 * Turns doubles into text and text into numbers, and converts UTF-16LE to UTF-8. Formatting takes
 * digits from {fmt} and lays them out itself, so the choice between plain and exponent notation is
 * made here. The two parsers trim whitespace and check every character before giving a value, and
 * report malformed text as an empty optional, while numbers too large become infinity or the
 * nearest 64-bit limit. The functions share no state, and the text output does not depend on the
 * locale.
 */
#include "tavro/text.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace tavro {

void append_double(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-Infinity" : "Infinity";
    return;
  }
  // Shortest round-trip digits: {fmt} writes them as [-]ddd[.ddd][e[+-]XX]
  // (Apple's floating-point to_chars needs macOS 13.3); take the digits and
  // the decimal exponent of the first one, then lay them out below.
  char buf[64];
  const auto end = fmt::format_to_n(buf, sizeof buf, "{}", value).out;
  std::string_view s(buf, static_cast<std::size_t>(end - buf));
  bool negative = false;
  if (!s.empty() && s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  const auto epos = s.find('e');
  const std::string_view mant = s.substr(0, epos);
  // The view has no terminator, so atoi needs a copy; it accepts the sign in "+20".
  int exp = epos == std::string_view::npos ? 0 : std::atoi(std::string(s.substr(epos + 1)).c_str());
  const auto dot = mant.find('.');
  // The exponent now belongs to the first digit: "123.45" has its point at index 3, giving 2, and
  // "1.5e-07" gives -7 + 1 - 1 = -7.
  exp += static_cast<int>(dot == std::string_view::npos ? mant.size() : dot) - 1;
  char digits[sizeof buf];
  std::size_t nd = 0;
  for (char c : mant) {
    if (c != '.') digits[nd++] = c;
  }
  // Leading zeros (0.001 reads "0.001") move the exponent; trailing zeros of
  // a whole number (1e+20 read as "100000000000000000000") are no digits.
  std::size_t lead = 0;
  while (lead + 1 < nd && digits[lead] == '0') ++lead;
  // For "0.001" the digits are 0001 and the exponent 0; dropping three zeros gives digit 1 and
  // exponent -3. One digit is always kept, so zero still prints as "0.0".
  exp -= static_cast<int>(lead);
  std::memmove(digits, digits + lead, nd - lead);
  nd -= lead;
  while (nd > 1 && digits[nd - 1] == '0') --nd;
  if (negative) out += '-';
  // Plain notation covers 0.0001 up to but not including 1e16; 0.00001 becomes "1e-05" and 1e16
  // becomes "1e+16".
  if (value == 0.0 || (exp >= -4 && exp < 16)) {
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits, nd);
    } else {
      std::size_t int_len = static_cast<std::size_t>(exp) + 1;
      // No fractional digits remain: 1500 is held as 15 with int_len 4, so two zeros are put back
      // and ".0" marks it as a floating-point value.
      if (nd <= int_len) {
        out.append(digits, nd);
        out.append(int_len - nd, '0');
        out += ".0";
      } else {
        out.append(digits, int_len);
        out += '.';
        out.append(digits + int_len, nd - int_len);
      }
    }
    return;
  }
  out += digits[0];
  if (nd > 1) {
    out += '.';
    out.append(digits + 1, nd - 1);
  }
  out += 'e';
  out += exp < 0 ? '-' : '+';
  int a = exp < 0 ? -exp : exp;
  // The exponent has at least two digits, as in "1.5e-07".
  if (a < 10) out += '0';
  out += std::to_string(a);
}

std::string format_double(double value) {
  std::string out;
  append_double(out, value);
  return out;
}

// Rounds through decimal text, since scaling by a power of ten would add its own error. 2.5 to 0
// places gives 2, and 2.675 to 2 places gives 2.67 because the stored binary value lies just below
// the tie.
double round_half_even(double value, int places) {
  if (!std::isfinite(value)) return value;
  // Fixed notation with a precision is exact in {fmt} (as printf in the C
  // locale): it rounds the binary value's full decimal expansion, exact ties
  // to even.
  char buf[400];
  // One byte is held back for the terminator strtod needs. The size in the result is the
  // untruncated length, which is how the next check detects a cut-off number.
  const auto res = fmt::format_to_n(buf, sizeof buf - 1, "{:.{}f}", value, places);
  if (res.size > sizeof buf - 1) return value;  // beyond any rounding that matters here
  *res.out = '\0';
  return std::strtod(buf, nullptr);
}

// Each continuation byte carries six bits, so 0x20AC becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// `units` counts 16-bit units, so `bytes` must hold twice as many bytes. An unpaired surrogate
// rejects the whole string; zero units give an empty string, not nullopt.
std::optional<std::string> decode_utf16le(const std::uint8_t* bytes, std::size_t units) {
  std::string out;
  out.reserve(units);
  for (std::size_t i = 0; i < units; ++i) {
    std::uint32_t cp = bytes[2 * i] | (bytes[2 * i + 1] << 8);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= units) return std::nullopt;
      std::uint32_t lo = bytes[2 * i + 2] | (bytes[2 * i + 3] << 8);
      if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
      // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return std::nullopt;
    }
    append_utf8(out, cp);
  }
  return out;
}

namespace {
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view t) {
  while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
  return t;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

// The syntax is checked by hand because strtod alone would also take hex or stop quietly at
// trailing text. "5." and ".5" pass; "." and "1e" do not.
std::optional<double> parse_double_text(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  std::string_view body = t;
  bool neg = false;
  if (body.front() == '+' || body.front() == '-') {
    neg = body.front() == '-';
    body.remove_prefix(1);
  }
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Digits, optional fraction, optional exponent; at least one digit before the exponent.
  std::size_t i = 0, n = body.size(), mant_digits = 0;
  while (i < n && body[i] >= '0' && body[i] <= '9') ++i, ++mant_digits;
  if (i < n && body[i] == '.') {
    ++i;
    while (i < n && body[i] >= '0' && body[i] <= '9') ++i, ++mant_digits;
  }
  if (mant_digits == 0) return std::nullopt;
  if (i < n && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < n && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  // The copy supplies the terminator and is made from `t`, which still has the sign.
  std::string copy(t);
  errno = 0;
  // strtod gives +-HUGE_VAL on overflow and a correctly rounded value otherwise;
  // the C locale is never changed by this program, so '.' is the point.
  return std::strtod(copy.c_str(), nullptr);
}

// Values out of range clamp to the int64 limits instead of failing.
std::optional<std::int64_t> parse_int_text(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  bool neg = false;
  if (t.front() == '+' || t.front() == '-') {
    neg = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  std::uint64_t acc = 0;
  bool saturated = false;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    // Once saturated, the loop still runs so that a later non-digit rejects the text.
    if (!saturated) {
      // Up to this bound, acc * 10 + 9 cannot wrap around.
      if (acc > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
        saturated = true;
      } else {
        acc = acc * 10 + static_cast<std::uint64_t>(c - '0');
      }
    }
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (neg) {
    // The negative side reaches one further, to 2^63, a magnitude int64 cannot hold before
    // negation, so it is returned as the minimum directly.
    if (saturated || acc > kMax + 1) return std::numeric_limits<std::int64_t>::min();
    return acc == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                           : -static_cast<std::int64_t>(acc);
  }
  if (saturated || acc > kMax) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(acc);
}

}  // namespace tavro
