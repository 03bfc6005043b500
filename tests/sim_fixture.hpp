// Shared test scaffolding: a capturing log sink, containers built by hand the
// way a camera sends them, and a driver bound to one simulated camera.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "camera.hpp"
#include "sim_backend.hpp"
#include "tavro/log.hpp"
#include "tavro/tavro_ptp.hpp"

namespace tavro::test {

// Collects every record from debug up while alive, each as "LEVEL:logger:message",
// and puts the default sink back when it goes.
class LogCapture {
 public:
  LogCapture() {
    log::set_sink(
        [this](log::Level level, std::string_view logger, std::string_view message) {
          std::lock_guard lock(mutex_);
          records_.push_back(std::string(log::level_name(level)) + ":" + std::string(logger) + ":" +
                             std::string(message));
        },
        log::Level::debug);
  }
  ~LogCapture() { log::use_bare_stderr(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The driver's records as "LEVEL:message", in order.
  std::vector<std::string> lines() const {
    static constexpr std::string_view kPrefix = "tavro_ptp:";
    std::vector<std::string> out;
    std::lock_guard lock(mutex_);
    for (const auto& r : records_) {
      auto colon = r.find(':');
      if (r.compare(colon + 1, kPrefix.size(), kPrefix) == 0) {
        out.push_back(r.substr(0, colon + 1) + r.substr(colon + 1 + kPrefix.size()));
      }
    }
    return out;
  }
  // The same without debug records.
  std::vector<std::string> lines_from_info() const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.rfind("DEBUG:", 0) != 0) out.push_back(std::move(l));
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> records_;
};

inline void append_le(Bytes& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline Bytes le32(std::uint32_t v) {
  Bytes b;
  append_le(b, v, 4);
  return b;
}

// Byte strings joined, for building datasets piece by piece.
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// UTF-16LE code units, with neither count nor terminator.
inline Bytes units(std::u16string_view text) {
  Bytes b;
  for (char16_t u : text) append_le(b, u, 2);
  return b;
}

// A PTP string: the unit count with the terminator, the units, a zero unit.
inline Bytes ptp_string(std::u16string_view text) {
  Bytes b{static_cast<std::uint8_t>(text.size() + 1)};
  for (char16_t u : text) append_le(b, u, 2);
  append_le(b, 0, 2);
  return b;
}

// A container as it travels on the wire; `length` overrides the header's
// length field (for containers that lie about their size).
inline Bytes container(std::uint16_t type, std::uint16_t code, std::uint32_t tid,
                       const Bytes& payload = {}, std::optional<std::uint32_t> length = {}) {
  Bytes b;
  append_le(b, length ? *length : 12 + payload.size(), 4);
  append_le(b, type, 2);
  append_le(b, code, 2);
  append_le(b, tid, 4);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

inline Bytes response(std::uint16_t code, std::uint32_t tid) {
  return container(3, code, tid);
}

inline Bytes data_container(std::uint16_t code, std::uint32_t tid, const Bytes& payload,
                            std::optional<std::uint32_t> length = {}) {
  return container(2, code, tid, payload, length);
}

// Payload bytes that differ from position to position, so that a shifted or
// truncated copy never passes for the original.
inline Bytes pattern(std::size_t n, std::uint32_t start = 1) {
  Bytes b(n);
  std::uint32_t x = start;
  for (auto& byte : b) {
    x = x * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(x >> 24);
  }
  return b;
}

// A driver bound to one simulated camera (bus 1, address 5) with session 1
// open; the camera's record starts empty and pauses are recorded, not taken.
class SimCameraTest : public ::testing::Test {
 public:
  void SetUp() override {
    backend->attach(camera);
    cam.set_sleeper([this](double s) { pauses.push_back(s); });
    cam.connect();
    cam.open_session();
    camera->clear_record();
    log.clear();
  }

  // The transaction ID the next command will carry.
  std::uint32_t next_tid() const {
    return cam.transaction_id() >= 0xFFFFFFFEu ? 1 : cam.transaction_id() + 1;
  }

  std::vector<sim::HostContainer> commands() const { return camera->record().commands(); }

  std::shared_ptr<sim::SimBackend> backend = std::make_shared<sim::SimBackend>();
  std::shared_ptr<sim::Camera> camera = std::make_shared<sim::Camera>();
  LogCapture log;
  TavroPTP cam{backend};
  std::vector<double> pauses;
};

}  // namespace tavro::test
