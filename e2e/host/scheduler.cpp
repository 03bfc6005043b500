/*
 * One thread loops: it runs posted work, calls the service callback, then sleeps until the time
 * that returned or until poke or post wakes it. Both callers change their state under the mutex
 * that guards the wait, so a wake-up during a pass is not lost. Work still queued at the stop is
 * dropped.
 */
#include "scheduler.hpp"

namespace tavro::e2e {

Scheduler::Scheduler(std::function<std::optional<TimePoint>()> service)
    : service_(std::move(service)), thread_([this](std::stop_token stop) { run(stop); }) {}

Scheduler::~Scheduler() {
  thread_.request_stop();
  cv_.notify_all();
}

void Scheduler::poke() {
  {
    std::lock_guard lock(mutex_);
    poked_ = true;
  }
  cv_.notify_one();
}

void Scheduler::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
  }
  cv_.notify_one();
}

void Scheduler::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(mutex_);
      work.swap(work_);
      poked_ = false;
    }
    // Runs without the lock, so work and service may themselves poke or post.
    for (auto& w : work) w();
    const std::optional<TimePoint> next = service_();
    std::unique_lock lock(mutex_);
    const auto woken = [&] { return poked_ || !work_.empty(); };
    if (next) {
      cv_.wait_until(lock, stop, *next, woken);
    } else {
      cv_.wait(lock, stop, woken);
    }
  }
}

}  // namespace tavro::e2e
