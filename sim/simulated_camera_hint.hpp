// The simulated cameras' option takes its description file after "=": in
// "--simulated-camera FILE" the file is a word of its own, which the command
// line then refuses as not expected. The programs add this hint to that
// refusal.
#pragma once

#include <string>
#include <string_view>

namespace tavro::sim {

// "did you mean --simulated-camera=WORD?" when `refusal` (the command line's
// error) refuses WORD as not expected and WORD follows a bare
// --simulated-camera in the arguments; otherwise empty.
inline std::string simulated_camera_hint(int argc, const char* const* argv,
                                         std::string_view refusal) {
  if (refusal.find("not expected") == std::string_view::npos) return "";
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string_view word = argv[i + 1];
    if (std::string_view(argv[i]) != "--simulated-camera" || word.empty() || word[0] == '-') {
      continue;
    }
    const std::size_t at = refusal.find(word);
    const bool whole = at != std::string_view::npos &&
                       (at + word.size() == refusal.size() || refusal[at + word.size()] == ' ') &&
                       at > 0 && refusal[at - 1] == ' ';
    if (whole) return "did you mean --simulated-camera=" + std::string(word) + "?";
  }
  return "";
}

}  // namespace tavro::sim
