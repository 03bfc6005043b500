// Values as callers pass them: whole-number and text conversions shared by the
// driver, the service and the tools; and the real pause.
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "tavro/log.hpp"
#include "tavro/tavro_ptp.hpp"
#include "tavro/text.hpp"

namespace tavro {

std::int64_t truncate_double(double d) {
  if (std::isnan(d)) throw std::invalid_argument("cannot convert float NaN to integer");
  if (std::isinf(d)) throw std::overflow_error("cannot convert float infinity to integer");
  const double t = std::trunc(d);
  if (t >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (t <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(t);
}

std::int64_t to_whole(const Value& v) {
  if (auto i = std::get_if<std::int64_t>(&v)) return *i;
  if (auto d = std::get_if<double>(&v)) return truncate_double(*d);
  const auto& s = std::get<std::string>(v);
  if (auto parsed = parse_int_text(s)) return *parsed;
  throw std::invalid_argument(fmt::format("invalid literal for int() with base 10: '{}'", s));
}

bool is_auto_text(std::string_view s) {
  static constexpr std::string_view kAuto = "auto";
  if (s.size() != kAuto.size()) return false;
  for (std::size_t i = 0; i < kAuto.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kAuto[i]) return false;
  }
  return true;
}

std::string render(const Value& v) {
  if (auto i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (auto d = std::get_if<double>(&v)) return format_double(*d);
  return std::get<std::string>(v);
}

void real_sleep(double seconds) {
  if (!(seconds > 0) || !std::isfinite(seconds)) return;
  // In slices of at most a day: a clock duration holds whole nanoseconds in
  // 64 bits, which a very long pause would overflow.
  constexpr double kSlice = 86400.0;
  while (seconds > 0) {
    double now = std::min(seconds, kSlice);
    std::this_thread::sleep_for(std::chrono::duration<double>(now));
    seconds -= now;
  }
}

}  // namespace tavro
