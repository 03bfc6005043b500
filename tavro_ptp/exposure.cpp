// Exposure properties: Panasonic's vendor property read and write, the typed
// readers and writers, and the fixed tables every request is snapped onto.
#include <cmath>
#include <limits>

#include "tavro/contract.hpp"
#include "tavro/log.hpp"
#include "tavro/tavro_ptp.hpp"
#include "tavro/text.hpp"
#include "transport.hpp"

namespace tavro {

// Ascending; set_iso picks the entry nearest in stops.
const std::vector<std::int64_t> TavroPTP::ISO_WHOLE_STOPS = {
    50, 100, 200, 400, 800, 1600, 3200, 6400, 12800, 25600, 51200, 102400};

// Denominators of a second, so 8000 stands for 1/8000 s. snap_shutter uses this table for speeds
// of 1 and above.
const std::vector<double> PANA_SHUTTER_DENOMS = {
    8000, 6400, 5000, 4000, 3200, 2500, 2000, 1600, 1300, 1000, 800, 640, 500, 400,
    320,  250,  200,  160,  125,  100,  80,   60,   50,   40,   30,  25,  20,  15,
    13,   10,   8,    6,    5,    4,    3.2,  2.5,  2,    1.6,  1.3, 1};

// Whole exposure times in seconds, used for speeds below 1.
const std::vector<double> PANA_SHUTTER_SECONDS = {1,  1.3, 1.6, 2,  2.5, 3.2, 4,  5,  6, 8,
                                                  10, 13,  15,  20, 25,  30,  40, 50, 60};

namespace {

// Numbers above this go to the camera unsnapped; 409600 itself still snaps to 102400.
constexpr std::int64_t kIsoSnapLimit = 409600;

struct Snapped {
  double value;
  bool from_seconds;  // picked from the seconds table (renders as a double)
};

// `speed_val` is the reciprocal of the exposure time: 250 is 1/250 s, 0.5 is two seconds. Nearness
// is measured by ratio, through logarithms, because stops are ratios: 284 goes to 320 (ratio
// 1.127) rather than 250 (1.136), although 250 is closer by plain difference.
Snapped snap_shutter(double speed_val) {
  // These have no logarithm to compare, so they pass through unchanged; set_shutter_speed refuses
  // zero itself.
  if (speed_val <= 0) return {speed_val, false};
  if (speed_val >= 1) {
    std::size_t best = 0;
    double best_d = std::abs(std::log(PANA_SHUTTER_DENOMS[0] / speed_val));
    for (std::size_t i = 1; i < PANA_SHUTTER_DENOMS.size(); ++i) {
      double d = std::abs(std::log(PANA_SHUTTER_DENOMS[i] / speed_val));
      // The strict comparison keeps the earlier entry on a tie.
      if (d < best_d) best = i, best_d = d;
    }
    return {PANA_SHUTTER_DENOMS[best], false};
  }
  std::size_t best = 0;
  // A product here, since seconds times reciprocal is 1 on a perfect match. For 0.3, the entry 3.2
  // gives 0.96 and 4 gives 1.2, so 3.2 wins.
  double best_d = std::abs(std::log(PANA_SHUTTER_SECONDS[0] * speed_val));
  for (std::size_t i = 1; i < PANA_SHUTTER_SECONDS.size(); ++i) {
    double d = std::abs(std::log(PANA_SHUTTER_SECONDS[i] * speed_val));
    if (d < best_d) best = i, best_d = d;
  }
  // Turned back into a reciprocal so that both branches return the same unit: 3.2 s becomes
  // 0.3125.
  return {1.0 / PANA_SHUTTER_SECONDS[best], true};
}

// A ladder entry as the table writes it: whole entries without a point.
std::string render_ladder_entry(const Snapped& s) {
  // The size bound keeps the cast to an integer within range.
  if (!s.from_seconds && s.value == std::trunc(s.value) && std::abs(s.value) < 1e15) {
    return std::to_string(static_cast<std::int64_t>(s.value));
  }
  return format_double(s.value);
}

// Text that does not parse throws, with `what` naming the setting in the message.
double to_double(const Value& v, const char* what) {
  if (auto i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (auto d = std::get_if<double>(&v)) return *d;
  const auto& s = std::get<std::string>(v);
  if (auto parsed = parse_double_text(s)) return *parsed;
  throw std::invalid_argument(fmt::format("could not convert {} to a number: '{}'", what, s));
}

}  // namespace

double snap_shutter_code(double speed_val) {
  return snap_shutter(speed_val).value;
}

// A refused request and a reply without data look the same to the caller.
std::optional<Bytes> TavroPTP::get_property(std::uint32_t prop_code) {
  auto r = link_->transact(ptp::Request::query(PANASONIC_OC_GetPropertyValue, {prop_code}));
  if (r.ok() && r.data) return std::move(r.data);
  return std::nullopt;
}

// `data_type` is the value's width in bytes: 2 selects the short form, and anything else is
// written as four bytes. The payload is code, width, value, so 10 or 12 bytes.
bool TavroPTP::set_property(std::uint32_t prop_code, std::int64_t value, int data_type) {
  std::int64_t limit = data_type == 2 ? 0xFFFF : 0xFFFFFFFFLL;
  // Throws instead of cutting the value down: 70000 with a width of 2 would otherwise be stored as
  // 4464.
  if (value < 0 || value > limit) {
    throw std::out_of_range(
        fmt::format("value {} does not fit a {}-byte property", value, data_type == 2 ? 2 : 4));
  }
  std::uint8_t payload[12];
  store_u32(payload, prop_code);
  store_u32(payload + 4, static_cast<std::uint32_t>(data_type));
  std::size_t size = 10;
  if (data_type == 2) {
    store_u16(payload + 8, static_cast<std::uint16_t>(value));
  } else {
    store_u32(payload + 8, static_cast<std::uint32_t>(value));
    size = 12;
  }
  return link_
      ->transact(
          ptp::Request::write(PANASONIC_OC_SetPropertyValue, {prop_code}, ByteView(payload, size)))
      .ok();
}

std::optional<std::int64_t> TavroPTP::get_drive_mode() noexcept {
  try {
    auto p = get_property(PANASONIC_PROP_DRIVE_MODE);
    if (!p || p->empty()) return std::nullopt;
    if (p->size() == 1) return (*p)[0];
    // Reads the last two bytes, whatever precedes them; in a 10-byte reply that is offset 8, where
    // the aperture is read too.
    return get_u16(*p, p->size() - 2);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<IsoReading> TavroPTP::get_iso() {
  auto p = get_property(PANASONIC_PROP_ISO);
  if (!p || p->size() < 12) return std::nullopt;
  // The value follows eight leading bytes, hence the minimum of 12. Anything above the threshold
  // below is reported as "auto".
  std::uint32_t v = get_u32(*p, 8);
  // Built in place: GCC 12 sees a moved-from variant as maybe uninitialized.
  if (v > 0x10000000u)
    return std::optional<IsoReading>(std::in_place, std::in_place_index<1>, "auto");
  return std::optional<IsoReading>(std::in_place, std::in_place_index<0>, v);
}

std::optional<double> TavroPTP::get_aperture() {
  auto p = get_property(PANASONIC_PROP_APERTURE);
  if (!p || p->size() < 10) return std::nullopt;
  // Stored in tenths: 56 reads as 5.6. The value has 16 bits, so 10 bytes are enough.
  return get_u16(*p, 8) / 10.0;
}

std::optional<std::uint32_t> TavroPTP::get_shutter_raw() {
  auto p = get_property(PANASONIC_PROP_SHUTTER);
  if (!p || p->size() < 12) return std::nullopt;
  return get_u32(*p, 8);
}

bool TavroPTP::set_shutter_raw(std::uint32_t value) {
  return set_property(PANASONIC_PROP_SHUTTER, value, 4);
}

std::optional<std::int64_t> TavroPTP::get_shutter_speed() {
  const auto v = get_shutter_raw();
  if (!v || *v == 0) return std::nullopt;
  // The raw value is in thousandths of the denominator: 250000 gives 250. Integer division drops a
  // fraction, so 3200 gives 3.
  return static_cast<std::int64_t>(*v / 1000);
}

// Each value is a separate request and may be absent on its own.
Settings TavroPTP::get_settings() {
  Settings s;
  s.iso = get_iso();
  s.aperture = get_aperture();
  s.shutter_speed = get_shutter_speed();
  return s;
}

// Works in a fixed order: snap numbers, replace "auto" by its code, raise to the camera's minimum,
// write.
bool TavroPTP::set_iso(const Value& iso_in) {
  Value iso = iso_in;

  // Whole-stop snapping: the body ignores third-stop ISO values over PTP.
  if (!std::holds_alternative<std::string>(iso)) {
    double n = std::holds_alternative<std::int64_t>(iso)
                   ? static_cast<double>(std::get<std::int64_t>(iso))
                   : std::get<double>(iso);
    bool in_range =
        std::holds_alternative<std::int64_t>(iso)
            ? (std::get<std::int64_t>(iso) > 0 && std::get<std::int64_t>(iso) <= kIsoSnapLimit)
            : (n > 0 && n <= static_cast<double>(kIsoSnapLimit));
    if (in_range) {
      std::size_t best = 0;
      // The distance is in stops: 640 lies 0.32 from 800 and 0.68 from 400, so it becomes 800.
      double best_d = std::abs(std::log2(static_cast<double>(ISO_WHOLE_STOPS[0]) / n));
      for (std::size_t i = 1; i < ISO_WHOLE_STOPS.size(); ++i) {
        double d = std::abs(std::log2(static_cast<double>(ISO_WHOLE_STOPS[i]) / n));
        if (d < best_d) best = i, best_d = d;
      }
      std::int64_t snapped = ISO_WHOLE_STOPS[best];
      // Compared as whole numbers, so a double such as 800.0 that is already on a stop is left
      // alone and not logged.
      if (snapped != to_whole(iso)) {
        ptp_log.info("ISO {} -> whole-stop {} (body ignores 1/3-stop ISO over PTP)", render(iso),
                     snapped);
        iso = snapped;
      }
    }
  }

  // Comes after the snapping, which text skips, so the auto code is never snapped to a stop.
  if (auto s = std::get_if<std::string>(&iso); s && is_auto_text(*s)) {
    iso = static_cast<std::int64_t>(PANASONIC_ISO_AUTO);
  }

  // The body's lowest ISO, from the camera profile. Never blocks the write.
  try {
    // Thrown only to reach the catch below: without a provider the check is skipped and the write
    // goes ahead.
    if (!profile_) throw std::runtime_error("no camera profile provider is registered");
    CameraProfile profile = profile_();
    // Holds when the profile has no iso_min, so a request for 50 is then raised to 100.
    ProfileValue iso_min = std::int64_t{100};
    if (auto it = profile.find("iso_min"); it != profile.end()) iso_min = it->second;
    std::int64_t iso_int = to_whole(iso);
    bool below;
    Value clamp;
    if (auto b = std::get_if<bool>(&iso_min)) {
      // A boolean minimum counts as 1 or 0.
      below = iso_int < (*b ? 1 : 0);
      clamp = std::int64_t{*b ? 1 : 0};
    } else if (auto i = std::get_if<std::int64_t>(&iso_min)) {
      below = iso_int < *i;
      clamp = *i;
    } else if (auto d = std::get_if<double>(&iso_min)) {
      below = static_cast<double>(iso_int) < *d;
      clamp = *d;
    } else {
      throw std::invalid_argument("the profile's iso_min cannot be compared with a number");
    }
    if (below) {
      ptp_log.warning("ISO {} is below camera minimum ({}), clamping to {}", iso_int, render(clamp),
                      render(clamp));
      iso = clamp;
    }
  } catch (const std::exception& e) {
    ptp_log.debug("Could not validate ISO (proceeding anyway): {}", e.what());
  }

  // Stands outside the try, so an exception from this conversion or from the write reaches the
  // caller, unlike one from the check above. The clamp may have left a double, hence the
  // conversion.
  bool ok = set_property(PANASONIC_PROP_ISO, to_whole(iso), 4);
  if (ok) {
    ptp_log.info("ISO set to {}", render(iso));
  } else {
    ptp_log.error("Failed to set ISO to {}", render(iso));
  }
  return ok;
}

bool TavroPTP::set_aperture(const Value& f_number) {
  double f = to_double(f_number, "the f-number");
  if (!std::isfinite(f)) throw std::invalid_argument("the f-number must be a finite number");
  // Tenths, cut and not rounded: 4.35 becomes 43. A result that does not fit 16 bits makes
  // set_property throw.
  std::int64_t raw = truncate_double(f * 10);
  bool ok = set_property(PANASONIC_PROP_APERTURE, raw, 2);
  if (ok) {
    ptp_log.info("Aperture set to f/{}", render(f_number));
  } else {
    ptp_log.error("Failed to set aperture to f/{}", render(f_number));
  }
  return ok;
}

bool TavroPTP::set_shutter_speed(const Value& speed) {
  double v = to_double(speed, "the shutter speed");
  if (!std::isfinite(v)) throw std::invalid_argument("the shutter speed must be a finite number");
  Snapped snapped = snap_shutter(v);
  // Below 1 means longer than a second. These are sent as milliseconds with the long flag set: 0.5
  // becomes 2 s, so 2000 combined with the flag. Exactly one second takes the other path and is
  // sent as 1000.
  if (snapped.value < 1) {
    if (snapped.value == 0) throw std::domain_error(contract::kDivisionByZero);
    double seconds = 1.0 / snapped.value;
    // Rounded first, because taking the reciprocal twice may land just under the whole
    // millisecond, which truncation would lose.
    std::int64_t ms = truncate_double(std::nearbyint(seconds * 1000));
    std::int64_t value = static_cast<std::int64_t>(PANASONIC_SHUTTER_LONG_FLAG) | ms;
    bool ok = set_property(PANASONIC_PROP_SHUTTER, value, 4);
    if (ok) {
      ptp_log.info("Shutter speed set to {:.1f}s (value={:#010x})", seconds,
                   static_cast<std::uint32_t>(value));
    } else {
      ptp_log.error("Failed to set shutter speed to {:.1f}s", seconds);
    }
    return ok;
  }
  // Thousandths of the denominator, so fractional entries survive: 250 becomes 250000 and 3.2
  // becomes 3200.
  std::int64_t value = truncate_double(std::nearbyint(snapped.value * 1000));
  bool ok = set_property(PANASONIC_PROP_SHUTTER, value, 4);
  if (ok) {
    ptp_log.info("Shutter speed set to 1/{}s (value={})", render_ladder_entry(snapped), value);
  } else {
    ptp_log.error("Failed to set shutter speed to 1/{}s", render_ladder_entry(snapped));
  }
  return ok;
}

// A failed ISO write is only a warning, while a failed aperture or shutter write makes the result
// false. One failure does not stop the later writes, but an exception does, leaving the earlier
// settings applied.
bool TavroPTP::set_exposure(const std::optional<Value>& iso, const std::optional<Value>& aperture,
                            const std::optional<Value>& shutter_speed) {
  std::string failed;
  if (iso && !set_iso(*iso)) {
    ptp_log.warning("ISO setting failed - camera may be in Auto mode, continuing with Auto ISO");
  }
  if (aperture && !set_aperture(*aperture)) failed = "aperture";
  if (shutter_speed && !set_shutter_speed(*shutter_speed)) {
    failed += failed.empty() ? "shutter_speed" : ", shutter_speed";
  }
  if (!failed.empty()) {
    ptp_log.error("Failed to set critical exposure settings: {}", failed);
    return false;
  }
  return true;
}

}  // namespace tavro
