// Card maintenance: files per slot, single deletions, whole-card clean-up
// and formatting. The two bulk destructive operations refuse to act unless
// the caller confirms explicitly.
//
// The DCIM walks here recognise the folder by the walks' rule of Card (its
// exact name, folder or not); finding files uses the looser lookup rule.
#include <set>

#include "tavro/card.hpp"
#include "tavro/log.hpp"
#include "tavro/tavro_ptp.hpp"
#include "transport.hpp"

namespace tavro {
namespace {

// Bits 16 to 31 of a storage ID name the card slot; anything but slot 2 is
// treated as the first slot.
int slot_of(std::uint32_t storage_id) {
  return ((storage_id >> 16) & 0xFFFF) == 2 ? 2 : 1;
}

}  // namespace

std::map<int, std::int64_t> TavroPTP::count_files_on_storage() {
  std::map<int, std::int64_t> counts{{1, 0}, {2, 0}};
  std::set<std::uint32_t> seen_subfolders;
  Card card(*this);
  for (std::uint32_t top : card.children(PTP_TOP_LEVEL)) {
    auto top_info = get_object_info(top);
    if (!top_info || !Card::is_dcim_for_walks(*top_info)) continue;
    for (std::uint32_t sub : card.children(top)) {
      // Marked before its information is read, so a subfolder listed under
      // two DCIM objects is counted once even if it cannot be read.
      if (!seen_subfolders.insert(sub).second) continue;
      auto sub_info = get_object_info(sub);
      if (!sub_info || !sub_info->is_folder) continue;
      counts[slot_of(sub_info->storage_id)] += static_cast<std::int64_t>(card.children(sub).size());
    }
  }
  return counts;
}

bool TavroPTP::delete_object(std::uint32_t handle, std::uint32_t format_code) {
  return link_->transact(ptp::Request::command(PTP_OC_DeleteObject, {handle, format_code})).ok();
}

bool TavroPTP::format_storage(std::uint32_t storage_id, bool confirm) {
  if (!confirm) {
    ptp_log.warning("format_storage called without confirm=True, aborting");
    return false;
  }
  ptp_log.info("Formatting storage 0x{:08x}...", storage_id);
  const auto code =
      link_->transact(ptp::Request::command(PTP_OC_FormatStore, {storage_id, 0})).code;
  if (code == PTP_RC_OK) {
    ptp_log.info("Storage 0x{:08x} formatted successfully", storage_id);
    return true;
  }
  if (!code || *code == 0) {
    ptp_log.error("Timeout");
  } else {
    ptp_log.error("Format failed with response code: 0x{:04x}", *code);
  }
  return false;
}

std::int64_t TavroPTP::delete_all_files(std::optional<std::uint32_t> storage_id, bool confirm) {
  if (!confirm) {
    ptp_log.warning("delete_all_files called without confirm=True, aborting");
    return -1;
  }
  std::int64_t deleted = 0;
  Card card(*this);
  const auto roots = card.children(PTP_TOP_LEVEL);
  ptp_log.info("Found {} root handles", roots.size());
  for (std::uint32_t top : roots) {
    auto dcim = get_object_info(top);
    if (!dcim || !Card::is_dcim_for_walks(*dcim)) continue;
    if (storage_id && *storage_id != dcim->storage_id) {
      ptp_log.info("Skipping DCIM on storage {:#x} (filter: {:#x})", dcim->storage_id, *storage_id);
      continue;
    }
    ptp_log.info("Processing DCIM folder on storage {:#x}", dcim->storage_id);
    const auto subfolders = card.children(top);
    ptp_log.info("  Found {} subfolders in DCIM", subfolders.size());
    for (std::uint32_t sub : subfolders) {
      auto folder = get_object_info(sub);
      if (!folder || !folder->is_folder) continue;
      const auto files = card.children(sub);
      ptp_log.info("  Folder {}: {} files", folder->filename, files.size());
      for (std::uint32_t file : files) {
        auto info = get_object_info(file);
        if (!info || info->is_folder) continue;
        if (delete_object(file)) {
          ++deleted;
          if (deleted % 100 == 0) ptp_log.info("  Deleted {} files so far...", deleted);
        } else {
          ptp_log.warning("  Failed to delete: {}", info->filename);
        }
      }
    }
  }
  ptp_log.info("Total files deleted: {}", deleted);
  return deleted;
}

}  // namespace tavro
