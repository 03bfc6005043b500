// Panasonic exposure properties: how the body answers reads and which writes
// its exposure mode lets through.
#include <algorithm>

#include "camera_state.hpp"
#include "wire.hpp"

namespace tavro::sim {

namespace {

// Value width in bytes; 0 for a property the body does not have.
std::uint32_t width_of(std::uint32_t prop) {
  switch (prop) {
    case ptp::PANASONIC_PROP_ISO:
    case ptp::PANASONIC_PROP_SHUTTER:
      return 4;
    case ptp::PANASONIC_PROP_APERTURE:
    case ptp::PANASONIC_PROP_DRIVE_MODE:
      return 2;
    default:
      return 0;
  }
}

}  // namespace

// Data is queued before its response, and each path queues exactly one response. A staged payload
// wins over everything below it: it answers even for a property width_of does not know or an
// aperture that is not readable, and it leaves the settling count alone.
void CameraState::get_property(std::uint32_t tid, std::uint32_t prop) {
  constexpr std::uint16_t op = ptp::PANASONIC_OC_GetPropertyValue;
  if (auto it = property_payloads.find(prop); it != property_payloads.end()) {
    queue_data(op, tid, std::span<const std::uint8_t>(it->second));
    queue_response(ptp::PTP_RC_OK, tid);
    return;
  }
  const std::uint32_t width = width_of(prop);
  std::uint32_t value = 0;
  switch (prop) {
    case ptp::PANASONIC_PROP_ISO:
      // The lock only hides the stored ISO, so unlocking brings the old value back to reads.
      value = auto_iso_locked ? ptp::PANASONIC_ISO_AUTO : iso;
      break;
    case ptp::PANASONIC_PROP_SHUTTER:
      value = shutter;
      break;
    case ptp::PANASONIC_PROP_APERTURE:
      if (!aperture_readable) {
        queue_response(ptp::PTP_RC_DevicePropNotSupported, tid);
        return;
      }
      // Each stale read uses up one of the count. With a settle setting of 3, a write that moves
      // the aperture from 80 to 56 leaves a count of 2: the next two reads give 80 and the third
      // gives 56.
      if (aperture_reads_to_settle > 0) {
        --aperture_reads_to_settle;
        value = aperture_shown;
      } else {
        value = aperture;
      }
      break;
    case ptp::PANASONIC_PROP_DRIVE_MODE:
      value = drive_mode;
      break;
    default:
      queue_response(ptp::PTP_RC_DevicePropNotSupported, tid);
      return;
  }
  // The reply is the property code, the width, then the value. The array fits the widest case; a
  // two-byte property sends only 8 + 2 = 10 of the 12 bytes.
  std::array<std::uint8_t, 12> payload{};
  wire::store_u32(payload.data(), prop);
  wire::store_u32(payload.data() + 4, width);
  if (width == 2) {
    wire::store_u16(payload.data() + 8, static_cast<std::uint16_t>(value));
  } else {
    wire::store_u32(payload.data() + 8, value);
  }
  queue_data(op, tid, std::span<const std::uint8_t>(payload.data(), 8 + width));
  queue_response(ptp::PTP_RC_OK, tid);
}

// Returns the response code and queues nothing itself. The order of the checks decides which code
// comes back when several would apply, and state changes only in the last switch, so a refused
// write leaves the exposure as it was.
std::uint16_t CameraState::set_property(std::uint32_t prop, std::span<const std::uint8_t> payload) {
  const auto code = wire::get_u32(payload, 0);
  const auto size = wire::get_u32(payload, 4);
  if (!code || !size) return ptp::PTP_RC_InvalidDevicePropFormat;
  if (*code != prop) return ptp::PTP_RC_InvalidParameter;
  const std::uint32_t width = width_of(prop);
  if (width == 0) return ptp::PTP_RC_DevicePropNotSupported;
  if (prop == ptp::PANASONIC_PROP_DRIVE_MODE) return ptp::PTP_RC_AccessDenied;
  // Both header reads succeeded, so the payload has at least 8 bytes and the subtraction cannot
  // wrap. This has to come before the value is read, because the next line dereferences without a
  // test. Bytes past the value are ignored.
  if (*size != width || payload.size() - 8 < width) return ptp::PTP_RC_InvalidDevicePropFormat;
  const std::uint32_t value = width == 2 ? *wire::get_u16(payload, 8) : *wire::get_u32(payload, 8);
  // An empty list restricts nothing, just like no list. A value that is on the list must still
  // pass the range check below.
  if (auto it = accepted_values.find(prop); it != accepted_values.end() && !it->second.empty()) {
    if (std::find(it->second.begin(), it->second.end(), value) == it->second.end()) {
      return ptp::PTP_RC_InvalidDevicePropValue;
    }
  }
  // A value past what the body or the lens can do.
  if (!in_range(prop, value)) return ptp::PTP_RC_InvalidDevicePropValue;

  switch (prop) {
    case ptp::PANASONIC_PROP_ISO:
      if (auto_iso_locked) return refusal_code;
      iso = value;
      return ptp::PTP_RC_OK;
    case ptp::PANASONIC_PROP_APERTURE:
      if (mode == ExposureMode::kProgram) return refusal_code;
      // Shutter priority and a lens without electronic aperture take the
      // write and leave the aperture where it is.
      if (mode == ExposureMode::kShutterPriority || !aperture_readable) return ptp::PTP_RC_OK;
      // Writing the current value again does not restart the settling. On a change the old value
      // is saved before it is overwritten, or the stale reads would show the new one.
      if (value != aperture) {
        aperture_shown = aperture;
        aperture = static_cast<std::uint16_t>(value);
        aperture_reads_to_settle = aperture_settle_reads > 1 ? aperture_settle_reads - 1 : 0;
      }
      return ptp::PTP_RC_OK;
    case ptp::PANASONIC_PROP_SHUTTER:
      if (mode == ExposureMode::kAperturePriority || mode == ExposureMode::kProgram) {
        return refusal_code;
      }
      // Aperture priority and program were refused above, so this is what turns bulb away in
      // shutter priority.
      if (value == ptp::PANASONIC_SHUTTER_BULB && mode != ExposureMode::kManual)
        return refusal_code;
      shutter = value;
      return ptp::PTP_RC_OK;
    default:
      return ptp::PTP_RC_DevicePropNotSupported;
  }
}

// ---- Camera: exposure knobs ----

void Camera::set_exposure_mode(ExposureMode mode) {
  std::lock_guard lock(s_->mutex);
  s_->mode = mode;
}

ExposureMode Camera::exposure_mode() const {
  std::lock_guard lock(s_->mutex);
  return s_->mode;
}

void Camera::set_iso(std::uint32_t value) {
  std::lock_guard lock(s_->mutex);
  s_->iso = value;
}

std::uint32_t Camera::iso() const {
  std::lock_guard lock(s_->mutex);
  return s_->auto_iso_locked ? ptp::PANASONIC_ISO_AUTO : s_->iso;
}

// Sets the body directly, past the checks of set_property, and cancels any settling so that the
// next read shows this value at once.
void Camera::set_aperture(std::uint16_t tenths) {
  std::lock_guard lock(s_->mutex);
  s_->aperture = tenths;
  s_->aperture_shown = tenths;
  s_->aperture_reads_to_settle = 0;
}

std::uint16_t Camera::aperture() const {
  std::lock_guard lock(s_->mutex);
  // The real aperture, even while property reads still show the one before it.
  return s_->aperture;
}

void Camera::set_shutter(std::uint32_t code) {
  std::lock_guard lock(s_->mutex);
  s_->shutter = code;
}

std::uint32_t Camera::shutter() const {
  std::lock_guard lock(s_->mutex);
  return s_->shutter;
}

void Camera::set_drive_mode(std::uint16_t mode) {
  std::lock_guard lock(s_->mutex);
  s_->drive_mode = mode;
}

std::uint16_t Camera::drive_mode() const {
  std::lock_guard lock(s_->mutex);
  return s_->drive_mode;
}

void Camera::set_auto_iso(bool locked) {
  std::lock_guard lock(s_->mutex);
  s_->auto_iso_locked = locked;
}

void Camera::set_aperture_readable(bool readable) {
  std::lock_guard lock(s_->mutex);
  s_->aperture_readable = readable;
}

void Camera::set_aperture_settle_reads(int n) {
  std::lock_guard lock(s_->mutex);
  // The count includes the read that first shows the new value, so 1 means no stale reads. It
  // takes effect at the next aperture write, not on a settling under way.
  s_->aperture_settle_reads = n < 1 ? 1 : n;
}

void Camera::set_mode_refusal_code(std::uint16_t code) {
  std::lock_guard lock(s_->mutex);
  s_->refusal_code = code;
}

void Camera::restrict_values(std::uint32_t prop, std::vector<std::uint32_t> accepted) {
  std::lock_guard lock(s_->mutex);
  s_->accepted_values[prop] = std::move(accepted);
}

void Camera::override_property_payload(std::uint32_t prop, std::optional<Bytes> payload) {
  std::lock_guard lock(s_->mutex);
  // A present but empty payload is still an override and answers with an empty data phase; only an
  // absent one brings back the computed answer.
  if (payload) {
    s_->property_payloads[prop] = std::move(*payload);
  } else {
    s_->property_payloads.erase(prop);
  }
}

int Camera::property_writes() const {
  std::lock_guard lock(s_->mutex);
  return s_->property_writes;
}

}  // namespace tavro::sim
