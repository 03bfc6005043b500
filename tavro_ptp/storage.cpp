// Storage queries: the camera's storage IDs and the StorageInfo dataset of each.
//
// Every dataset here comes from the device and is parsed against the length
// that actually arrived; a count or a string length in it is a claim, never a
// size to allocate or a distance to trust.
#include <algorithm>

#include "tavro/log.hpp"
#include "tavro/tavro_ptp.hpp"
#include "tavro/text.hpp"
#include "transport.hpp"

namespace tavro {
namespace {

constexpr std::size_t kStorageInfoFixedSize = 26;
constexpr double kBytesPerGiB = 1073741824.0;

std::string storage_type_name(std::uint16_t type) {
  switch (type) {
    case 0:
      return "Undefined";
    case 1:
      return "Fixed ROM";
    case 2:
      return "Removable ROM";
    case 3:
      return "Fixed RAM";
    case 4:
      return "Removable RAM";
    default:
      return "Unknown";
  }
}

// Reads one string of the StorageInfo dataset at `pos` and moves `pos` past
// it. A length byte that promises more units than the payload holds is not
// believed: only the length byte itself is passed over, so the next field is
// looked for right behind it. The terminator unit must be present but is not
// examined.
std::string read_storage_string(ByteView payload, std::size_t& pos) {
  if (pos >= payload.size()) return {};
  const std::size_t units = payload[pos];
  const std::size_t end = pos + 1 + 2 * units;
  if (units == 0 || end > payload.size()) {
    pos += 1;
    return {};
  }
  auto text = decode_utf16le(payload.data() + pos + 1, units - 1);
  pos = end;
  return text ? std::move(*text) : std::string();
}

}  // namespace

std::vector<std::uint32_t> TavroPTP::read_u32_array(std::uint16_t opcode,
                                                    std::initializer_list<std::uint32_t> params) {
  ptp::Params list;
  for (std::uint32_t p : params) list.push_back(p);
  const auto r = link_->transact(ptp::Request::query(opcode, list));
  if (!r.ok() || !r.data || r.data->size() < 4) return {};
  const auto& data = r.data;
  // The element count is the smaller of what the camera claims and what the
  // payload holds, so a lying count costs nothing.
  const std::size_t held = (data->size() - 4) / 4;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(get_u32(*data, 0), held));
  std::vector<std::uint32_t> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(get_u32(*data, 4 + 4 * i));
  return out;
}

std::vector<std::uint32_t> TavroPTP::get_storage_ids() {
  return read_u32_array(PTP_OC_GetStorageIDs, {});
}

std::optional<StorageInfo> TavroPTP::get_storage_info(std::uint32_t storage_id) {
  const auto r = link_->transact(ptp::Request::query(PTP_OC_GetStorageInfo, {storage_id}));
  if (!r.ok() || !r.data || r.data->size() < kStorageInfoFixedSize) return std::nullopt;
  const ByteView p = *r.data;

  StorageInfo info;
  info.storage_id = storage_id;
  info.storage_type = get_u16(p, 0);
  info.storage_type_name = storage_type_name(info.storage_type);
  info.filesystem_type = get_u16(p, 2);
  info.access_capability = get_u16(p, 4);
  info.max_capacity_bytes = get_u64(p, 6);
  info.free_space_bytes = get_u64(p, 14);
  info.free_objects = get_u32(p, 22);
  std::size_t pos = kStorageInfoFixedSize;
  info.description = read_storage_string(p, pos);
  info.volume_label = read_storage_string(p, pos);

  // Modular subtraction then a signed view: a camera reporting more free
  // space than capacity gives a negative figure rather than a huge one.
  info.used_space_bytes =
      static_cast<std::int64_t>(info.max_capacity_bytes - info.free_space_bytes);
  const double used = static_cast<double>(info.used_space_bytes);
  info.max_capacity_gb =
      round_half_even(static_cast<double>(info.max_capacity_bytes) / kBytesPerGiB, 2);
  info.free_space_gb =
      round_half_even(static_cast<double>(info.free_space_bytes) / kBytesPerGiB, 2);
  info.used_space_gb = round_half_even(used / kBytesPerGiB, 2);
  // In double precision so that 100 x used cannot overflow.
  info.percent_used =
      info.max_capacity_bytes > 0
          ? round_half_even(100.0 * used / static_cast<double>(info.max_capacity_bytes), 1)
          : 0.0;
  return info;
}

std::vector<StorageInfo> TavroPTP::get_all_storage_info() {
  std::vector<StorageInfo> out;
  for (std::uint32_t id : get_storage_ids()) {
    if (auto info = get_storage_info(id)) out.push_back(std::move(*info));
  }
  return out;
}

}  // namespace tavro
