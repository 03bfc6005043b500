#include "listener.hpp"

#include "tavro/text.hpp"

namespace tavro::helper {
namespace {

double wall_clock_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

EventListener::EventListener(std::size_t kept) : kept_(kept) {}

EventListener::~EventListener() {
  stop();
}

void EventListener::start(EventReader events) {
  stop();
  {
    std::lock_guard lock(lock_);
    gone_ = false;
  }
  events.on_device_gone([this] {
    {
      std::lock_guard lock(lock_);
      gone_ = true;
    }
    arrived_.notify_all();
  });
  stop_ = StopSource();
  thread_ = std::thread(
      [this, events = std::move(events), token = stop_.get_token()] { run(events, token); });
}

void EventListener::stop() {
  if (thread_.joinable()) {
    stop_.request_stop();
    thread_.join();
  }
}

void EventListener::run(EventReader events, StopToken stop) {
  while (auto event = events.next(stop)) {
    if (event->code != TAVRO_EVT_OBJECT_STORED) continue;
    record(event->params.empty() ? std::nullopt
                                 : std::optional<std::uint32_t>(event->params.front()));
  }
}

void EventListener::record(std::optional<std::uint32_t> handle) {
  {
    std::lock_guard lock(lock_);
    confirmed_ += 1;
    last_conf_t_ = wall_clock_seconds();
    if (queued_.events.size() < kept_) {
      queued_.events.push_back({handle, std::chrono::steady_clock::now()});
    } else {
      ++queued_.dropped;
    }
  }
  arrived_.notify_all();
}

Confirmation EventListener::confirmation() const {
  Confirmation c;
  {
    std::lock_guard lock(lock_);
    c.confirmed = confirmed_;
    if (last_conf_t_) c.age_s = wall_clock_seconds() - *last_conf_t_;
  }
  if (c.age_s) c.age_s = round_half_even(*c.age_s, 1);
  return c;
}

EventListener::WaitEnd EventListener::wait(std::chrono::steady_clock::time_point until,
                                           const std::function<bool()>& interrupted) {
  // In slices, so that a stop signal (a flag, not something a condition
  // variable hears) ends the wait within a tenth of a second.
  constexpr auto kSlice = std::chrono::milliseconds(100);
  std::unique_lock lock(lock_);
  for (;;) {
    if (!queued_.events.empty() || queued_.dropped != 0) return WaitEnd::events;
    if (gone_) return WaitEnd::gone;
    if (interrupted && interrupted()) return WaitEnd::interrupted;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return WaitEnd::time;
    arrived_.wait_until(lock, std::min(until, now + kSlice));
  }
}

EventListener::Taken EventListener::take() {
  Taken taken;
  std::lock_guard lock(lock_);
  std::swap(taken, queued_);
  return taken;
}

}  // namespace tavro::helper
