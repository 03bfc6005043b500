// The command service: one camera session (Helper) behind a line protocol of
// one JSON request per input line and one JSON reply per output line.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "exposure_cache.hpp"
#include "listener.hpp"
#include "tavro/json.hpp"
#include "tavro/log.hpp"
#include "tavro/tavro_ptp.hpp"
#include "tethering.hpp"

namespace tavro::helper {

class StopRequest;  // stop_signals.hpp

// A camera's file name made safe as one file name inside a folder: path
// separators, control characters (C0, DEL, C1) and each byte that is not
// part of valid UTF-8 become '_', a leading dot becomes '_'
// (so neither "." nor ".." nor a hidden file can result), an empty name
// becomes "object_{handle}", and the result is cut to 255 bytes, keeping its
// extension.
std::string safe_filename(std::string_view name, std::uint32_t handle);

// Standard base64 (RFC 4648) with padding.
std::string base64(std::span<const std::uint8_t> bytes);

// Conversions of request fields. Both throw std::invalid_argument with a
// message naming the field for a value that cannot be converted.
std::optional<double> shutter_arg(const json::Value* shutter_s);
std::optional<Value> iso_arg(const json::Value* iso);

class Helper {
 public:
  // `profile` is given to every driver object the service makes (see
  // camera_profile_provider).
  explicit Helper(std::shared_ptr<usb::Backend> backend, ProfileProvider profile = {});
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // The commands, on the typed requests and results of commands.hpp.
  ConnectResult connect(const ConnectRequest& request);
  StatusResult status();
  StorageResult storage();
  FireResult fire(const FireRequest& request);
  ManualCheckResult manual_check();
  // Tethering: a single shot whose files land in `dir`; one object to a
  // file; the newest files of the card; one live-view frame.
  ShootResult shoot(const ShootRequest& request);
  DownloadResult download(const DownloadRequest& request);
  FilesResult files(const FilesRequest& request);
  LiveviewResult liveview(const LiveviewRequest& request);
  // Everything the camera stored since "connect" that no shot or import
  // took: the camera's own button, "fire" in every form.
  ImportResult import(const ImportRequest& request);
  void close() noexcept;

  // The capture confirmations counted so far.
  Confirmation confirmation();

  // For tests and benchmarks.
  TavroPTP* cam() { return cam_.get(); }
  void set_sleeper(Sleeper sleeper) { sleep_ = std::move(sleeper); }
  // Asked while a shot or an import waits for the camera: true ends the wait
  // (a stop signal arrived).
  void set_interrupted(std::function<bool()> interrupted) {
    tethering_.set_interrupted(interrupted);
    interrupted_ = std::move(interrupted);
  }

 private:
  TavroPTP& bound_cam();
  void start_event_reader();
  // `released`, `release`: when the release was sent, and its place in the
  // ledger (when not null).
  Shot single_shot(const ExposureRequest& exposure, std::chrono::system_clock::time_point* released,
                   ReleaseId* release);
  // A press held for `seconds` (the hold and bulb forms of "fire"); the
  // milliseconds from the press to its release.
  // `shot`, when it asks for one, gets the time of the press in released_at.
  double press_for(TavroPTP& cam, double seconds, Shot* shot = nullptr);
  // Returns at the instant `at` (at once when absent): sleeps, then spins
  // the last moment. A stop request ends the wait with an error.
  void wait_for_instant(const std::optional<std::chrono::system_clock::time_point>& at);
  std::optional<std::int64_t> battery();
  std::optional<std::int64_t> drive_mode();

  std::shared_ptr<usb::Backend> backend_;
  ProfileProvider profile_;
  std::unique_ptr<TavroPTP> cam_;
  ExposureCache exposure_;
  Tethering tethering_;
  std::function<bool()> interrupted_;
  Sleeper sleep_ = real_sleep;
  EventListener listener_;  // last: it stops before the rest goes
};

// The camera profile provider of the service: camera_profile.json beside the
// executable, read afresh on every ISO write; none when the executable's
// folder cannot be told.
ProfileProvider service_camera_profile();
CameraProfile read_camera_profile(const std::filesystem::path& file);
// The provider over one file. A missing file is no profile, as before; a file
// that exists but cannot be read or parsed also gives no profile, and one
// warning line on standard error, "Ignoring the camera profile {file}: {reason}".
ProfileProvider camera_profile_provider(const std::filesystem::path& file);

// The Panasonic cameras on USB as {"bus", "address", "usb_serial"} records,
// once the operating system's camera daemons are ended (free_camera_daemons).
json::Array list_devices(usb::Backend& backend);

// Handles one request line. Returns false when the line was "quit" (its reply
// is then in `reply` and no further line may be read). A blank line leaves
// `reply` empty. Otherwise `reply` holds one reply line, without line feed.
bool handle_line(Helper& helper, usb::Backend& backend, std::string_view line, std::string& reply);

// The command loop over two file descriptors; returns the exit status (0).
// Once `stop` (when given) is asked for, the loop starts no further request,
// not even one already waiting, and ends as at the end of input: the request
// in progress is finished and answered first, then the camera is closed.
int run_command_loop(Helper& helper, usb::Backend& backend, int in_fd, int out_fd,
                     const StopRequest* stop = nullptr);

}  // namespace tavro::helper
