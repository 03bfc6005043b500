// Tethering: each shot's files land on the computer, found through the
// camera's own object-stored events; single downloads, the newest files of
// the card, live-view frames; and the "hello" handshake.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>
#include <system_error>

#include "tavro/atomic_file.hpp"
#include "tavro/text.hpp"
#include "tavro_helper.hpp"

#ifndef TAVRO_VERSION
#define TAVRO_VERSION "unknown"
#endif

namespace tavro::helper {

namespace {

using WallTime = std::chrono::system_clock::time_point;
using Steady = std::chrono::steady_clock;

// After an object-stored event, how long a shot may take to report its next
// file (the JPEG after the RAW) before the shot counts as complete.
constexpr auto kNextEventGrace = std::chrono::milliseconds(1000);

double ms_between(WallTime from, WallTime to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

const char* format_name(const ObjectInfo& info) {
  if (info.is_raw) return "raw";
  if (info.is_jpeg) return "jpeg";
  return "other";
}

// A folder that a shot's files can be written into, checked before the
// shutter is released so that no picture is taken that cannot be saved.
void check_dir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    throw std::runtime_error(fmt::format("dir {}: {}", dir, std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) throw std::runtime_error(fmt::format("dir {}: not a directory", dir));
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    throw std::runtime_error(fmt::format("dir {}: not writable", dir));
  }
}

std::string join_path(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Which of a shot's files are wanted.
struct Want {
  bool raw = true;
  bool jpeg = true;
  const char* text = "both";
  bool takes(const ObjectInfo& info) const {
    if (info.is_raw) return raw;
    if (info.is_jpeg) return jpeg;
    return raw && jpeg;  // a file of another kind goes with "both" only
  }
};

Want wanted(ShotFiles files) {
  switch (files) {
    case ShotFiles::raw:
      return {true, false, "raw"};
    case ShotFiles::jpeg:
      return {false, true, "jpeg"};
    case ShotFiles::both:
      break;
  }
  return {};
}

const char* latest_name(LatestFile kind) {
  switch (kind) {
    case LatestFile::raw:
      return "raw";
    case LatestFile::jpeg:
      return "jpeg";
    case LatestFile::any:
      break;
  }
  return "any";
}

}  // namespace

// ---- free functions ----

json::Object hello() {
  json::Array commands;
  for (const char* c : kCommands) commands.emplace_back(c);
  return {{"version", TAVRO_VERSION}, {"commands", std::move(commands)}};
}

std::string safe_filename(std::string_view name, std::uint32_t handle) {
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    out += c == '/' || c == '\\' || c < 0x20 || c == 0x7F ? '_' : ch;
  }
  if (!out.empty() && out[0] == '.') out[0] = '_';
  if (out.empty()) out = fmt::format("object_{}", handle);
  if (out.size() > 255) {
    // Cut on a character boundary: never inside a UTF-8 sequence.
    std::size_t end = 255;
    while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
    out.resize(end);
  }
  return out;
}

std::string base64(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    out += kDigits[v >> 18 & 63];
    out += kDigits[v >> 12 & 63];
    out += kDigits[v >> 6 & 63];
    out += kDigits[v & 63];
  }
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const std::uint32_t v = bytes[i] << 16 | (two ? bytes[i + 1] << 8 : 0);
    out += kDigits[v >> 18 & 63];
    out += kDigits[v >> 12 & 63];
    out += two ? kDigits[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

// ---- the card's newest files ----

// The newest subfolder of the DCIM folder: the highest handle that is a folder.
std::optional<std::uint32_t> Helper::newest_folder() {
  TavroPTP& cam = bound_cam();
  auto dcim = cam.find_dcim_folder();
  if (!dcim) return std::nullopt;
  auto children = cam.get_object_handles(PTP_ALL_STORAGES, 0, *dcim);
  std::sort(children.begin(), children.end(), std::greater<>());
  for (std::uint32_t h : children) {
    auto info = cam.get_object_info(h);
    if (info && info->is_folder) return h;
  }
  return std::nullopt;
}

namespace {

// Visits the files of the DCIM subfolders newest first (folders from the
// highest handle down, files likewise), one information read per file,
// until `take` says enough.
void newest_files(TavroPTP& cam, const std::function<bool(const ObjectInfo&)>& take) {
  auto dcim = cam.find_dcim_folder();
  if (!dcim) return;
  auto folders = cam.get_object_handles(PTP_ALL_STORAGES, 0, *dcim);
  std::sort(folders.begin(), folders.end(), std::greater<>());
  for (std::uint32_t f : folders) {
    auto folder = cam.get_object_info(f);
    if (!folder || !folder->is_folder) continue;
    auto handles = cam.get_object_handles(PTP_ALL_STORAGES, 0, f);
    std::sort(handles.begin(), handles.end(), std::greater<>());
    for (std::uint32_t h : handles) {
      auto info = cam.get_object_info(h);
      if (!info || info->is_folder) continue;
      if (!take(*info)) return;
    }
  }
}

}  // namespace

FilesResult Helper::files(const FilesRequest& request) {
  const std::int64_t n = request.limit;
  TavroPTP& cam = bound_cam();
  FilesResult result;
  if (n > 0) {
    newest_files(cam, [&](const ObjectInfo& info) {
      result.files.push_back(CardFile{info.handle, info.filename, info.compressed_size,
                                      format_name(info), info.storage_id});
      return static_cast<std::int64_t>(result.files.size()) < n;
    });
  }
  return result;
}

// ---- one object to a file ----

DownloadResult Helper::download(const DownloadRequest& request) {
  const std::string& path = request.out;
  std::optional<std::uint32_t> wanted_handle;
  std::optional<std::string> wanted_format;
  if (auto handle = std::get_if<std::uint32_t>(&request.object)) {
    wanted_handle = *handle;
  } else {
    wanted_format = latest_name(std::get<LatestFile>(request.object));
  }
  TavroPTP& cam = bound_cam();

  const WallTime t0 = std::chrono::system_clock::now();
  std::optional<ObjectInfo> info;
  if (wanted_handle) {
    info = cam.get_object_info(*wanted_handle);
    if (!info) throw std::runtime_error(fmt::format("object {} not found", *wanted_handle));
    if (info->is_folder)
      throw std::runtime_error(fmt::format("object {} is a folder", *wanted_handle));
  } else {
    newest_files(cam, [&](const ObjectInfo& i) {
      if (*wanted_format == "any" || (*wanted_format == "raw" && i.is_raw) ||
          (*wanted_format == "jpeg" && i.is_jpeg)) {
        info = i;
        return false;
      }
      return true;
    });
    if (!info) {
      throw std::runtime_error(*wanted_format == "any"
                                   ? std::string("no file on the card")
                                   : fmt::format("no {} file on the card", *wanted_format));
    }
  }
  auto bytes = cam.download_object_to_file(info->handle, info->compressed_size, path);
  if (!bytes) {
    throw std::runtime_error(
        fmt::format("download of {} (handle {}) failed", info->filename, info->handle));
  }
  return {path, info->filename, *bytes, format_name(*info),
          ms_between(t0, std::chrono::system_clock::now())};
}

// ---- live view ----

LiveviewResult Helper::liveview(const LiveviewRequest& request) {
  const std::optional<std::string>& path = request.out;
  TavroPTP& cam = bound_cam();
  const WallTime t0 = std::chrono::system_clock::now();
  auto frame = cam.get_live_view_frame();
  if (!frame) throw std::runtime_error("no live-view frame");
  if (path) {
    // A frame is replaced many times a second and worthless after a crash:
    // it is renamed into place whole but not flushed to the medium, which
    // would cost more than the frame itself.
    save_file_atomically(*path, *frame, false);
    return {std::nullopt, static_cast<std::uint64_t>(frame->size()),
            ms_between(t0, std::chrono::system_clock::now())};
  }
  std::string encoded = base64(*frame);
  return {std::move(encoded), static_cast<std::uint64_t>(frame->size()),
          ms_between(t0, std::chrono::system_clock::now())};
}

// ---- a shot and its files ----

ShootResult Helper::shoot(const ShootRequest& request) {
  // Everything about the request is checked before the shutter moves.
  const std::string& folder = request.dir;
  const Want want = wanted(request.format);
  const double timeout = request.timeout_s;
  check_dir(folder);
  TavroPTP& cam = bound_cam();
  const bool listening = evt_thread_.joinable();

  // For a camera not known to name its objects in the events: what the
  // newest folder holds now, so that the new files can be told apart by
  // one listing afterwards instead of a walk over the card.
  std::optional<std::uint32_t> snap_folder;
  std::set<std::uint32_t> snap_handles;
  if (listening && events_carry_handles_ != true) {
    snap_folder = newest_folder();
    if (snap_folder) {
      for (auto h : cam.get_object_handles(PTP_ALL_STORAGES, 0, *snap_folder))
        snap_handles.insert(h);
    }
  }

  std::int64_t seen = confirmed_count();
  WallTime released{};
  ShootResult result;
  result.shot = single_shot(request.exposure, &released);
  const bool fired = result.shot.fired;

  std::vector<SavedFile>& files = result.files;
  std::vector<std::string> errors;
  std::optional<WallTime> last_closed;
  std::set<std::uint32_t> taken;  // handles already downloaded or passed over
  bool usb_failed = false;

  auto save = [&](const ObjectInfo& info) {
    taken.insert(info.handle);
    if (!want.takes(info)) return;
    const std::string name = safe_filename(info.filename, info.handle);
    const std::string path = join_path(folder, name);
    try {
      auto bytes = cam.download_object_to_file(info.handle, info.compressed_size, path);
      if (!bytes) {
        errors.push_back(fmt::format("download of {} failed", name));
        return;
      }
      last_closed = std::chrono::system_clock::now();
      SavedFile entry{path, name, *bytes, format_name(info), std::nullopt};
      if (name != info.filename) entry.camera_filename = info.filename;
      files.push_back(std::move(entry));
    } catch (const usb::UsbError& e) {
      usb_failed = true;
      errors.push_back(fmt::format("download of {} failed: {}", name, e.what()));
    } catch (const std::exception& e) {
      errors.push_back(e.what());
    }
  };

  if (!fired) {
    errors.emplace_back("the camera did not accept the release");
  } else if (!listening) {
    errors.emplace_back("the camera has no event endpoint: the shot cannot be confirmed");
  } else {
    const auto deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                              std::chrono::duration<double>(timeout));
    int events = 0;
    bool fallback = false;
    bool got_raw = false;
    bool got_jpeg = false;
    std::vector<std::uint32_t> vanished;
    try {
      while (!usb_failed) {
        const auto until =
            events == 0 ? deadline : std::min(deadline, Steady::now() + kNextEventGrace);
        auto batch = stored_events_after(seen, until);
        if (batch.empty()) break;
        for (const auto& ev : batch) {
          seen = ev.seq;
          ++events;
          if (!ev.handle) {
            fallback = true;
            continue;
          }
          auto info = cam.get_object_info(*ev.handle);
          if (!info) {
            // Gone already, or a handle the camera does not describe.
            vanished.push_back(*ev.handle);
            fallback = true;
            continue;
          }
          if (info->is_folder) continue;  // a new folder: its file has an event of its own
          events_carry_handles_ = true;
          got_raw = got_raw || info->is_raw;
          got_jpeg = got_jpeg || info->is_jpeg;
          if (taken.count(info->handle) == 0) save(*info);
          if (usb_failed) break;
        }
        // A shot stores at most a RAW and a JPEG: once what is wanted has
        // come, no further event is waited for.
        const bool complete =
            fallback ? events >= 2 : (!want.raw || got_raw) && (!want.jpeg || got_jpeg);
        if (complete) break;
      }
      if (events == 0) {
        errors.push_back(fmt::format("no object-stored event within {} s", format_double(timeout)));
      } else if (fallback && !usb_failed) {
        // The newest folder, compared with what it held before the shot.
        // Objects stored in a session may stay out of its listings until the
        // next one: then the session (not the USB binding) is opened anew.
        std::vector<std::uint32_t> fresh;
        for (int pass = 0; pass < 2 && fresh.empty(); ++pass) {
          if (pass == 1) {
            cam.close_session();
            cam.open_session();
          }
          auto newest = newest_folder();
          if (!newest) continue;
          for (auto h : cam.get_object_handles(PTP_ALL_STORAGES, 0, *newest)) {
            if (taken.count(h) != 0) continue;
            if (newest == snap_folder && snap_handles.count(h) != 0) continue;
            fresh.push_back(h);
          }
        }
        std::sort(fresh.begin(), fresh.end());
        bool found = false;
        for (auto h : fresh) {
          auto info = cam.get_object_info(h);
          if (!info || info->is_folder) continue;
          found = true;
          save(*info);
          if (usb_failed) break;
        }
        if (!found) {
          for (auto h : vanished)
            errors.push_back(fmt::format("object {} vanished before the download", h));
          if (vanished.empty())
            errors.emplace_back("the shot's files could not be found on the card");
        }
      }
    } catch (const std::exception& e) {
      errors.push_back(e.what());
    }
    if (files.empty() && errors.empty()) {
      errors.push_back(fmt::format("the shot stored no {} file", want.text));
    }
  }

  result.confirmation = confirmation();
  if (last_closed) result.ms_to_files = ms_between(released, *last_closed);
  if (!errors.empty()) {
    std::string text;
    for (const auto& e : errors) {
      if (!text.empty()) text += "; ";
      text += e;
    }
    result.error = std::move(text);
  }
  return result;
}

}  // namespace tavro::helper
