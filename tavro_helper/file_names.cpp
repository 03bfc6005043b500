#include "file_names.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <stdexcept>

#include "tavro_helper.hpp"

namespace tavro::helper {
namespace {

[[noreturn]] void refuse(std::string_view why) {
  throw std::invalid_argument(std::string(why));
}

// A code point that no file name holds: C0, DEL, C1.
bool is_control(std::uint32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// The code point of the valid character of `n` bytes at the start of `text`.
std::uint32_t code_point(std::string_view text, std::size_t n) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (n == 1) return b(0);
  std::uint32_t c = b(0) & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) c = c << 6 | (b(i) & 0x3F);
  return c;
}

}  // namespace

std::string safe_relative_name(std::string_view name, std::uint32_t handle) {
  std::string out;
  std::size_t from = 0;
  while (true) {
    const std::size_t slash = name.find('/', from);
    if (!out.empty()) out += '/';
    out += safe_filename(name.substr(from, slash - from), handle);
    if (slash == std::string_view::npos) return out;
    from = slash + 1;
  }
}

std::string with_extension(std::string name, std::string_view ext) {
  if (ext.empty()) return name;
  const auto lower = [](unsigned char c) { return static_cast<char>(std::tolower(c)); };
  const std::string want = "." + std::string(ext);
  if (name.size() > want.size() &&
      std::equal(want.begin(), want.end(), name.end() - static_cast<std::ptrdiff_t>(want.size()),
                 [&](char a, char b) { return lower(a) == lower(b); })) {
    return name;
  }
  return name + want;
}

std::size_t utf8_char_length(std::string_view text) {
  if (text.empty()) return 0;
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t n = 0;
  std::uint32_t least = 0;  // the smallest code point of that length: no overlong form
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) n = 2, least = 0x80;
  if (lead >= 0xE0 && lead <= 0xEF) n = 3, least = 0x800;
  if (lead >= 0xF0 && lead <= 0xF4) n = 4, least = 0x10000;
  if (n == 0 || text.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 0;
  }
  const std::uint32_t c = code_point(text, n);
  if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return n;
}

std::string name_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t n = utf8_char_length(text);
    if (n == 0 || is_control(code_point(text, n)) || text[0] == '/' || text[0] == '\\') {
      out += '_';
      text.remove_prefix(1);
      continue;
    }
    out.append(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

std::string safe_name_part(std::string_view text) {
  if (text.empty()) return "unknown";
  std::string out(text);
  for (char& c : out) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.';
    if (!keep) c = '_';
  }
  return out;
}

NameTemplate::NameTemplate() : text_("{name}.{ext}") {
  pieces_ = {{Kind::name, {}, 0}, {Kind::text, ".", 0}, {Kind::ext, {}, 0}};
}

// The folders a template names below the folder it saves into: never
// above it, never a hidden one, none empty.
void check_folders(std::string_view text) {
  if (!text.empty() && text.front() == '/') {
    refuse("a name cannot begin with '/': its folders stay inside dir");
  }
  std::size_t from = 0;
  while (true) {
    const std::size_t slash = text.find('/', from);
    const std::string_view part = text.substr(from, slash - from);
    if (part == "." || part == "..") refuse("a name cannot step out of dir with . or ..");
    if (!part.empty() && part.front() == '.') refuse("a file name cannot begin with a dot");
    if (slash == std::string_view::npos) return;
    if (part.empty()) refuse("a folder name cannot be empty");
    if (slash + 1 == text.size()) refuse("a name cannot end with '/'");
    from = slash + 1;
  }
}

NameTemplate NameTemplate::parse(std::string_view text) {
  check_folders(text);
  NameTemplate t;
  t.text_ = std::string(text);
  t.pieces_.clear();
  t.default_ = text == "{name}.{ext}";
  bool can_be_empty = true;  // every piece so far may expand to nothing
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '}') refuse("a '}' without its '{'");
    if (c != '{') {
      if (c == '\\') refuse("a file name cannot hold a '\\'");
      const std::size_t n = utf8_char_length(text.substr(i));
      if (n == 0) refuse("a file name must be valid UTF-8");
      if (is_control(code_point(text.substr(i), n)))
        refuse("a file name cannot hold a control character");
      if (t.pieces_.empty() && c == '.') refuse("a file name cannot begin with a dot");
      if (t.pieces_.empty() || t.pieces_.back().kind != Kind::text) t.pieces_.push_back({});
      t.pieces_.back().text += text.substr(i, n);
      can_be_empty = false;
      i += n;
      continue;
    }
    const std::size_t close = text.find('}', i);
    if (close == std::string_view::npos) refuse("a '{' without its '}'");
    const std::string_view field = text.substr(i + 1, close - i - 1);
    Piece p;
    if (field == "name") {
      p.kind = Kind::name;
    } else if (field == "ext") {
      p.kind = Kind::ext;
    } else if (field == "serial") {
      p.kind = Kind::serial;
    } else if (field == "model") {
      p.kind = Kind::model;
    } else if (field == "date" || field == "time") {
      p.kind = field == "date" ? Kind::date : Kind::time;
      t.uses_clock_ = true;
    } else if (field == "n" || field.substr(0, 2) == "n:") {
      p.kind = Kind::n;
      t.uses_count_ = true;
      if (field != "n") {
        const std::string_view w = field.substr(2);
        if (w.empty() || w.size() > 2 ||
            w.find_first_not_of("0123456789") != std::string_view::npos)
          refuse(fmt::format("{{n:W}} takes a width of 1 to 20 digits, not \"{}\"", w));
        p.width = std::stoi(std::string(w));
        if (p.width < 1 || p.width > 20)
          refuse(fmt::format("{{n:W}} takes a width of 1 to 20 digits, not \"{}\"", w));
      }
    } else {
      refuse(fmt::format("unknown field {{{}}}", field));
    }
    if (p.kind != Kind::ext) can_be_empty = false;
    t.pieces_.push_back(std::move(p));
    i = close + 1;
  }
  if (can_be_empty) refuse("the name would be empty");
  return t;
}

std::string NameTemplate::expand(const NameFields& f) const {
  std::string out;
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    const Piece& p = pieces_[i];
    switch (p.kind) {
      case Kind::text: {
        std::string_view s = p.text;
        const bool ext_follows = i + 1 < pieces_.size() && pieces_[i + 1].kind == Kind::ext;
        if (ext_follows && f.ext.empty() && !s.empty() && s.back() == '.') s.remove_suffix(1);
        out += s;
        break;
      }
      case Kind::name:
        out += f.name;
        break;
      case Kind::ext:
        out += f.ext;
        break;
      case Kind::serial:
        out += safe_name_part(f.serial);
        break;
      case Kind::model:
        out += safe_name_part(f.model);
        break;
      case Kind::n:
        out += p.width > 0 ? fmt::format("{:0{}}", f.n, p.width) : std::to_string(f.n);
        break;
      case Kind::date:
        out += f.date;
        break;
      case Kind::time:
        out += f.time;
        break;
    }
  }
  return out;
}

std::int64_t NameTemplate::highest_number(const std::string& dir) const {
  if (!uses_count_) return 0;
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  std::string pattern = "^";
  for (const Piece& p : pieces_) {
    switch (p.kind) {
      case Kind::text:
        pattern += std::regex_replace(p.text, special, "\\$&");
        break;
      case Kind::n:
        pattern += "([0-9]+)";
        break;
      case Kind::date:
        pattern += "[0-9]{8}";
        break;
      case Kind::time:
        pattern += "[0-9]{6}";
        break;
      case Kind::ext:
        pattern += "[^.]*";
        break;
      default:
        pattern += ".*?";
    }
  }
  pattern += "(?:\\.[^.]*)?$";  // an extension appended
  const std::regex form(pattern);
  // The suffix "-K" (1 to 9999) that a taken name got, before its extension.
  static const std::regex suffix(R"(-[1-9][0-9]{0,3}(\.[^.]*)?$)");
  std::int64_t highest = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir.empty() ? "." : dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (const std::string& form_of : {name, std::regex_replace(name, suffix, "$1")}) {
      std::smatch m;
      if (!std::regex_match(form_of, m, form)) continue;
      for (std::size_t i = 1; i < m.size(); ++i) {
        if (!m[i].matched || m[i].length() > 18) continue;
        highest = std::max<std::int64_t>(highest, std::stoll(m[i].str()));
      }
    }
  }
  return highest;
}

}  // namespace tavro::helper
