#include "replies.hpp"

#include <charconv>
#include <cstdlib>
#include <regex>
#include <sstream>

namespace tavro::e2e {

std::string mask_timing(std::string_view line) {
  static const std::regex latency(R"re("latency_ms": -?[0-9]+(\.[0-9]+)?(e[+-][0-9]+)?)re");
  static const std::regex age(R"re("confirm_age_s": -?[0-9]+(\.[0-9]+)?(e[+-][0-9]+)?)re");
  std::string out(line);
  // A whole number where a double belongs must not be masked.
  const auto masked = [](const std::string& text, const std::regex& re, const char* key,
                         const char* placeholder) {
    std::string result;
    auto begin = std::sregex_iterator(text.begin(), text.end(), re);
    std::size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
      const std::smatch& m = *it;
      const bool is_double = m[1].matched || m[2].matched;
      result.append(text, last, static_cast<std::size_t>(m.position(0)) - last);
      result += is_double ? std::string("\"") + key + "\": " + placeholder : m.str(0);
      last = static_cast<std::size_t>(m.position(0) + m.length(0));
    }
    result.append(text, last);
    return result;
  };
  out = masked(out, latency, "latency_ms", "<ms>");
  out = masked(out, age, "confirm_age_s", "<s>");
  return out;
}

long long number_member(std::string_view line, std::string_view key) {
  const std::string needle = "\"" + std::string(key) + "\": ";
  const std::size_t at = line.find(needle);
  if (at == std::string_view::npos) return -1;
  const char* begin = line.data() + at + needle.size();
  long long v = -1;
  const auto [end, ec] = std::from_chars(begin, line.data() + line.size(), v);
  if (ec != std::errc{}) return -1;
  return v;
}

std::optional<std::vector<CommandTimes>> command_times(std::string_view reply) {
  std::istringstream words{std::string(reply)};
  std::string word;
  if (!(words >> word) || word != "ok") return std::nullopt;
  std::vector<CommandTimes> out;
  while (words >> word) {
    const std::size_t colon = word.find(':');
    if (colon == std::string::npos) return std::nullopt;
    CommandTimes t;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + colon, t.count);
    if (ec != std::errc{} || end != word.data() + colon) return std::nullopt;
    const std::string when = word.substr(colon + 1);
    if (when != "-") {
      char* stop = nullptr;
      t.seconds = std::strtod(when.c_str(), &stop);
      if (stop == when.c_str() || *stop != '\0') return std::nullopt;
    }
    out.push_back(t);
  }
  return out;
}

}  // namespace tavro::e2e
