#include "object_download.hpp"

#include "tavro/constants.hpp"
#include "tavro/log.hpp"

namespace tavro::ptp {

Request get_object(std::uint32_t handle) {
  return Request::query(PTP_OC_GetObject, {handle}).with_data_timeout(kObjectReadTimeoutMs);
}

bool came_whole(std::uint32_t handle, const Response& r, std::optional<std::uint64_t> received,
                std::uint64_t size) {
  if (r.code != PTP_RC_OK) {
    if (r.code && *r.code != 0) {
      ptp_log.error("Download failed for handle {}: {:#06x}", handle, *r.code);
    } else {
      ptp_log.error("Timeout");
    }
    return false;
  }
  if (r.cut_short || !received || *received < size) {
    // The camera ended the data phase, and said so, before the object's size.
    ptp_log.error("Download of handle {} ended at {}/{} bytes", handle, received.value_or(0), size);
    return false;
  }
  if (r.ran_past) {
    // More came than the object holds: the bytes cannot be trusted as its.
    ptp_log.error("Download of handle {} ran past its {} bytes", handle, size);
    return false;
  }
  return true;
}

}  // namespace tavro::ptp
