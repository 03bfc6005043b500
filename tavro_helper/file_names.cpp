#include "file_names.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace tavro::helper {
namespace {

[[noreturn]] void refuse(std::string_view why) { throw std::invalid_argument(std::string(why)); }

}  // namespace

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

NameTemplate NameTemplate::parse(std::string_view text) {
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
      const auto u = static_cast<unsigned char>(c);
      if (c == '/' || c == '\\') refuse("a file name cannot hold a path separator");
      if (u < 0x20 || u == 0x7F) refuse("a file name cannot hold a control character");
      if (t.pieces_.empty() && c == '.') refuse("a file name cannot begin with a dot");
      if (t.pieces_.empty() || t.pieces_.back().kind != Kind::text) t.pieces_.push_back({});
      t.pieces_.back().text += c;
      can_be_empty = false;
      ++i;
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
        if (w.empty() || w.size() > 2 || w.find_first_not_of("0123456789") != std::string_view::npos)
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

}  // namespace tavro::helper
