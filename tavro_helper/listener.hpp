// The camera's object-stored events, read on a thread of their own: each is
// counted as a capture confirmation and queued for the command thread, which
// takes the queue when it looks (a shot, an import). One lock guards the
// count and the queue; the command thread never holds it across USB work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "commands.hpp"
#include "tavro/tavro_ptp.hpp"

namespace tavro::helper {

// Panasonic's object-stored event, counted as the confirmation of a shot.
inline constexpr std::uint16_t TAVRO_EVT_OBJECT_STORED = PANASONIC_EVT_OBJECT_STORED;

// Where the tethering engine takes a camera's object-stored events from:
// the listener below, or in tests a script.
class EventSource {
 public:
  // One object-stored event as it arrived.
  struct Stored {
    std::optional<std::uint32_t> handle;  // the first parameter, when there is one
    std::chrono::steady_clock::time_point at;
  };
  // What was queued since the last take, and how many events came past the
  // queue's bound and were only counted.
  struct Taken {
    std::deque<Stored> events;
    std::int64_t dropped = 0;
  };
  // How a wait for events ended.
  enum class WaitEnd { events, time, gone, interrupted };

  virtual ~EventSource() = default;
  // Whether events are being read at all (the camera has an event endpoint).
  virtual bool running() const = 0;
  // Until an event is queued, the camera is gone, `interrupted` answers true
  // (asked at least every tenth of a second) or `until` passes.
  virtual WaitEnd wait(std::chrono::steady_clock::time_point until,
                       const std::function<bool()>& interrupted) = 0;
  virtual Taken take() = 0;
};

class EventListener : public EventSource {
 public:
  // `kept`: the most events queued; past it they are counted only.
  explicit EventListener(std::size_t kept);
  ~EventListener() override;
  EventListener(const EventListener&) = delete;
  EventListener& operator=(const EventListener&) = delete;

  // Starts reading `events` (stopping a reader already running first).
  void start(EventReader events);
  // Ends the reader: its read in flight is cancelled, so this returns at
  // once, and no read is left on the handle afterwards.
  void stop();
  bool running() const override { return thread_.joinable(); }

  Confirmation confirmation() const;
  WaitEnd wait(std::chrono::steady_clock::time_point until,
               const std::function<bool()>& interrupted) override;
  Taken take() override;

 private:
  void run(EventReader events, StopToken stop);
  void record(std::optional<std::uint32_t> handle);

  const std::size_t kept_;
  mutable std::mutex lock_;
  std::int64_t confirmed_ = 0;          // under lock_
  std::optional<double> last_conf_t_;   // wall-clock seconds, under lock_
  Taken queued_;                        // under lock_
  bool gone_ = false;                   // under lock_
  std::condition_variable arrived_;     // signalled on an event and when the camera goes
  std::thread thread_;
  StopSource stop_;
};

}  // namespace tavro::helper
