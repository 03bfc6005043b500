// The command service: one camera session (Helper) behind a line protocol of
// one JSON request per input line and one JSON reply per output line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "json.hpp"
#include "tavro_ptp.hpp"

namespace tavro::helper {

// Panasonic's object-stored event, counted as the confirmation of a shot.
inline constexpr std::uint16_t TAVRO_EVT_OBJECT_STORED = 0xC108;

// The text of every error raised for a command that needs a bound camera.
inline constexpr const char* kNoCameraMessage = "No camera connected";

// Conversions of request fields. Both throw std::invalid_argument with a
// message naming the field for a value that cannot be converted.
std::optional<double> shutter_arg(const json::Value* shutter_s);
std::optional<Value> iso_arg(const json::Value* iso);

class Helper {
 public:
  explicit Helper(std::shared_ptr<usb::Backend> backend = usb::default_backend());
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // Request members are passed as pointers: nullptr means missing.
  json::Object connect(const json::Value* address, const json::Value* bus);
  json::Object status();
  json::Object storage();
  json::Object fire(const json::Value* iso, const json::Value* aperture,
                    const json::Value* shutter_s, const json::Value* bulb_s,
                    const json::Value* hold_s);
  json::Object manual_check();
  void close() noexcept;

  // The confirmation fields: {"confirmed": n} and "confirm_age_s" once counted.
  json::Object _confirm_fields();

  // For tests and benchmarks.
  TavroPTP* cam() { return cam_.get(); }
  void set_sleeper(Sleeper sleeper) { sleep_ = std::move(sleeper); }

 private:
  TavroPTP& bound_cam();
  void _start_event_reader();
  void _stop_event_reader();
  void _event_reader(std::shared_ptr<usb::DeviceHandle> dev, std::uint8_t endpoint,
                     StopToken stop);
  std::optional<std::int64_t> _battery();
  std::optional<std::int64_t> _drive_mode();

  std::shared_ptr<usb::Backend> backend_;
  std::unique_ptr<TavroPTP> cam_;
  std::optional<json::Value> last_iso_;
  std::optional<json::Value> last_ap_;
  std::optional<double> last_sh_;
  std::mutex conf_lock_;
  std::int64_t confirmed_ = 0;
  std::optional<double> last_conf_t_;
  std::thread evt_thread_;
  StopSource evt_stop_;  // the listener's stop event
  Sleeper sleep_ = real_sleep;
};

// Registers the camera profile provider of the service: camera_profile.json
// beside the executable, read afresh on every ISO write.
void install_camera_profile_provider();
CameraProfile read_camera_profile(const std::filesystem::path& file);
// The provider over one file. A missing file is no profile, as before; a file
// that exists but cannot be read or parsed also gives no profile, and one
// warning line on standard error, "Ignoring the camera profile {file}: {reason}".
ProfileProvider camera_profile_provider(const std::filesystem::path& file);

// free_camera ends the operating system's camera daemons; list_devices lists
// the Panasonic cameras on USB as {"bus", "address", "usb_serial"} records.
void free_camera();
json::Array list_devices(usb::Backend& backend);
// The same records without ending any daemon first.
json::Array enumerate_devices(usb::Backend& backend);

// Handles one request line. Returns false when the line was "quit" (its reply
// is then in `reply` and no further line may be read). A blank line leaves
// `reply` empty. Otherwise `reply` holds one reply line, without line feed.
bool handle_line(Helper& helper, usb::Backend& backend, std::string_view line, std::string& reply);

// The command loop over two file descriptors; returns the exit status (0).
// Once `stop_fd` (when not negative) is readable, the loop starts no further
// request and ends as at the end of input: the request in progress is
// finished and answered first, then the camera is closed.
int run_command_loop(Helper& helper, usb::Backend& backend, int in_fd, int out_fd,
                     int stop_fd = -1);

}  // namespace tavro::helper
