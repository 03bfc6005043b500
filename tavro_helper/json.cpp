// The JSON reader and the reply writer.
//
// The reader is a recursive descent over the bytes of one request line. Its
// depth is bounded (kMaxDepth), so a line of nothing but '[' is a fault and
// never a stack overflow, neither here nor when the partial value is
// destroyed. Strings are read as UTF-8; each byte that is no part of a
// well-formed sequence reads as U+FFFD, so that two member names the host
// cannot tell apart in a reply are one name here too. A \u escape of an
// unpaired surrogate is stored as the three-byte form of that code point, so
// that it goes out again as the same escape.
//
// The writer emits ASCII only. It decodes strings as UTF-8 (surrogate code
// points in their three-byte form included); every byte that does not start
// a well-formed sequence is written as \ufffd, the replacement character.
#include "tavro/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "tavro/contract.hpp"
#include "tavro/text.hpp"

namespace tavro::json {

std::optional<std::int64_t> Integer::to_int64() const {
  std::int64_t v = 0;
  const char* first = digits.data();
  const char* last = first + digits.size();
  auto [ptr, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return v;
}

double Integer::to_double() const {
  // strtod rounds correctly and gives HUGE_VAL with the sign beyond the range.
  return std::strtod(digits.c_str(), nullptr);
}

const Value* Value::find(std::string_view name) const {
  if (!is_object()) return nullptr;
  for (const auto& [key, value] : as_object()) {
    if (key == name) return &value;
  }
  return nullptr;
}

namespace {

namespace json_fault = contract::json_fault;

constexpr int kMaxDepth = 1000;

// U+FFFD in UTF-8: what a byte that is no part of well-formed UTF-8 reads as.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Objects up to this size resolve repeated members by a linear scan; larger
// ones (only a hostile line has them) through a hash map, so that a line with
// a million members is not quadratic.
constexpr std::size_t kLinearDedupLimit = 16;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A member written twice keeps its first place and takes its last value.
void drop_repeated_members(Object& members) {
  const std::size_t n = members.size();
  if (n < 2) return;
  std::size_t kept = 0;
  if (n <= kLinearDedupLimit) {
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t j = 0;
      while (j < kept && members[j].first != members[i].first) ++j;
      if (j < kept) {
        members[j].second = std::move(members[i].second);
      } else {
        if (j != i) members[j] = std::move(members[i]);
        ++kept;
      }
    }
  } else {
    // Views point at keys already moved to their final place [0, kept),
    // which no later step moves again.
    std::unordered_map<std::string_view, std::size_t> seen;
    seen.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto it = seen.find(members[i].first);
      if (it != seen.end()) {
        members[it->second].second = std::move(members[i].second);
      } else {
        if (kept != i) members[kept] = std::move(members[i]);
        seen.emplace(members[kept].first, kept);
        ++kept;
      }
    }
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
}

// The code point of the UTF-8 sequence at s[i], its length in `len`; 0 in
// `len` when the bytes there form no well-formed sequence. Surrogate code
// points in their three-byte form count as well-formed only when
// `allow_surrogates` is set (see the file comment).
std::uint32_t decode_utf8(std::string_view s, std::size_t i, std::size_t& len,
                          bool allow_surrogates) {
  len = 0;
  unsigned char b0 = static_cast<unsigned char>(s[i]);
  std::size_t need;
  std::uint32_t cp, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + need >= s.size()) return 0;
  for (std::size_t k = 1; k <= need; ++k) {
    unsigned char b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF) return 0;
  if (!allow_surrogates && cp >= 0xD800 && cp <= 0xDFFF) return 0;
  len = need + 1;
  return cp;
}

class Parser {
 public:
  Parser(std::string_view text, std::string* error) : s_(text), error_(error) {}

  std::optional<Value> run() {
    skip_ws();
    Value v;
    if (!parse_value(v, 0)) return std::nullopt;
    skip_ws();
    if (pos_ != s_.size()) return fail(json_fault::kExtraData, pos_);
    return v;
  }

  // As run(), into `out`; an object's members go into `reuse` (emptied
  // first) when given, which `out` then holds.
  bool run_into(Value& out, Object* reuse) {
    skip_ws();
    bool ok;
    if (reuse != nullptr && pos_ < s_.size() && s_[pos_] == '{') {
      reuse->clear();
      ok = parse_members(*reuse, 1);
    } else {
      Value v;
      ok = parse_value(v, 0);
      if (ok) out = std::move(v);
    }
    skip_ws();
    if (ok && pos_ != s_.size()) {
      fail(json_fault::kExtraData, pos_);
      ok = false;
    }
    if (!ok) out = Value();
    return ok;
  }

 private:
  std::nullopt_t fail(const char* what, std::size_t at) {
    if (error_) {
      // Lines and columns count characters, as a reader of the line sees them.
      std::size_t line = 1, column = 1, chars = 0;
      for (std::size_t i = 0; i < at && i < s_.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s_[i]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte
        ++chars;
        if (c == '\n') {
          ++line;
          column = 1;
        } else {
          ++column;
        }
      }
      *error_ = what;
      *error_ += ": line ";
      *error_ += std::to_string(line);
      *error_ += " column ";
      *error_ += std::to_string(column);
      *error_ += " (char ";
      *error_ += std::to_string(chars);
      *error_ += ')';
    }
    return std::nullopt;
  }

  void skip_ws() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  static bool set(Value& out, Value v) {
    out = std::move(v);
    return true;
  }

  bool parse_value(Value& out, int depth) {
    if (pos_ >= s_.size()) {
      fail(json_fault::kExpectingValue, pos_);
      return false;
    }
    switch (s_[pos_]) {
      case '{':
        return parse_object(out, depth + 1);
      case '[':
        return parse_array(out, depth + 1);
      case '"': {
        std::string str;
        if (!parse_string(str)) return false;
        out = Value(std::move(str));
        return true;
      }
      case 't':
        if (literal("true")) return set(out, Value(true));
        break;
      case 'f':
        if (literal("false")) return set(out, Value(false));
        break;
      case 'n':
        if (literal("null")) return set(out, Value());
        break;
      case 'N':
        if (literal("NaN")) return set(out, Value(std::numeric_limits<double>::quiet_NaN()));
        break;
      case 'I':
        if (literal("Infinity")) return set(out, Value(std::numeric_limits<double>::infinity()));
        break;
      case '-':
        if (literal("-Infinity")) return set(out, Value(-std::numeric_limits<double>::infinity()));
        return parse_number(out);
      default:
        if (is_digit(s_[pos_])) return parse_number(out);
        break;
    }
    fail(json_fault::kExpectingValue, pos_);
    return false;
  }

  bool parse_number(Value& out) {
    const std::size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size() || !is_digit(s_[pos_])) {
      fail(json_fault::kExpectingValue, start);
      return false;
    }
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
    }
    bool whole = true;
    // A fraction or exponent without digits ends the number before it, and
    // what follows is then a fault of the enclosing value.
    if (pos_ + 1 < s_.size() && s_[pos_] == '.' && is_digit(s_[pos_ + 1])) {
      whole = false;
      pos_ += 2;
      while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      std::size_t p = pos_ + 1;
      if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) ++p;
      if (p < s_.size() && is_digit(s_[p])) {
        whole = false;
        while (p < s_.size() && is_digit(s_[p])) ++p;
        pos_ = p;
      }
    }
    std::string_view text = s_.substr(start, pos_ - start);
    if (whole) {
      if (text == "-0") text = "0";  // zero has no sign as a whole number
      out = Value(Integer{std::string(text)});
      return true;
    }
    // strtod needs a terminated copy: the text may run on into other digits.
    // It reads '.' as the point because the C locale is never changed; beyond
    // the double range it returns an infinity of the sign, which is wanted.
    char small[64];
    std::string large;
    const char* z;
    if (text.size() < sizeof small) {
      std::memcpy(small, text.data(), text.size());
      small[text.size()] = '\0';
      z = small;
    } else {
      large.assign(text);
      z = large.c_str();
    }
    out = Value(std::strtod(z, nullptr));
    return true;
  }

  // Reads four hex digits after "\u" at pos_; -1 when they are not there.
  int read_hex4(std::size_t at) {
    if (at + 4 > s_.size()) return -1;
    int v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      int d = hex_digit(s_[at + i]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  bool parse_string(std::string& out) {
    const std::size_t start = pos_;
    ++pos_;  // the opening quote
    while (true) {
      std::size_t run = pos_;
      while (run < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out.append(s_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= s_.size()) {
        fail(json_fault::kUnterminatedString, start);
        return false;
      }
      if (static_cast<unsigned char>(s_[pos_]) >= 0x80) {
        append_multibyte(out);
        continue;
      }
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c != '\\') {
        fail(json_fault::kControlCharacter, pos_);
        return false;
      }
      if (pos_ + 1 >= s_.size()) {
        fail(json_fault::kUnterminatedString, start);
        return false;
      }
      if (!parse_escape(out)) return false;
    }
  }

  // A character of two or more bytes, kept as it came; a byte that begins
  // none becomes U+FFFD.
  void append_multibyte(std::string& out) {
    std::size_t len;
    decode_utf8(s_, pos_, len, false);
    if (len == 0) {
      out += kReplacement;
      ++pos_;
    } else {
      out.append(s_.data() + pos_, len);
      pos_ += len;
    }
  }

  // The escape at pos_ (a backslash with at least one character after it).
  bool parse_escape(std::string& out) {
    char e = s_[pos_ + 1];
    char plain = 0;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        plain = e;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        return parse_unicode_escape(out);
      default:
        fail(json_fault::kBadEscape, pos_);
        return false;
    }
    out += plain;
    pos_ += 2;
    return true;
  }

  // \uXXXX, and a low surrogate's \uXXXX after a high one: the pair is one
  // character; a lone surrogate is appended as the code point it names.
  bool parse_unicode_escape(std::string& out) {
    int unit = read_hex4(pos_ + 2);
    if (unit < 0) {
      fail(json_fault::kBadUnicodeEscape, pos_ + 1);
      return false;
    }
    std::uint32_t cp = static_cast<std::uint32_t>(unit);
    pos_ += 6;
    if (cp >= 0xD800 && cp <= 0xDBFF && pos_ + 1 < s_.size() && s_[pos_] == '\\' &&
        s_[pos_ + 1] == 'u') {
      int low = read_hex4(pos_ + 2);
      if (low < 0) {
        fail(json_fault::kBadUnicodeEscape, pos_ + 1);
        return false;
      }
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
        pos_ += 6;
      }
    }
    append_utf8(out, cp);
    return true;
  }

  bool parse_array(Value& out, int depth) {
    if (depth > kMaxDepth) {
      fail("Nesting too deep", pos_);
      return false;
    }
    ++pos_;  // '['
    Array items;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      out = Value(std::move(items));
      return true;
    }
    while (true) {
      skip_ws();
      items.emplace_back();
      if (!parse_value(items.back(), depth)) return false;
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        out = Value(std::move(items));
        return true;
      }
      fail(json_fault::kExpectingComma, pos_);
      return false;
    }
  }

  bool parse_object(Value& out, int depth) {
    Object members;
    members.reserve(8);  // a request's members fit without regrowth
    if (!parse_members(members, depth)) return false;
    out = Value(std::move(members));
    return true;
  }

  // The object at pos_ into `members` (empty on entry).
  bool parse_members(Object& members, int depth) {
    if (depth > kMaxDepth) {
      fail("Nesting too deep", pos_);
      return false;
    }
    ++pos_;  // '{'
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != '"') {
        fail(json_fault::kExpectingName, pos_);
        return false;
      }
      members.emplace_back();
      if (!parse_string(members.back().first)) return false;
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') {
        fail(json_fault::kExpectingColon, pos_);
        return false;
      }
      ++pos_;
      skip_ws();
      if (!parse_value(members.back().second, depth)) return false;
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        drop_repeated_members(members);
        return true;
      }
      fail(json_fault::kExpectingComma, pos_);
      return false;
    }
  }

  std::string_view s_;
  std::string* error_;
  std::size_t pos_ = 0;
};

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit) {
  char e[6] = {'\\',
               'u',
               kHex[(unit >> 12) & 0xF],
               kHex[(unit >> 8) & 0xF],
               kHex[(unit >> 4) & 0xF],
               kHex[unit & 0xF]};
  out.append(e, sizeof e);
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // Runs of printable ASCII go out in one append.
    std::size_t run = i;
    while (run < n) {
      unsigned char c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') break;
      ++run;
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= n) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x80) {  // the other control characters and DEL
      append_u_escape(out, c);
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp = decode_utf8(s, i, len, true);
    if (len == 0) {
      append_u_escape(out, 0xFFFD);
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_u_escape(out, 0xD800 + (cp >> 10));
      append_u_escape(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
    i += len;
  }
  out += '"';
}

std::optional<Value> parse(std::string_view text, std::string* error) {
  return Parser(text, error).run();
}

bool parse_into(std::string_view text, Value& out, std::string* error) {
  Object* reuse = out.is_object() && out.storage_unshared() ? &out.as_object() : nullptr;
  return Parser(text, error).run_into(out, reuse);
}

void write(std::string& out, const Value& value) {
  switch (value.type()) {
    case Value::Type::null:
      out += "null";
      return;
    case Value::Type::boolean:
      out += value.as_bool() ? "true" : "false";
      return;
    case Value::Type::integer:
      out += value.as_integer().digits;
      return;
    case Value::Type::number:
      append_double(out, value.as_double());
      return;
    case Value::Type::string:
      write_string(out, value.as_string());
      return;
    case Value::Type::array: {
      out += '[';
      bool first = true;
      for (const Value& item : value.as_array()) {
        if (!first) out += ", ";
        first = false;
        write(out, item);
      }
      out += ']';
      return;
    }
    case Value::Type::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.as_object()) {
        if (!first) out += ", ";
        first = false;
        write_string(out, key);
        out += ": ";
        write(out, item);
      }
      out += '}';
      return;
    }
  }
}

std::string to_string(const Value& value) {
  std::string out;
  write(out, value);
  return out;
}

}  // namespace tavro::json
