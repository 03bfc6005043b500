// The "fire" command: single shot, timed bulb exposure, press-and-hold burst.
#include <chrono>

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

bool present(const json::Value* v) {
  return v && !v->is_null();
}

}  // namespace

json::Object Helper::fire(const json::Value* iso, const json::Value* aperture,
                          const json::Value* shutter_s, const json::Value* bulb_s,
                          const json::Value* hold_s) {
  json::Object reply;

  // The form: hold_s first, then bulb_s; a field that is examined and cannot
  // be a duration fails the request before anything is sent.
  if (auto hold = positive_duration(hold_s, "hold_s")) {
    auto sa = shutter_arg(shutter_s);
    auto iso_v = iso_arg(iso);
    std::optional<Value> ap_v;
    if (present(aperture)) ap_v = aperture_value(*aperture);
    std::optional<Value> sh_v;
    if (sa) sh_v = *sa;
    TavroPTP& cam = bound_cam();
    bool set_ok = cam.set_exposure(iso_v, ap_v, sh_v);
    last_iso_.reset();
    last_ap_.reset();
    last_sh_.reset();
    WallTime t0 = wall_now();
    cam.bulb_start();
    sleep_(*hold);
    cam.bulb_stop();
    reply.emplace_back("latency_ms", ms_since(t0));
    reply.emplace_back("set_ok", set_ok);
    reply.emplace_back("fired", true);
    reply.emplace_back("burst", true);
  } else if (auto bulb = positive_duration(bulb_s, "bulb_s")) {
    TavroPTP& cam = bound_cam();
    // Each value is converted just before it is written.
    if (present(iso)) cam.set_iso(*iso_arg(iso));
    if (present(aperture)) cam.set_aperture(aperture_value(*aperture));
    last_iso_.reset();
    last_ap_.reset();
    last_sh_.reset();
    WallTime t0 = wall_now();
    cam.bulb_start();
    sleep_(*bulb);
    cam.bulb_stop();
    reply.emplace_back("latency_ms", ms_since(t0));
    reply.emplace_back("set_ok", true);
    reply.emplace_back("bulb", true);
  } else {
    reply = _single_shot(iso, aperture, shutter_s, nullptr);
  }
  for (auto& f : _confirm_fields()) reply.push_back(std::move(f));
  return reply;
}

json::Object Helper::_single_shot(const json::Value* iso, const json::Value* aperture,
                                  const json::Value* shutter_s,
                                  std::chrono::system_clock::time_point* released) {
  auto sa = shutter_arg(shutter_s);
  std::optional<Value> send_iso, send_ap, send_sh;
  if (present(iso) && !cache_equal(last_iso_, iso)) send_iso = iso_arg(iso);
  if (present(aperture) && !cache_equal(last_ap_, aperture)) {
    send_ap = aperture_value(*aperture);
  }
  if (sa && (!last_sh_ || *last_sh_ != *sa)) send_sh = *sa;
  TavroPTP& cam = bound_cam();
  bool set_ok = true;
  if (send_iso || send_ap || send_sh) set_ok = cam.set_exposure(send_iso, send_ap, send_sh);

  if (present(iso)) last_iso_ = *iso;
  if (present(aperture)) {
    last_ap_ = *aperture;
  } else {
    last_ap_.reset();
  }
  if (sa) last_sh_ = sa;

  WallTime t0 = wall_now();
  if (released) *released = t0;
  bool fired = cam.capture();
  double latency = ms_since(t0);
  if (!fired) {
    last_iso_.reset();
    last_ap_.reset();
    last_sh_.reset();
  }
  json::Object reply;
  reply.emplace_back("latency_ms", latency);
  reply.emplace_back("set_ok", set_ok);
  reply.emplace_back("fired", fired);
  return reply;
}

}  // namespace tavro::helper
