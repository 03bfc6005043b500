/*
 * Hands records at or above the threshold to one process-wide sink, both held in a registry that
 * is built on first use.
 */
#include "tavro/log.hpp"

#include <cstdio>
#include <mutex>

namespace tavro::log {
namespace {

void bare_stderr(Level, std::string_view, std::string_view message) {
  std::string line(message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

struct Registry {
  std::mutex mutex;
  Sink sink = bare_stderr;
  std::atomic<int> threshold{static_cast<int>(Level::warning)};
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO";
    case Level::warning:
      return "WARNING";
    case Level::error:
      return "ERROR";
  }
  return "LEVEL";
}

void set_sink(Sink sink, Level threshold) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // An empty sink falls back to standard error, because calling an empty std::function would
  // throw.
  r.sink = sink ? std::move(sink) : Sink(bare_stderr);
  r.threshold.store(static_cast<int>(threshold), std::memory_order_relaxed);
}

void use_bare_stderr() {
  set_sink(bare_stderr, Level::warning);
}

Level threshold() {
  return static_cast<Level>(registry().threshold.load(std::memory_order_relaxed));
}

void emit(Level level, std::string_view logger, std::string_view message) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Tested again under the lock, since set_sink may have raised the threshold after the logger's
  // own test.
  if (static_cast<int>(level) < r.threshold.load(std::memory_order_relaxed)) return;
  // The sink runs with the mutex held, so records reach it one at a time; it must not emit records
  // or call set_sink itself, which would lock the same mutex again.
  r.sink(level, logger, message);
}

}  // namespace tavro::log
