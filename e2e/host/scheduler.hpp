// The host's one background thread besides umockdev's: it completes URBs
// that wait for something time-based (an event that becomes due later, data
// the camera queued outside an ioctl) and runs work that must not run on
// umockdev's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace tavro::e2e {

class Scheduler {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // `service` completes what it can and returns when it next needs a call.
  explicit Scheduler(std::function<std::optional<TimePoint>()> service);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Asks for a service pass soon. Never blocks for long; any thread.
  void poke();
  // Runs `work` on the scheduler thread, before the next service pass.
  void post(std::function<void()> work);

 private:
  void run(std::stop_token stop);

  std::function<std::optional<TimePoint>()> service_;
  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool poked_ = false;
  std::deque<std::function<void()>> work_;
  std::jthread thread_;  // last: starts after everything it uses
};

}  // namespace tavro::e2e
