// File names the host chooses: a template of text and fields in braces,
// expanded for each saved file ("{serial}_{name}.{ext}",
// "{date}-{n:4}-{serial}.{ext}").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::helper {

// What one file's name may be made of.
struct NameFields {
  std::string name;    // the camera's file stem, already a safe name
  std::string ext;     // the camera's extension without its dot; may be empty
  std::string serial;  // the camera's serial number, as the camera gives it
  std::string model;   // the camera's model, as the camera gives it
  std::int64_t n = 0;  // the running count of saved shots
  std::string date;    // YYYYMMDD
  std::string time;    // HHMMSS
};

class NameTemplate {
 public:
  // "{name}.{ext}": the camera's own name.
  NameTemplate();

  // A '/' names a folder below the one the files go to ("{date}/{name}.{ext}"),
  // made as needed. Throws std::invalid_argument with the reason for an
  // unknown field, an unclosed brace, a '\\' or a control character (C0,
  // DEL, C1), text that is not valid UTF-8, a leading dot (of any folder too),
  // a leading '/', a folder "." or ".." or empty, or a template that can
  // expand to nothing.
  static NameTemplate parse(std::string_view text);

  bool is_default() const { return default_; }
  bool uses_count() const { return uses_count_; }
  bool uses_clock() const { return uses_clock_; }
  const std::string& text() const { return text_; }

  // The expanded name. The serial and model are made safe (anything but
  // letters, digits, '-', '_' and '.' becomes '_'; a missing one reads
  // "unknown"). A '.' just before an {ext} that is empty is left out, so
  // that a file without extension gets no trailing dot.
  std::string expand(const NameFields& fields) const;

  // The highest {n} that the names in `dir` made by this template hold (a
  // suffix "-K" before the extension, and an extension appended, allowed);
  // 0 when none does, the folder cannot be read, or the template has no {n}.
  std::int64_t highest_number(const std::string& dir) const;

 private:
  enum class Kind { text, name, ext, serial, model, n, date, time };
  struct Piece {
    Kind kind = Kind::text;
    std::string text;  // for Kind::text
    int width = 0;     // for Kind::n: the zero-padded width, 0 for none
  };
  std::string text_;
  std::vector<Piece> pieces_;
  bool default_ = true;
  bool uses_count_ = false;
  bool uses_clock_ = false;
};

// A name a template expanded to, made safe component by component (each as
// safe_filename makes a camera's name), so that it stays below its folder:
// no component is empty, ".", ".." or hidden.
std::string safe_relative_name(std::string_view name, std::uint32_t handle);

// `name` ending in the camera's extension: ".EXT" appended unless the name
// already ends in it (in any case: "shot.jpg" for a JPG stays); unchanged
// when `ext` is empty.
std::string with_extension(std::string name, std::string_view ext);

// The length of the valid UTF-8 character at the start of `text` (shortest
// form, no surrogate, at most U+10FFFF), or 0 when the bytes there are not
// one.
std::size_t utf8_char_length(std::string_view text);

// `text` as a file name may hold it: valid UTF-8 without control characters.
// Each byte of an invalid sequence (a lone surrogate, an overlong form, a
// stray continuation byte) becomes '_', and so does each control character:
// C0, DEL and C1 (U+0080 to U+009F), along with '/' and '\'.
std::string name_text(std::string_view text);

// A text made safe as a part of a file name: anything but ASCII letters,
// digits, '-', '_' and '.' becomes '_'; an empty text reads "unknown".
std::string safe_name_part(std::string_view text);

}  // namespace tavro::helper
