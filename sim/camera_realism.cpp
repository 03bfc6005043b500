// What makes the simulated body behave like a real one when a host asks for
// it: a card write that takes time after the exposure, a battery that drains,
// a burst whose length follows the hold, the limits of the body and the lens,
// and a cable that comes out. Every knob is off until it is set.
#include <algorithm>

#include "camera_state.hpp"

namespace tavro::sim {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// The exposure time of a shutter code, on which both the event delay of a shot and the shutter
// limits rest. Code 0x800007D0 is 2000 ms, code 250000 is 4000 us. Bulb and 0 leave first: neither
// names a time, and 0 would divide by zero below.
Clock::duration exposure_of(std::uint32_t shutter_code) {
  if (shutter_code == ptp::PANASONIC_SHUTTER_BULB || shutter_code == 0) return {};
  // Bit 31: the exposure time in milliseconds; otherwise the denominator
  // times 1000 (250000 is 1/250 s).
  if (shutter_code & 0x80000000u) return milliseconds(shutter_code & 0x7FFFFFFFu);
  return microseconds(1'000'000'000ull / shutter_code);
}

Clock::duration CameraState::event_delay_for(Clock::duration exposure,
                                             Clock::duration queued_behind) const {
  // With a write time of 300 ms, a burst frame queued 200 ms behind the first has its event after
  // 500 ms. Otherwise exposure and queue count for nothing.
  if (!write_time || event_delay_fixed) return event_delay;
  return exposure + *write_time + queued_behind;
}

// Runs once per stored shot. Thousandths of a percent add up until they make a whole one: at a
// drain of 300 the fourth shot reaches 1200, takes one percent and carries 200 over.
void CameraState::drain_battery() {
  battery_spent_milli += battery_drain_milli;
  while (battery_spent_milli >= 1000) {
    battery_spent_milli -= 1000;
    // The charge is unsigned and stays at 0 rather than wrapping round.
    if (battery > 0) --battery;
  }
}

bool CameraState::in_range(std::uint32_t prop, std::uint32_t value) const {
  // Both ends belong to the range, and a range that was never set admits every value.
  const auto inside = [](const std::optional<Range>& r, std::uint64_t v) {
    return !r || (v >= r->min && v <= r->max);
  };
  switch (prop) {
    case ptp::PANASONIC_PROP_ISO:
      return value == ptp::PANASONIC_ISO_AUTO || inside(iso_range, value);
    case ptp::PANASONIC_PROP_APERTURE:
      return inside(aperture_range, value);
    case ptp::PANASONIC_PROP_SHUTTER: {
      if (value == ptp::PANASONIC_SHUTTER_BULB) return true;
      if (!shutter_range_us) return true;
      // Code 0 converts to a time of 0, which a range starting at 0 would let through.
      if (value == 0) return false;
      const auto us = duration_cast<microseconds>(exposure_of(value)).count();
      return inside(shutter_range_us, static_cast<std::uint64_t>(us));
    }
    default:
      return true;
  }
}

int CameraState::burst_frame_count() const {
  if (burst_fps == 0) return burst_frames;
  // The hold is measured on the camera's clock; one that was set back counts as no hold.
  const auto held_us =
      std::max<std::int64_t>(0, duration_cast<microseconds>(now() - bulb_started).count());
  // Rounds to the nearest frame: 5 frames per second held for 700 ms is 3.5, which gives 4.
  const std::uint64_t frames =
      (static_cast<std::uint64_t>(held_us) * burst_fps + 500'000) / 1'000'000;
  // The shortest tap still takes one frame, and the upper bound limits the loop that stores them.
  return static_cast<int>(std::clamp<std::uint64_t>(frames, 1, 100'000));
}

void CameraState::count_shot() {
  ++shots;
  // Only a mark: release() calls this before it queues its response, so the cable must not come
  // out yet.
  if (unplug_after_shots && shots >= *unplug_after_shots) unplug_pending = true;
}

void CameraState::session_opened() {
  // A time already staged stands, so opening another session does not put the unplug off.
  if (unplug_after_session && !unplug_at) unplug_at = now() + *unplug_after_session;
  arm_button();
}

bool CameraState::check_unplug() {
  // Once the camera is gone, a second unplug() would push the replug time further back.
  if (!disconnected && unplug_at && now() >= *unplug_at) unplug();
  return disconnected;
}

void CameraState::unplug() {
  if (replug_delay) replug_at = now() + *replug_delay;
  set_disconnected(true);
  unplug_pending = false;
  notify_pending = true;
}

// ---- Camera: realism knobs ----

void Camera::set_clock(std::function<Clock::time_point()> now) {
  std::lock_guard lock(s_->mutex);
  // Times already stored on the previous clock are not converted.
  s_->clock = std::move(now);
}

void Camera::set_write_time(std::chrono::milliseconds write_time) {
  std::lock_guard lock(s_->mutex);
  s_->write_time = write_time;
}

void Camera::set_battery_drain(std::uint32_t millipercent_per_frame) {
  std::lock_guard lock(s_->mutex);
  s_->battery_drain_milli = millipercent_per_frame;
}

std::uint8_t Camera::battery() const {
  std::lock_guard lock(s_->mutex);
  return s_->battery;
}

void Camera::set_burst_rate(std::uint32_t frames_per_second) {
  std::lock_guard lock(s_->mutex);
  s_->burst_fps = frames_per_second;
}

void Camera::set_iso_range(std::uint32_t min, std::uint32_t max) {
  std::lock_guard lock(s_->mutex);
  s_->iso_range = CameraState::Range{min, max};
}

void Camera::set_aperture_range(std::uint16_t min_tenths, std::uint16_t max_tenths) {
  std::lock_guard lock(s_->mutex);
  s_->aperture_range = CameraState::Range{min_tenths, max_tenths};
}

void Camera::set_shutter_range(std::uint64_t fastest_us, std::uint64_t slowest_us) {
  std::lock_guard lock(s_->mutex);
  s_->shutter_range_us = CameraState::Range{fastest_us, slowest_us};
}

void Camera::unplug_after_shots(int shots) {
  std::lock_guard lock(s_->mutex);
  s_->unplug_after_shots = shots;
  // The limit counts from the camera's first shot, not from this call: after 5 shots, a limit of 5
  // or less is due at once.
  if (shots <= s_->shots) s_->unplug_pending = true;
}

void Camera::unplug_after_session_opens(std::chrono::milliseconds delay) {
  std::lock_guard lock(s_->mutex);
  s_->unplug_after_session = delay;
  // With a session open the delay runs from this call; otherwise session_opened() starts it.
  if (s_->session_open) s_->unplug_at = s_->now() + delay;
  // Interrupt reads look at the model only when told to, so a new unplug time must be published.
  s_->publish_watch();
}

int Camera::shots() const {
  std::lock_guard lock(s_->mutex);
  return s_->shots;
}

}  // namespace tavro::sim
