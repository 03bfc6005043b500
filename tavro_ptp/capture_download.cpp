// One picture and its files in a single call.
//
// The camera lists an object only in sessions opened after it was stored,
// so after the shutter release the driver ends the session, resets the
// device and binds it again before it looks for the new files.

#include <cerrno>
#include <cstdio>
#include <set>
#include <system_error>
#include <vector>

#include "tavro/atomic_file.hpp"
#include "tavro/card.hpp"
#include "tavro/log.hpp"
#include "tavro/tavro_ptp.hpp"

namespace tavro {
namespace {

// "Given" for the exposure step: zero and empty text mean "leave as is";
// anything else, "auto" included, asks for a change.
bool is_given(const std::optional<Value>& v) {
  if (!v) return false;
  if (const auto* i = std::get_if<std::int64_t>(&*v)) return *i != 0;
  if (const auto* d = std::get_if<double>(&*v)) return *d != 0.0;
  return !std::get<std::string>(*v).empty();
}

}  // namespace

std::vector<ObjectInfo> TavroPTP::capture_new_files(const std::optional<Value>& iso,
                                                    const std::optional<Value>& aperture,
                                                    const std::optional<Value>& shutter_speed,
                                                    const std::optional<std::string>& format_filter,
                                                    double wait_time, std::size_t most) {
  std::vector<ObjectInfo> found;

  // What the card holds now, so the new files can be told apart afterwards.
  std::set<std::uint32_t> before;
  Card card(*this);
  if (auto dcim = card.find_dcim_folder()) {
    card.each_subfolder(*dcim, [&](const ObjectInfo& sub) {
      for (std::uint32_t h : card.children(sub.handle)) before.insert(h);
      return true;
    });
  }

  if (is_given(iso) || is_given(aperture) || is_given(shutter_speed)) {
    if (!set_exposure(iso, aperture, shutter_speed)) {
      ptp_log.error("Failed to set exposure settings");
      return found;
    }
    sleep_(0.1);
  }
  if (!capture()) {
    ptp_log.error("Capture failed");
    return found;
  }
  sleep_(wait_time);  // the camera writes the files to the card meanwhile

  // A fresh session is the only way to see the new objects. The camera is
  // bound again by its serial and place, so that with several attached the
  // files come from the one that took them.
  const BoundCamera was = bound_camera();
  close_session();
  reset_port();
  // The old handle is closed now rather than at the next binding: a caller
  // that shoots all night must not collect one open descriptor per shot.
  close();

  for (int attempt = 0; attempt < 3; ++attempt) {
    sleep_(0.5 + 0.5 * attempt);
    try {
      bind_again(was);
      open_session(1);
      break;
    } catch (const std::exception& e) {
      if (attempt == 2) {
        throw TavroPTPError(fmt::format("Failed to reconnect after capture: {}", e.what()));
      }
    } catch (...) {
      if (attempt == 2) throw TavroPTPError("Failed to reconnect after capture: unknown error");
    }
  }

  auto dcim = card.find_dcim_folder();
  if (!dcim) {
    ptp_log.error("DCIM folder not found after reconnect");
    return found;
  }
  if (most == 0) return found;
  card.each_subfolder(*dcim, [&](const ObjectInfo& sub) {
    for (std::uint32_t h : card.children(sub.handle)) {
      if (before.count(h) != 0) continue;
      auto info = get_object_info(h);
      if (!info || info->is_folder) continue;
      if (format_filter == "raw" && !info->is_raw) continue;
      if (format_filter == "jpeg" && !info->is_jpeg) continue;
      found.push_back(std::move(*info));
      if (found.size() == most) return false;
    }
    return true;
  });
  if (found.empty()) ptp_log.error("Could not find captured file");
  return found;
}

TavroPTP::CaptureResult TavroPTP::capture_and_download(
    const std::optional<Value>& iso, const std::optional<Value>& aperture,
    const std::optional<Value>& shutter_speed, const std::optional<std::string>& output_path,
    const std::optional<std::string>& format_filter, double wait_time) {
  const CaptureResult failure;
  std::vector<ObjectInfo> files =
      capture_new_files(iso, aperture, shutter_speed, format_filter, wait_time, 1);
  if (files.empty()) return failure;
  ObjectInfo& found = files.front();
  ptp_log.info("Found new file: {} ({} bytes)", found.filename, found.compressed_size);

  auto data = download_object(found.handle, found.compressed_size);
  if (!data) {
    ptp_log.error("Download failed");
    return failure;
  }
  if (output_path && !output_path->empty()) {
    save_file_atomically(*output_path, *data);
    ptp_log.info("Saved to {}", *output_path);
    CaptureResult saved;
    saved.saved = true;
    return saved;
  }
  CaptureResult result;
  result.filename = std::move(found.filename);
  result.data = std::move(data);
  return result;
}

}  // namespace tavro
