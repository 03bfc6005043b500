// Device information (the DeviceInfo dataset) and the battery level.
#include "datasets.hpp"
#include "tavro/log.hpp"
#include "tavro/tavro_ptp.hpp"
#include "tavro/text.hpp"
#include "transport.hpp"

namespace tavro {

namespace ptp {

std::pair<std::string, std::size_t> parse_ptp_string(ByteView data, std::size_t offset) {
  if (offset >= data.size()) return {std::string(), offset};
  std::size_t count = data[offset];
  offset += 1;
  if (count == 0) return {std::string(), offset};
  // The count includes the terminator: a count of 4 means 3 units, 6 bytes of text, and the next
  // field 8 bytes after the count byte.
  std::size_t char_bytes = (count - 1) * 2;
  // The returned offset lies past the data, so later strings read as empty and later arrays are
  // not skipped.
  if (offset + char_bytes > data.size()) return {std::string(), offset + char_bytes};
  auto text = decode_utf16le(data.data() + offset, count - 1);
  // Text that cannot be decoded reads as empty, yet the offset still moves on, keeping the
  // following fields aligned.
  return {text ? std::move(*text) : std::string(), offset + count * 2};
}

std::size_t skip_ptp_array(ByteView data, std::size_t offset, std::size_t item_size) {
  // Testing the offset first keeps the unsigned subtraction from wrapping round.
  if (offset > data.size() || data.size() - offset < 4) return offset;
  // A count of 3 with 2-byte items passes over 4 + 6 = 10 bytes. The result may lie beyond the
  // data, which the next step checks for itself.
  return offset + 4 + static_cast<std::size_t>(get_u32(data, offset)) * item_size;
}

DeviceInfo parse_device_info(ByteView d, std::size_t* serial_at) {
  DeviceInfo info;
  info.standard_version = get_u16(d, 0);
  info.vendor_extension_id = get_u32(d, 2);
  info.vendor_extension_version = get_u16(d, 6);
  std::size_t offset = parse_ptp_string(d, 8).second;  // vendor extension description
  offset += 2;                                         // functional mode
  for (int i = 0; i < 5; ++i) offset = skip_ptp_array(d, offset, 2);
  std::tie(info.manufacturer, offset) = parse_ptp_string(d, offset);
  std::tie(info.model, offset) = parse_ptp_string(d, offset);
  std::tie(info.device_version, offset) = parse_ptp_string(d, offset);
  // Taken before the next line moves offset past the serial.
  if (serial_at) *serial_at = offset;
  std::tie(info.serial_number, offset) = parse_ptp_string(d, offset);
  return info;
}

}  // namespace ptp

std::optional<std::int64_t> TavroPTP::get_battery_level() {
  const auto r =
      link_->transact(ptp::Request::query(PTP_OC_GetDevicePropValue, {PTP_DPC_BatteryLevel}));
  if (!r.ok() || !r.data || r.data->empty()) return std::nullopt;
  return (*r.data)[0];
}

std::optional<DeviceInfo> TavroPTP::get_device_info() {
  const auto r = link_->transact(ptp::Request::query(PTP_OC_GetDeviceInfo));
  // Eight bytes are the three fixed fields, 2 + 4 + 2; whatever is cut off after them reads as
  // empty text.
  if (!r.ok() || !r.data || r.data->size() < 8) return std::nullopt;
  try {
    return ptp::parse_device_info(*r.data);
  } catch (const std::exception& e) {
    ptp_log.error("Error parsing device info: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace tavro
