// The simulated cameras' option takes its description file after "=": in
// "--simulated-camera FILE" the file is a word of its own, which the command
// line then refuses as not expected. The programs add this hint to that
// refusal.
#pragma once

#include <string>
#include <string_view>

namespace tavro::sim {

// Whether `text` holds `word` as a word of its own (between spaces or at
// its end).
inline bool holds_word(std::string_view text, std::string_view word) {
  for (std::size_t at = text.find(word); at != std::string_view::npos;
       at = text.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    if (at > 0 && text[at - 1] == ' ' && (end == text.size() || text[end] == ' ')) return true;
  }
  return false;
}

// "did you mean --simulated-camera=WORD?" when `refusal` (the command line's
// error) refuses WORD as not expected and WORD follows a bare
// --simulated-camera in the arguments; otherwise empty.
inline std::string simulated_camera_hint(int argc, const char* const* argv,
                                         std::string_view refusal) {
  if (refusal.find("not expected") == std::string_view::npos) return "";
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string_view word = argv[i + 1];
    if (std::string_view(argv[i]) == "--simulated-camera" && !word.empty() && word[0] != '-' &&
        holds_word(refusal, word)) {
      return "did you mean --simulated-camera=" + std::string(word) + "?";
    }
  }
  return "";
}

}  // namespace tavro::sim
