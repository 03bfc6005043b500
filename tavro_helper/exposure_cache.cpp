/*
 * Compares a shot's settings with those last remembered and yields only the differences. A caller
 * asks for the changes, reports them through sent, and calls remember or forget once the outcome
 * is known.
 */
#include "exposure_cache.hpp"

#include "conversions.hpp"

namespace tavro::helper {

ExposureCache::Changes ExposureCache::changes(const ExposureRequest& e) const {
  Changes c;
  const std::optional<double> shutter = e.shutter.get();
  if (e.iso.given() && !cache_equal(iso_, &*e.iso.written)) c.iso = e.iso.value.get();
  if (e.aperture.given() && !cache_equal(aperture_, &*e.aperture.written)) {
    c.aperture = *e.aperture.value.get();
  }
  if (shutter && (!shutter_ || *shutter_ != *shutter)) {
    c.shutter = *shutter;
    c.denominator = *shutter;
  }
  return c;
}

void ExposureCache::remember(const ExposureRequest& e) {
  if (e.iso.given()) iso_ = *e.iso.written;
  if (e.aperture.given()) {
    aperture_ = *e.aperture.written;
  } else {
    aperture_.reset();
  }
  // A shot without a shutter keeps the old entry, unlike the aperture above.
  if (const std::optional<double> shutter = e.shutter.get()) shutter_ = shutter;
}

void ExposureCache::forget() {
  iso_.reset();
  aperture_.reset();
  shutter_.reset();
  exposure_s_.reset();
}

void ExposureCache::sent(const Changes& c, bool accepted) {
  // Without a shutter among the changes, the known exposure time stands. An accepted denominator
  // of 250 gives 0.004 s.
  if (!c.denominator) return;
  // A refusal may be the shutter's: the camera keeps an exposure of its own.
  if (accepted && *c.denominator > 0) {
    exposure_s_ = 1.0 / *c.denominator;
  } else {
    exposure_s_.reset();
  }
}

}  // namespace tavro::helper
