// Shutter release (single shot, bulb start and stop) and live view.
#include <algorithm>

#include "tavro/log.hpp"
#include "tavro/tavro_ptp.hpp"
#include "tavro/text.hpp"
#include "transport.hpp"

namespace tavro {

namespace {
constexpr unsigned kReleaseTimeoutMs = 3000;
constexpr unsigned kLiveViewDataTimeoutMs = 2000;
}  // namespace

bool TavroPTP::release_command(std::uint32_t sub_code, const char* ok_line,
                               const char* refused_prefix, const char* no_response_line) {
  const auto code = link_
                        ->transact(ptp::Request::command(PANASONIC_OC_Capture, {sub_code})
                                       .with_response_timeout(kReleaseTimeoutMs))
                        .code;
  if (code == PTP_RC_OK) {
    ptp_log.info("{}", ok_line);
    return true;
  }
  if (code && *code != 0) {
    ptp_log.error("{}: {:#06x}", refused_prefix, *code);
  } else {
    ptp_log.error("{}", no_response_line);
  }
  return false;
}

bool TavroPTP::capture() {
  return release_command(PANASONIC_CAPTURE_SINGLE, "Capture triggered successfully",
                         "Capture failed", "Capture timeout");
}

bool TavroPTP::bulb_start() {
  return release_command(PANASONIC_CAPTURE_BULB_START, "Bulb exposure started (shutter open)",
                         "Bulb start failed", "Timeout");
}

bool TavroPTP::bulb_stop() {
  return release_command(PANASONIC_CAPTURE_BULB_STOP, "Bulb exposure stopped (shutter closed)",
                         "Bulb stop failed", "Timeout");
}

bool TavroPTP::set_bulb_mode() {
  bool ok = set_property(PANASONIC_PROP_SHUTTER, SHUTTER_BULB, 4);
  if (ok) {
    ptp_log.info("Camera set to BULB mode");
  } else {
    ptp_log.error("Failed to set BULB mode");
  }
  return ok;
}

std::optional<Bytes> TavroPTP::get_live_view_frame() {
  auto data = link_
                  ->transact(ptp::Request::query(PANASONIC_OC_GetLiveViewFrame)
                                 .with_data_timeout(kLiveViewDataTimeoutMs))
                  .data;
  if (!data || data->empty()) return std::nullopt;
  const std::uint8_t soi[] = {0xFF, 0xD8};
  const std::uint8_t eoi[] = {0xFF, 0xD9};
  auto start = std::search(data->begin(), data->end(), std::begin(soi), std::end(soi));
  if (start == data->end()) return std::nullopt;
  auto end = std::search(start, data->end(), std::begin(eoi), std::end(eoi));
  if (end == data->end()) return std::nullopt;
  return Bytes(start, end + 2);
}

bool TavroPTP::bulb_capture(double duration, const std::optional<Value>& iso,
                            const std::optional<Value>& aperture) {
  if (iso) set_iso(*iso);
  if (aperture) set_aperture(*aperture);
  if (!set_bulb_mode()) return false;
  sleep_(0.1);
  if (!bulb_start()) return false;
  ptp_log.info("Exposing for {} seconds...", format_double(duration));
  sleep_(duration);
  return bulb_stop();
}

bool TavroPTP::capture_with_settings(const std::optional<Value>& iso,
                                     const std::optional<Value>& aperture,
                                     const std::optional<Value>& shutter_speed) {
  if (!set_exposure(iso, aperture, shutter_speed)) return false;
  sleep_(0.1);
  return capture();
}

}  // namespace tavro
