// A tiny logging facade: named loggers, four levels, one sink chosen by the
// program. Messages are formatted with {fmt} only when the sink wants them.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

namespace tavro::log {

enum class Level : int { debug = 10, info = 20, warning = 30, error = 40 };

// "DEBUG", "INFO", "WARNING", "ERROR".
std::string_view level_name(Level level);

// Receives every record at or above the threshold given with it.
using Sink = std::function<void(Level, std::string_view logger, std::string_view message)>;

// Installs the process-wide sink and its threshold. The default sink writes
// warning and error records to standard error as the bare message.
void set_sink(Sink sink, Level threshold);

// The default: warnings and errors as bare lines on standard error.
void use_bare_stderr();

// The current threshold; records below it are neither formatted nor sent.
Level threshold();

void emit(Level level, std::string_view logger, std::string_view message);

class Logger {
 public:
  explicit constexpr Logger(std::string_view name) : name_(name) {}

  std::string_view name() const { return name_; }
  static bool enabled(Level level) {
    return static_cast<int>(level) >= static_cast<int>(threshold());
  }

  template <typename... Args>
  void log(Level level, fmt::format_string<Args...> f, Args&&... args) const {
    if (!enabled(level)) return;
    emit(level, name_, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void debug(fmt::format_string<Args...> f, Args&&... args) const {
    log(Level::debug, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void info(fmt::format_string<Args...> f, Args&&... args) const {
    log(Level::info, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void warning(fmt::format_string<Args...> f, Args&&... args) const {
    log(Level::warning, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void error(fmt::format_string<Args...> f, Args&&... args) const {
    log(Level::error, f, std::forward<Args>(args)...);
  }

 private:
  std::string_view name_;
};

}  // namespace tavro::log

namespace tavro {

// The driver's logger.
inline constexpr log::Logger ptp_log{"tavro_ptp"};

}  // namespace tavro
