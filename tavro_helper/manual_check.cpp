// The manual-mode probe: nudge shutter, aperture and ISO, read each back,
// put each back, and infer the camera's exposure mode from what followed.
#include <cmath>

#include "tavro_helper.hpp"

namespace tavro::helper {

namespace {

constexpr double kSettle = 0.05;
constexpr int kApertureReads = 6;
constexpr double kApertureMoved = 0.15;

const double kStops[] = {1.4,  1.6,  1.8,  2.0,  2.2,  2.5,  2.8,  3.2,  3.5,  4.0,
                         4.5,  5.0,  5.6,  6.3,  7.1,  8.0,  9.0,  10.0, 11.0, 13.0,
                         14.0, 16.0, 18.0, 20.0, 22.0, 25.0, 29.0, 32.0};

double nearest_stop(double target) {
  double best = kStops[0];
  double best_d = std::abs(kStops[0] - target);
  for (double s : kStops) {
    double d = std::abs(s - target);
    if (d < best_d) best = s, best_d = d;
  }
  return best;
}

bool is_auto(const std::optional<IsoReading>& r) {
  return r && std::holds_alternative<std::string>(*r);
}

bool iso_equals(const std::optional<IsoReading>& r, std::int64_t n) {
  return r && std::holds_alternative<std::int64_t>(*r) && std::get<std::int64_t>(*r) == n;
}

// Shutter: whether a nudge to another speed reads back. The first reading is
// taken raw, so that exactly that value can be put back: a long exposure or
// bulb read through the ladder would come back as a different speed.
// Told before the speed is put back, which may fail.
bool probe_shutter(TavroPTP& cam, const Sleeper& sleep, ManualCheckResult& out) {
  const std::optional<std::uint32_t> raw0 = cam.get_shutter_raw();
  std::optional<std::int64_t> s0;
  if (raw0 && *raw0 != 0) s0 = *raw0 / 1000;
  std::int64_t target = s0 == 250 ? 500 : 250;
  cam.set_shutter_speed(Value(target));
  sleep(kSettle);
  auto s1 = cam.get_shutter_speed();
  const bool settable = (s1 && s1 != s0) || s1 == target;
  out.shutter_settable = settable;
  if (s0 && *s0 != 0) {
    if (!cam.set_shutter_raw(*raw0)) {
      ptp_log.error("Failed to restore shutter speed (value={:#010x})", *raw0);
    }
  }
  return settable;
}

// Aperture: whether the lens reports one at all, and whether a nudge moved it
// (read a few times: a lens takes a moment).
struct ApertureProbe {
  bool controllable = false;
  bool moved = false;
};
ApertureProbe probe_aperture(TavroPTP& cam, const Sleeper& sleep) {
  auto a0 = cam.get_aperture();
  if (!a0) return {};
  double target = *a0 < 11 ? *a0 * 1.4 : *a0 / 1.4;
  cam.set_aperture(Value(nearest_stop(target)));
  std::optional<double> a1;
  for (int i = 0; i < kApertureReads; ++i) {
    sleep(kSettle);
    a1 = cam.get_aperture();
    if (a1 && std::abs(*a1 - *a0) > kApertureMoved) break;
  }
  const bool moved = a1 && std::abs(*a1 - *a0) > kApertureMoved;
  if (*a0 != 0) cam.set_aperture(Value(*a0));
  return {true, moved};
}

// ISO: reported for the host; it does not enter the verdict.
void probe_iso(TavroPTP& cam, const Sleeper& sleep, ManualCheckResult& out) {
  auto i0 = cam.get_iso();
  out.auto_iso = is_auto(i0);
  std::int64_t target = iso_equals(i0, 400) ? 200 : 400;
  cam.set_iso(Value(target));
  sleep(kSettle);
  auto i1 = cam.get_iso();
  out.iso_settable = (i1 && i1 != i0) || iso_equals(i1, target);
  if (i0 && !iso_equals(i0, 0)) {
    if (is_auto(i0)) {
      cam.set_iso(Value(std::string("auto")));
    } else {
      cam.set_iso(Value(std::get<std::int64_t>(*i0)));
    }
  }
}

// The exposure mode that what moved points to.
void judge_mode(bool sh, const ApertureProbe& aperture, ManualCheckResult& out) {
  const bool ap = aperture.moved;
  if (!aperture.controllable) {
    out.is_manual = sh;
    out.mode_guess = sh ? "M" : "P/Auto";
    out.manual_lens = true;
  } else if (ap && !sh) {
    out.is_manual = false;
    out.mode_guess = "A";
  } else if (!sh) {
    out.is_manual = false;
    out.mode_guess = "P/Auto";
  } else if (ap) {
    out.is_manual = true;
    out.mode_guess = "M";
  } else {
    out.is_manual = true;
    out.mode_guess = "M?";
    out.aperture_unconfirmed = true;
  }
}

}  // namespace

ManualCheckResult Helper::manual_check() {
  ManualCheckResult out;
  try {
    TavroPTP& cam = bound_cam();
    const bool shutter = probe_shutter(cam, sleep_, out);
    const ApertureProbe aperture = probe_aperture(cam, sleep_);
    out.aperture_settable = aperture.moved;
    out.aperture_controllable = aperture.controllable;
    probe_iso(cam, sleep_, out);
    judge_mode(shutter, aperture, out);
  } catch (const std::exception& e) {
    out.reason = e.what();
  }
  return out;
}

}  // namespace tavro::helper
