// The "fire" command: single shot, timed bulb exposure, press-and-hold burst.
#include <chrono>
#include <stdexcept>
#include <thread>

#include "conversions.hpp"
#include "tavro_helper.hpp"

namespace tavro::helper {

namespace {

// Latencies are wall-clock spans, taken as the difference of two time points
// so that no precision is lost to the size of the epoch.
using WallTime = std::chrono::system_clock::time_point;
WallTime wall_now() {
  return std::chrono::system_clock::now();
}
double ms_since(WallTime t0) {
  return std::chrono::duration<double, std::milli>(wall_now() - t0).count();
}
double epoch_seconds(WallTime t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// How long before an armed instant the wait stops sleeping and spins: the
// wake-up of a sleeping thread is late by its timer slack (50 µs on Linux)
// and the scheduler's wake-up. On a loaded 2-core virtual machine a bare
// sleep to the instant came 0.08 to 0.13 ms late at the median and about
// 0.27 ms at the 90th percentile; with this margin a body with a core of its
// own is released a few microseconds after the instant. A smaller margin
// (0.1 ms, the slack made 1 ns) let the tail through; a larger one (1 ms)
// made four services sharing two cores no closer and held the cores longer.
// (bench/release_spread.cpp, bench/README.md "Release spread".)
constexpr auto kSpin = std::chrono::microseconds(300);
// The longest sleep between two looks at a stop request.
constexpr auto kSleepSlice = std::chrono::milliseconds(50);

}  // namespace

FireResult Helper::fire(const FireRequest& request) {
  const ExposureRequest& e = request.exposure;
  FireResult result;

  // The form was chosen, and its duration checked, when the request was read.
  if (request.hold_s) {
    // Every value is converted before anything is sent.
    auto sa = e.shutter.get();
    auto iso_v = e.iso.value.get();
    std::optional<Value> ap_v;
    if (e.aperture.given()) ap_v = *e.aperture.value.get();
    std::optional<Value> sh_v;
    if (sa) sh_v = *sa;
    TavroPTP& cam = bound_cam();
    bool set_ok = cam.set_exposure(iso_v, ap_v, sh_v);
    result.form = FireResult::Form::burst;
    result.shot.set_ok = set_ok;
    wait_for_instant(e.at);
    const ReleaseId burst = tethering_.ledger().release(true);
    try {
      result.shot.latency_ms = press_for(cam, *request.hold_s, e.at ? &result.shot : nullptr);
    } catch (...) {
      tethering_.ledger().press_ended(burst);
      throw;
    }
    tethering_.ledger().press_ended(burst);
    result.shot.fired = true;
  } else if (request.bulb_s) {
    TavroPTP& cam = bound_cam();
    // Each value is converted just before it is written.
    if (e.iso.given()) cam.set_iso(*e.iso.value.get());
    if (e.aperture.given()) cam.set_aperture(*e.aperture.value.get());
    result.form = FireResult::Form::bulb;
    result.shot.set_ok = true;
    wait_for_instant(e.at);
    const ReleaseId bulb =
        tethering_.ledger().release(false, std::chrono::duration<double>(*request.bulb_s));
    try {
      result.shot.latency_ms = press_for(cam, *request.bulb_s, e.at ? &result.shot : nullptr);
    } catch (...) {
      tethering_.ledger().refused(bulb);
      throw;
    }
    result.shot.fired = true;
  } else {
    result.shot = single_shot(e, nullptr, nullptr);
  }
  result.confirmation = confirmation();
  return result;
}

double Helper::press_for(TavroPTP& cam, double seconds, Shot* shot) {
  exposure_.forget();
  WallTime t0 = wall_now();
  if (shot) shot->released_at = epoch_seconds(t0);
  cam.bulb_start();
  sleep_(seconds);
  cam.bulb_stop();
  return ms_since(t0);
}

Shot Helper::single_shot(const ExposureRequest& e, std::chrono::system_clock::time_point* released,
                         ReleaseId* release) {
  const ExposureCache::Changes send = exposure_.changes(e);
  TavroPTP& cam = bound_cam();
  Shot shot;
  if (send.any()) shot.set_ok = cam.set_exposure(send.iso, send.aperture, send.shutter);
  exposure_.remember(e);
  exposure_.sent(send, shot.set_ok);

  // The ledger learns of the release before the camera does, so that no
  // object of this shot can be seen before its release is.
  // The shutter stays open as long as the camera last accepted: nothing
  // announced sooner after the release is this shot. A speed asked for and
  // refused tells nothing of it.
  const double exposure_s = exposure_.exposure_s().value_or(0.0);
  wait_for_instant(e.at);
  const ReleaseId id =
      tethering_.ledger().release(false, {}, std::chrono::duration<double>(exposure_s));
  if (release) *release = id;
  WallTime t0 = wall_now();
  if (released) *released = t0;
  if (e.at) shot.released_at = epoch_seconds(t0);
  try {
    shot.fired = cam.capture();
  } catch (...) {
    tethering_.ledger().refused(id);
    throw;
  }
  shot.latency_ms = ms_since(t0);
  if (!shot.fired) {
    tethering_.ledger().refused(id);
    exposure_.forget();
  }
  return shot;
}

void Helper::wait_for_instant(const std::optional<WallTime>& at) {
  if (!at) return;
  for (;;) {
    const auto left = *at - wall_now();
    if (left <= kSpin) break;
    if (interrupted_ && interrupted_()) {
      throw std::runtime_error("stopped: a stop signal arrived before the release");
    }
    std::this_thread::sleep_for(std::min<WallTime::duration>(left - kSpin, kSleepSlice));
  }
  while (wall_now() < *at) {
  }
}

}  // namespace tavro::helper
