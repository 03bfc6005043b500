// The walking steps of PTP datasets, internal to the driver: a PTP string
// and a PTP array, and the DeviceInfo dataset they walk. Each stays within
// `data`, whatever the counts claim.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "tavro/bytes.hpp"
#include "tavro/tavro_ptp.hpp"

namespace tavro::ptp {

// A PTP string at `offset`: one byte holding the count of UTF-16 code units
// including the terminator, then the units. Returns the text and the offset
// where the next field begins; text that does not fit reads as empty.
std::pair<std::string, std::size_t> parse_ptp_string(ByteView data, std::size_t offset);

// Passes over a PTP array (a 32-bit count, then the items) at `offset`.
std::size_t skip_ptp_array(ByteView data, std::size_t offset, std::size_t item_size = 2);

// The DeviceInfo dataset's fields up to the serial number; `serial_at`, when
// given, takes the offset of the serial's PTP string. Throws
// std::out_of_range for a dataset too short for its fixed fields.
DeviceInfo parse_device_info(ByteView data, std::size_t* serial_at = nullptr);

}  // namespace tavro::ptp
