// Object listing and ObjectInfo: handles by storage, format and parent, and
// the fields of one object that the driver needs.

#include <algorithm>
#include <cstdint>

#include "object_download.hpp"
#include "tavro/card.hpp"
#include "tavro/log.hpp"
#include "tavro/tavro_ptp.hpp"
#include "tavro/text.hpp"
#include "transport.hpp"

namespace tavro {
namespace {

// An ObjectInfo payload of exactly 52 bytes is accepted: it has all the fixed fields but no name
// or date, and both stay empty. One byte less and the whole answer is refused.
constexpr std::size_t kObjectInfoFixedSize = 52;
constexpr std::size_t kFilenameOffset = 52;

}  // namespace

FileKind file_kind(const ObjectInfo& info) {
  if (info.is_raw) return FileKind::raw;
  if (info.is_jpeg) return FileKind::jpeg;
  return FileKind::other;
}

std::string_view to_string(FileKind kind) {
  switch (kind) {
    case FileKind::raw:
      return "raw";
    case FileKind::jpeg:
      return "jpeg";
    case FileKind::other:
      break;
  }
  return "other";
}

std::vector<std::uint32_t> TavroPTP::get_object_handles(std::uint32_t storage_id,
                                                        std::uint32_t format_code,
                                                        std::uint32_t parent) {
  return read_u32_array(PTP_OC_GetObjectHandles, {storage_id, format_code, parent});
}

// Absent when the camera refuses, sends no data or sends less than the fixed part. The handle is
// copied from the argument because the payload does not carry it.
std::optional<ObjectInfo> TavroPTP::get_object_info(std::uint32_t handle) {
  const auto r = link_->transact(ptp::Request::query(PTP_OC_GetObjectInfo, {handle}));
  if (!r.ok() || !r.data || r.data->size() < kObjectInfoFixedSize) return std::nullopt;
  const ByteView p = *r.data;

  ObjectInfo info;
  info.handle = handle;
  info.storage_id = get_u32(p, 0);
  info.format = get_u16(p, 4);
  info.compressed_size = get_u32(p, 8);
  // The name must fit whole, terminator unit included; a length that runs
  // past the payload leaves the name empty rather than half read.
  if (p.size() > kFilenameOffset) {
    // The length byte counts UTF-16 units with the terminator, so decoding takes one unit less. A
    // name of 5 characters has units 6 and fills bytes 53 to 64, which puts the date's length byte
    // at 65.
    const std::size_t units = p[kFilenameOffset];
    if (units > 0 && kFilenameOffset + 1 + 2 * units <= p.size()) {
      auto name = decode_utf16le(p.data() + kFilenameOffset + 1, units - 1);
      // A name with an unpaired surrogate does not lose the object: it is called by its handle
      // instead, such as handle_17.
      info.filename = name ? std::move(*name) : fmt::format("handle_{}", handle);
    }
    // The capture date follows the name, as a string of its own.
    const std::size_t date_at = kFilenameOffset + 1 + 2 * units;
    // A name that ran past the payload also puts date_at past its end, so no date is read from the
    // wrong place.
    if (date_at < p.size()) {
      const std::size_t date_units = p[date_at];
      if (date_units > 0 && date_at + 1 + 2 * date_units <= p.size()) {
        auto date = decode_utf16le(p.data() + date_at + 1, date_units - 1);
        if (date) info.capture_date = std::move(*date);
      }
    }
  }
  info.is_folder = info.format == PTP_OFC_Folder;
  info.is_raw = info.format == PTP_OFC_RAW;
  info.is_jpeg = info.format == PTP_OFC_EXIF_JPEG;
  return info;
}

std::optional<std::uint32_t> TavroPTP::find_dcim_folder() {
  return Card(*this).find_dcim_folder();
}

// Latest means the highest handle number; the capture date is not consulted. A given folder has
// its own children searched, otherwise the files of the DCIM subfolders are gathered first.
std::optional<ObjectInfo> TavroPTP::find_latest_file(
    std::optional<std::uint32_t> folder_handle, const std::optional<std::string>& format_filter,
    std::size_t check_count) {
  std::vector<std::uint32_t> handles;
  if (folder_handle) {
    handles = get_object_handles(PTP_ALL_STORAGES, 0, *folder_handle);
  } else {
    auto dcim = find_dcim_folder();
    if (!dcim) {
      ptp_log.error("DCIM folder not found");
      return std::nullopt;
    }
    Card card(*this);
    card.each_subfolder(*dcim, [&](const ObjectInfo& sub) {
      auto files = card.children(sub.handle);
      handles.insert(handles.end(), files.begin(), files.end());
      return true;
    });
  }
  if (handles.empty()) return std::nullopt;

  // An empty filter counts as none. One that is neither raw nor jpeg matches no file, so the
  // result is absent.
  if (format_filter && !format_filter->empty()) {
    const bool want_raw = *format_filter == "raw";
    const bool want_jpeg = *format_filter == "jpeg";
    std::optional<ObjectInfo> best;
    for (std::uint32_t h : handles) {
      auto info = get_object_info(h);
      if (!info || info->is_folder) continue;
      if (!((want_raw && info->is_raw) || (want_jpeg && info->is_jpeg))) continue;
      if (!best || info->handle > best->handle) best = std::move(info);
    }
    return best;
  }

  // Without a filter only the newest few are looked at: one information read
  // each instead of one per file on the card.
  std::stable_sort(handles.begin(), handles.end(), std::greater<>());
  // With handles 5, 9, 7, 3 and a check_count of 2, only 9 and 7 are read. If both are folders or
  // unreadable the result is absent, though 5 might be a file.
  handles.resize(std::min(handles.size(), check_count));
  for (std::uint32_t h : handles) {
    auto info = get_object_info(h);
    if (info && !info->is_folder) return info;
  }
  return std::nullopt;
}

// Without a size, one more transaction asks for it, and the answer comes from a 32-bit field. A
// partial download is not returned.
std::optional<Bytes> TavroPTP::download_object(std::uint32_t handle,
                                               std::optional<std::uint64_t> size) {
  if (!size) {
    auto info = get_object_info(handle);
    if (!info) return std::nullopt;
    size = info->compressed_size;
  }
  auto r = link_->transact_object(ptp::get_object(handle), *size);
  // No data phase stays distinct from an empty one: came_whole accepts zero bytes for an object of
  // size 0, but not an absent count.
  const auto received = r.data ? std::optional<std::uint64_t>(r.data->size()) : std::nullopt;
  if (!ptp::came_whole(handle, r, received, *size)) return std::nullopt;
  return std::move(r.data);
}

}  // namespace tavro
