// The service's requests on the card: the newest files, one object to a
// file, live-view frames; "shoot" and "import" through the tethering engine.
#include <stdexcept>
#include <thread>

#include "file_names.hpp"
#include "tavro/atomic_file.hpp"
#include "tavro/text.hpp"
#include "tavro_helper.hpp"

namespace tavro::helper {

namespace {

using WallTime = std::chrono::system_clock::time_point;

double ms_between(WallTime from, WallTime to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Whether the newest file of `wanted` may be this one.
bool is_of(LatestFile wanted, FileKind kind) {
  switch (wanted) {
    case LatestFile::raw:
      return kind == FileKind::raw;
    case LatestFile::jpeg:
      return kind == FileKind::jpeg;
    case LatestFile::any:
      break;
  }
  return true;
}

}  // namespace

std::string_view to_string(ShotFiles files) {
  switch (files) {
    case ShotFiles::raw:
      return "raw";
    case ShotFiles::jpeg:
      return "jpeg";
    case ShotFiles::both:
      break;
  }
  return "both";
}

std::string_view to_string(LatestFile kind) {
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

// ---- free functions ----

std::string safe_filename(std::string_view name, std::uint32_t handle) {
  std::string out = name_text(name);
  if (!out.empty() && out[0] == '.') out[0] = '_';
  if (out.empty()) out = fmt::format("object_{}", handle);
  // Cut on a character boundary, keeping the extension.
  if (out.size() > 255) out = name_with_suffix(out, "", 255);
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

FilesResult Helper::files(const FilesRequest& request) {
  const std::int64_t n = request.limit;
  FilesResult result;
  if (n <= 0) {
    tethering_.card();  // what the card held at "connect" is learned all the same
    return result;
  }
  tethering_.newest_files([&](const ObjectInfo& info) {
    result.files.push_back(CardFile{info.handle, info.filename, info.compressed_size,
                                    file_kind(info), info.storage_id});
    return static_cast<std::int64_t>(result.files.size()) < n;
  });
  return result;
}

// ---- one object to a file ----

DownloadResult Helper::download(const DownloadRequest& request) {
  const std::string& path = request.out;
  std::optional<std::uint32_t> wanted_handle;
  std::optional<LatestFile> wanted_kind;
  if (auto handle = std::get_if<std::uint32_t>(&request.object)) {
    wanted_handle = *handle;
  } else {
    wanted_kind = std::get<LatestFile>(request.object);
  }
  AtomicFile::check_replaceable(path);  // before anything is asked of the camera
  TavroPTP& cam = bound_cam();
  tethering_.card();

  const WallTime t0 = std::chrono::system_clock::now();
  std::optional<ObjectInfo> info;
  if (wanted_handle) {
    info = cam.get_object_info(*wanted_handle);
    if (!info) throw std::runtime_error(fmt::format("object {} not found", *wanted_handle));
    if (info->is_folder)
      throw std::runtime_error(fmt::format("object {} is a folder", *wanted_handle));
  } else {
    tethering_.newest_files([&](const ObjectInfo& i) {
      if (is_of(*wanted_kind, file_kind(i))) {
        info = i;
        return false;
      }
      return true;
    });
    if (!info) {
      throw std::runtime_error(
          *wanted_kind == LatestFile::any
              ? std::string("no file on the card")
              : fmt::format("no {} file on the card", to_string(*wanted_kind)));
    }
  }
  auto bytes = cam.download_object_to_file(info->handle, info->compressed_size, path);
  if (!bytes) {
    throw std::runtime_error(
        fmt::format("download of {} (handle {}) failed", info->filename, info->handle));
  }
  return {SavedFile{path, info->filename, *bytes, file_kind(*info), std::nullopt},
          ms_between(t0, std::chrono::system_clock::now())};
}

// ---- live view ----

LiveviewResult Helper::liveview(const LiveviewRequest& request) {
  const std::optional<std::string>& path = request.out;
  if (path) AtomicFile::check_replaceable(*path);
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

// ---- tethering ----

namespace {

// A camera busy storing (a burst, a full buffer) answers a release Device
// Busy; "shoot" tries again this often until its time-out.
constexpr auto kBusyRetry = std::chrono::milliseconds(100);

bool answered_busy(const TavroPTP& cam) {
  const auto last = cam.last_transaction();
  return last && last->opcode == PANASONIC_OC_Capture && last->response_code == PTP_RC_DeviceBusy;
}

}  // namespace

ShootResult Helper::shoot(const ShootRequest& request) {
  using Steady = std::chrono::steady_clock;
  const auto until = Steady::now() + Ledger::span(std::chrono::duration<double>(request.timeout_s));
  ShootResult result = tethering_.shoot(
      request, [&](std::chrono::system_clock::time_point* released, ReleaseId* release) {
        for (;;) {
          Shot shot = single_shot(request.exposure, released, release);
          if (shot.fired || !answered_busy(bound_cam())) return shot;
          if (interrupted_ && interrupted_()) return shot;
          if (Steady::now() + kBusyRetry >= until) return shot;
          std::this_thread::sleep_for(kBusyRetry);
        }
      });
  result.confirmation = confirmation();
  return result;
}

ImportResult Helper::import(const ImportRequest& request) {
  return tethering_.import(request);
}

}  // namespace tavro::helper
