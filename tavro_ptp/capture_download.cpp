// One picture and its file in a single call.
//
// The camera lists an object only in sessions opened after it was stored,
// so after the shutter release the driver ends the session, resets the
// device and binds it again before it looks for the new file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <set>
#include <system_error>

#include "platform.hpp"
#include "tavro_ptp.hpp"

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

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// Opens a new file beside `path` for the download to be written into. The
// mode 0666 lets the process umask decide the permissions, as a plain
// create would.
std::pair<int, std::string> create_temporary_beside(const std::string& path) {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device entropy;
  std::mt19937 gen(entropy());
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = path + ".";
    for (int i = 0; i < 6; ++i) candidate += kAlphabet[pick(gen)];
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return {fd, std::move(candidate)};
    if (errno != EEXIST) throw_errno(errno, path);
  }
  throw_errno(EEXIST, path);
}

void write_all(int fd, ByteView bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, path);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

// Writes the bytes to a temporary file in the same folder and renames it
// over `path` only once they are safely on disk: a write that fails half
// way (a full disk) leaves any earlier file at `path` untouched and no
// truncated file behind.
void save_atomically(const std::string& path, ByteView bytes) {
  auto [fd, temporary] = create_temporary_beside(path);
  try {
    write_all(fd, bytes, path);
    if (!platform::flush_to_medium(fd)) throw_errno(errno, path);
    const int fd_to_close = fd;
    fd = -1;
    if (::close(fd_to_close) != 0) throw_errno(errno, path);
    if (::rename(temporary.c_str(), path.c_str()) != 0) throw_errno(errno, path);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
}

}  // namespace

TavroPTP::CaptureResult TavroPTP::capture_and_download(
    const std::optional<Value>& iso, const std::optional<Value>& aperture,
    const std::optional<Value>& shutter_speed, const std::optional<std::string>& output_path,
    const std::optional<std::string>& format_filter, double wait_time) {
  const CaptureResult failure;

  // What the card holds now, so the new file can be told apart afterwards.
  std::set<std::uint32_t> before;
  if (auto dcim = find_dcim_folder()) {
    for (std::uint32_t sub : get_object_handles(codes::kAllStorages, 0, *dcim)) {
      auto info = get_object_info(sub);
      if (!info || !info->is_folder) continue;
      for (std::uint32_t h : get_object_handles(codes::kAllStorages, 0, sub)) before.insert(h);
    }
  }

  if (is_given(iso) || is_given(aperture) || is_given(shutter_speed)) {
    if (!set_exposure(iso, aperture, shutter_speed)) {
      ptp_log.error("Failed to set exposure settings");
      return failure;
    }
    sleep_(0.1);
  }
  if (!capture()) {
    ptp_log.error("Capture failed");
    return failure;
  }
  sleep_(wait_time);  // the camera writes the file to the card meanwhile

  // A fresh session is the only way to see the new object.
  close_session();
  if (dev_) {
    try {
      dev_->reset_device();
    } catch (...) {
    }
  }
  // The old handle is closed now rather than at the next binding: a caller
  // that shoots all night must not collect one open descriptor per shot.
  release_device();
  ep_in_.reset();
  ep_out_.reset();
  connected_ = false;

  for (int attempt = 0; attempt < 3; ++attempt) {
    sleep_(0.5 + 0.5 * attempt);
    try {
      connect();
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

  auto dcim = find_dcim_folder();
  if (!dcim) {
    ptp_log.error("DCIM folder not found after reconnect");
    return failure;
  }
  std::optional<ObjectInfo> found;
  for (std::uint32_t sub : get_object_handles(codes::kAllStorages, 0, *dcim)) {
    auto folder = get_object_info(sub);
    if (!folder || !folder->is_folder) continue;
    for (std::uint32_t h : get_object_handles(codes::kAllStorages, 0, sub)) {
      if (before.count(h) != 0) continue;
      auto info = get_object_info(h);
      if (!info || info->is_folder) continue;
      if (format_filter == "raw" && !info->is_raw) continue;
      if (format_filter == "jpeg" && !info->is_jpeg) continue;
      found = std::move(info);
      break;
    }
    if (found) break;
  }
  if (!found) {
    ptp_log.error("Could not find captured file");
    return failure;
  }
  ptp_log.info("Found new file: {} ({} bytes)", found->filename, found->compressed_size);

  auto data = download_object(found->handle, found->compressed_size);
  if (!data) {
    ptp_log.error("Download failed");
    return failure;
  }
  if (output_path && !output_path->empty()) {
    save_atomically(*output_path, *data);
    ptp_log.info("Saved to {}", *output_path);
    CaptureResult saved;
    saved.saved = true;
    return saved;
  }
  CaptureResult result;
  result.filename = std::move(found->filename);
  result.data = std::move(data);
  return result;
}

}  // namespace tavro
