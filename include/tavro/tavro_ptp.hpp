// The camera driver: binds a Panasonic camera on USB and speaks PTP to it.
//
// One TavroPTP object binds at most one camera at a time and is used by one
// thread at a time; it has no locks. A refusal or silence of the camera is an
// ordinary outcome (false, nullopt, an empty list); TavroPTPError and the USB
// layer's own errors are raised only where an operation cannot go on.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tavro/bytes.hpp"
#include "tavro/constants.hpp"
#include "tavro/error.hpp"
#include "tavro/stop.hpp"
#include "tavro/usb.hpp"

namespace tavro {

// A value as a caller passed it: a whole number, a double or text. Log lines
// render it in the form passed (8 -> "8", 8.0 -> "8.0", "8" -> "8").
using Value = std::variant<std::int64_t, double, std::string>;
std::string render(const Value& v);
// A double truncated toward zero, saturating at the ends of the 64-bit
// range; NaN throws std::invalid_argument, infinity std::overflow_error.
std::int64_t truncate_double(double d);
// A value taken as a whole number: numbers truncate as above, text must
// spell a decimal integer (std::invalid_argument otherwise).
std::int64_t to_whole(const Value& v);
// Whether text is "auto" in any mix of case.
bool is_auto_text(std::string_view s);

// The name of a PTP response code in the standard's table
// ("InvalidStorageID"); empty for a code it does not name (a vendor's).
std::string_view response_code_name(std::uint16_t code);
// A response code as people read it: "0x2008 InvalidStorageID", or the code
// alone ("0xA001") when the table does not name it.
std::string describe_response_code(std::uint16_t code);

// An ISO reading: the number, or the text "auto".
using IsoReading = std::variant<std::int64_t, std::string>;

struct Settings {
  std::optional<IsoReading> iso;
  std::optional<double> aperture;
  std::optional<std::int64_t> shutter_speed;
};

struct DeviceInfo {
  std::uint16_t standard_version = 0;
  std::uint32_t vendor_extension_id = 0;
  std::uint16_t vendor_extension_version = 0;
  std::string manufacturer;
  std::string model;
  std::string device_version;
  std::string serial_number;
};

struct StorageInfo {
  std::uint32_t storage_id = 0;
  std::uint16_t storage_type = 0;
  std::string storage_type_name;
  std::uint16_t filesystem_type = 0;
  std::uint16_t access_capability = 0;
  std::uint64_t max_capacity_bytes = 0;
  double max_capacity_gb = 0.0;
  std::uint64_t free_space_bytes = 0;
  double free_space_gb = 0.0;
  std::int64_t used_space_bytes = 0;
  double used_space_gb = 0.0;
  std::uint32_t free_objects = 0;
  std::string description;
  std::string volume_label;
  double percent_used = 0.0;
};

struct ObjectInfo {
  std::uint32_t handle = 0;
  std::uint32_t storage_id = 0;
  std::uint16_t format = 0;
  std::uint32_t compressed_size = 0;
  std::string filename;
  // The capture date as the camera wrote it ("YYYYMMDDThhmmss", maybe with
  // tenths and a zone); empty when it gave none.
  std::string capture_date;
  bool is_folder = false;
  bool is_raw = false;
  bool is_jpeg = false;
};

// The kind of an image file, from its object format.
enum class FileKind { raw, jpeg, other };
FileKind file_kind(const ObjectInfo& info);
// "raw", "jpeg", "other".
std::string_view to_string(FileKind kind);

// An object saved as a file: its path, the name it got in its folder (the
// name asked for, or one suffixed or shortened), its size and kind, and the
// camera's own name where the file's differs from it.
struct SavedFile {
  std::string path;
  std::string filename;
  std::uint64_t bytes = 0;
  FileKind kind = FileKind::other;
  std::optional<std::string> camera_filename;
};

// The camera profile: a key-value record describing the attached body. Only
// "iso_min" is read. A provider returns the record, or throws when it has
// none to give; the ISO writer then proceeds without the check.
using ProfileValue = std::variant<std::monostate, bool, std::int64_t, double, std::string>;
using CameraProfile = std::map<std::string, ProfileValue>;
using ProfileProvider = std::function<CameraProfile()>;

// How a pause is taken; tests replace it to run long sequences without waiting.
using Sleeper = std::function<void(double seconds)>;
void real_sleep(double seconds);

// Shutter ladders: the denominators from 1/8000 s to 1 s and the exposure
// times from 1 s to 60 s that a shutter request is snapped onto.
extern const std::vector<double> PANA_SHUTTER_DENOMS;
extern const std::vector<double> PANA_SHUTTER_SECONDS;
double snap_shutter_code(double speed_val);

// A Panasonic camera as USB enumeration lists it, without binding it.
struct CameraListing {
  int bus = 0;
  int address = 0;
  std::optional<std::string> usb_serial;  // absent when it has none or it cannot be read
};
std::vector<CameraListing> list_cameras(usb::Backend& backend);

// Ends the operating system's camera daemons, which take a PTP camera as soon
// as it is attached (macOS: ptpcamerad, mscamerad-xpc, PTPCamera): runs
// `killall -9` on each in turn, without a shell, its input empty and its
// output discarded, then pauses 0.1 s for the camera to come free. That a
// daemon was not running is no failure; std::system_error when killall
// cannot be started ("killall: No such file or directory").
void free_camera_daemons();

// One event container from the camera's interrupt endpoint.
struct Event {
  std::uint16_t code = 0;
  std::uint32_t transaction_id = 0;
  std::vector<std::uint32_t> params;  // as many as the container holds whole, at most five
};

// Reads a bound camera's events. It holds its own reference to the open
// device and touches nothing else of the driver object, so one thread may
// wait for events while another runs transactions.
class EventReader {
 public:
  EventReader(std::shared_ptr<usb::DeviceHandle> dev, std::uint8_t endpoint);
  // Waits for the next event; absent once `stop` is requested. Time-outs, a
  // stalled endpoint and a device that has gone are waited through, never
  // trying faster than about four times a second.
  std::optional<Event> next(const StopToken& stop);
  // Called on the reading thread each time a read finds the device gone
  // (unplugged); the reader goes on waiting.
  void on_device_gone(std::function<void()> fn) { gone_ = std::move(fn); }

 private:
  std::shared_ptr<usb::DeviceHandle> dev_;
  std::uint8_t endpoint_;
  std::function<void()> gone_;
};

namespace ptp {
class Transport;
}

class TavroPTP {
 public:
  static const std::vector<std::int64_t> ISO_WHOLE_STOPS;

  explicit TavroPTP(std::shared_ptr<usb::Backend> backend, ProfileProvider profile = {});
  ~TavroPTP();
  TavroPTP(const TavroPTP&) = delete;
  TavroPTP& operator=(const TavroPTP&) = delete;

  // ---- binding ----
  // Binds the camera at `address` (on `bus`, when given), or the first
  // Panasonic camera listed: opens it (giving it configuration 1 when it has
  // none), detaches a kernel driver from its PTP interface, finds its
  // endpoints and claims the interface. No PTP traffic; an earlier binding
  // is let go first. True once bound: it never returns false. Every failure
  // throws: TavroPTPError ("No Panasonic camera found on USB", "Failed to
  // configure camera: ...", "No PTP interface found on camera", "Could not
  // find required USB endpoints", or the platform's words for an interface
  // another program holds) or the USB layer's usb::UsbError for any other
  // refused claim, with nothing left bound or claimed; an error of another
  // kind passes as it came.
  bool connect(std::optional<Value> address = std::nullopt,
               std::optional<Value> bus = std::nullopt);
  void close() noexcept;
  void reset_usb() noexcept;

  // ---- sessions and events ----
  // Opens session `session_id` on a pipe drained of what an earlier user
  // left. True when the camera agreed (OK, or SessionAlreadyOpen, whose
  // session cannot be told): it never returns false. A refusal throws
  // TavroPTPError("Failed to open session: 0x....") and no answer (none in
  // time, or a code of 0) TavroPTPError("Timeout"); unbound, TavroPTPError
  // ("No camera connected"); a USB error passes as usb::UsbError. The ID is
  // recorded before anything is sent and stays recorded whatever the camera
  // answers, so that `close` sends CloseSession also after a failed opening
  // (a camera whose answer was lost, or that refused only this attempt, is
  // left clean); the session counts as open only once the camera agreed.
  bool open_session(std::uint32_t session_id = 1);
  void close_session() noexcept;
  // The bound camera's event reader; absent when it has no interrupt endpoint.
  std::optional<EventReader> events() const;

  // ---- exposure properties ----
  std::optional<std::int64_t> get_drive_mode() noexcept;
  std::optional<IsoReading> get_iso();
  bool set_iso(const Value& iso);
  std::optional<double> get_aperture();
  bool set_aperture(const Value& f_number);
  std::optional<std::int64_t> get_shutter_speed();
  bool set_shutter_speed(const Value& speed);
  // The shutter property as the camera holds it, for putting exactly that
  // value back: a long exposure or bulb read through the ladder would come
  // back as a different speed.
  std::optional<std::uint32_t> get_shutter_raw();
  bool set_shutter_raw(std::uint32_t value);
  Settings get_settings();
  bool set_exposure(const std::optional<Value>& iso = std::nullopt,
                    const std::optional<Value>& aperture = std::nullopt,
                    const std::optional<Value>& shutter_speed = std::nullopt);

  // ---- release and live view ----
  bool capture();
  bool bulb_start();
  bool bulb_stop();
  bool set_bulb_mode();
  std::optional<Bytes> get_live_view_frame();
  bool bulb_capture(double duration, const std::optional<Value>& iso = std::nullopt,
                    const std::optional<Value>& aperture = std::nullopt);
  bool capture_with_settings(const std::optional<Value>& iso = std::nullopt,
                             const std::optional<Value>& aperture = std::nullopt,
                             const std::optional<Value>& shutter_speed = std::nullopt);

  // ---- device information ----
  std::optional<std::int64_t> get_battery_level();
  std::optional<DeviceInfo> get_device_info();

  // ---- storage ----
  std::vector<std::uint32_t> get_storage_ids();
  std::optional<StorageInfo> get_storage_info(std::uint32_t storage_id);
  std::vector<StorageInfo> get_all_storage_info();

  // ---- objects ----
  std::vector<std::uint32_t> get_object_handles(std::uint32_t storage_id = 0xFFFFFFFF,
                                                std::uint32_t format_code = 0,
                                                std::uint32_t parent = 0xFFFFFFFF);
  std::optional<ObjectInfo> get_object_info(std::uint32_t handle);
  // One object in memory, `size` bytes (absent: as its information says).
  // Absent when the camera refused it (logged with the code, at once: a
  // refusal in place of the data is the answer), left it unanswered, or
  // ended the data phase short of `size` ("Download of handle H ended at
  // N/SIZE bytes"), or sent more than `size` ("Download of handle H ran past
  // its SIZE bytes"): only exactly the object's bytes are returned.
  std::optional<Bytes> download_object(std::uint32_t handle,
                                       std::optional<std::uint64_t> size = std::nullopt);
  // Streams one object into a new file at `path`, atomically, writing each
  // chunk as it arrives: memory stays at one small buffer whatever the
  // object's size. Returns the bytes written, or absent when the camera
  // refused the object or did not deliver all `size` bytes (logged); nothing
  // is then left at `path`. A file error (missing folder, full disk) throws
  // std::system_error naming `path`, after the transaction was read to its
  // end so that later transactions stay in step; USB errors pass unchanged.
  std::optional<std::uint64_t> download_object_to_file(std::uint32_t handle, std::uint64_t size,
                                                       const std::string& path);
  // The same as a new file named `name` in the folder `dir`, never replacing
  // a file there: a name already taken gets a suffix before its extension
  // (P1000002.RW2 -> P1000002-1.RW2, -2, ...), and a name too long for the
  // file system is shortened, keeping its extension. The name is taken in
  // one step that fails when it exists, so two writers never take the same
  // one. Returns the file as saved, or absent as download_object_to_file
  // does; on every failure (refusal, USB error, full disk, a folder removed)
  // no file and no temporary is left in `dir`. `name` must be a plain file
  // name (no '/', not empty, "." or "..": std::invalid_argument otherwise);
  // making a camera's name safe (a leading dot, control characters) is the
  // caller's.
  std::optional<SavedFile> download_object_to_new_file(std::uint32_t handle, std::uint64_t size,
                                                       const std::string& dir,
                                                       const std::string& name);
  std::optional<std::uint32_t> find_dcim_folder();
  std::optional<ObjectInfo> find_latest_file(
      std::optional<std::uint32_t> folder_handle = std::nullopt,
      const std::optional<std::string>& format_filter = std::nullopt, std::size_t check_count = 10);

  // ---- card maintenance ----
  std::map<int, std::int64_t> count_files_on_storage();
  bool delete_object(std::uint32_t handle, std::uint32_t format_code = 0);
  bool format_storage(std::uint32_t storage_id, bool confirm = false);
  std::int64_t delete_all_files(std::optional<std::uint32_t> storage_id = std::nullopt,
                                bool confirm = false);

  // ---- capture and download ----
  // With an output path: true/false in `saved`. Without: the file name and
  // bytes, or both absent.
  struct CaptureResult {
    std::optional<std::string> filename;
    std::optional<Bytes> data;
    bool saved = false;
  };
  CaptureResult capture_and_download(
      const std::optional<Value>& iso = std::nullopt,
      const std::optional<Value>& aperture = std::nullopt,
      const std::optional<Value>& shutter_speed = std::nullopt,
      const std::optional<std::string>& output_path = std::nullopt,
      const std::optional<std::string>& format_filter = std::string("raw"), double wait_time = 2.0);
  // The files of one shot (a RAW+JPEG body stores two): the steps of
  // capture_and_download up to its search, with its log lines (exposure,
  // release, a pause of `wait_time`, a new session on the same camera bound
  // again), then the information of each file in the DCIM subfolders that was
  // not there before the release and passes `format_filter` ("raw", "jpeg";
  // anything else passes every file), in listed order, at most `most` of them.
  // Empty when a step failed or nothing new was found (logged). The files are
  // the caller's to download, in the session now open.
  std::vector<ObjectInfo> capture_new_files(
      const std::optional<Value>& iso = std::nullopt,
      const std::optional<Value>& aperture = std::nullopt,
      const std::optional<Value>& shutter_speed = std::nullopt,
      const std::optional<std::string>& format_filter = std::nullopt, double wait_time = 2.0,
      std::size_t most = static_cast<std::size_t>(-1));

  // ---- state ----
  std::uint32_t transaction_id() const;
  // The operation code of the last transaction and the camera's response
  // code (absent when it did not answer in time; a query refused in place of
  // its data phase gives the refusal's code); absent before the first, and
  // when the last one ended in a USB error.
  struct TransactionOutcome {
    std::uint16_t opcode = 0;
    std::optional<std::uint16_t> response_code;
    // The camera's response container came (not another container taken
    // for one, nor nothing).
    bool responded = false;
  };
  std::optional<TransactionOutcome> last_transaction() const;
  // The recorded session ID: set by every opening, cleared by
  // close_session; while it is not 0 a CloseSession is owed.
  std::uint32_t session_id() const { return session_id_; }
  // Whether the camera agreed to the recorded session: what requests need.
  bool session_open() const { return session_open_; }
  // Sessions this driver opened so far: object handles hold only within a
  // session, so a caller keeping handles notices when they may have changed.
  std::uint64_t sessions_opened() const { return sessions_opened_; }
  bool connected() const { return connected_; }
  void set_sleeper(Sleeper sleeper) { sleep_ = std::move(sleeper); }
  // The camera profile the ISO writer checks; an empty function is none.
  void set_profile_provider(ProfileProvider profile) { profile_ = std::move(profile); }
  // Told the bytes received so far and the size expected after every read of
  // a long data phase (a download); for progress displays.
  using Progress = std::function<void(std::uint64_t received, std::uint64_t expected)>;
  void set_progress(Progress progress);

 private:
  friend class TavroPTPInternals;  // the driver's own tests

  void release_device() noexcept;
  // Binds a camera that enumeration gave (throws "No Panasonic camera found
  // on USB" for none).
  bool bind(const std::shared_ptr<usb::Device>& chosen);
  // Opens the chosen camera (the handle kept) and reads its active
  // configuration, giving it configuration 1 when it has none; a camera that
  // cannot be set up is let go and "Failed to configure camera: ..." thrown.
  usb::ConfigDescriptor open_configured(usb::Device& device);
  // Where the bound camera is, and its USB serial, to bind it again after a
  // reset and never another camera.
  struct BoundCamera {
    int bus = -1;
    int address = -1;
    std::optional<std::string> usb_serial;
  };
  BoundCamera bound_camera() const;
  bool bind_again(const BoundCamera& was);
  void reset_port() noexcept;
  std::optional<Bytes> get_property(std::uint32_t prop_code);
  bool set_property(std::uint32_t prop_code, std::int64_t value, int data_type = 4);
  bool release_command(std::uint32_t sub_code, const char* ok_line, const char* refused_prefix,
                       const char* no_response_line);
  std::vector<std::uint32_t> read_u32_array(std::uint16_t opcode,
                                            std::initializer_list<std::uint32_t> params);

  std::shared_ptr<usb::Backend> backend_;
  ProfileProvider profile_;
  std::shared_ptr<usb::Device> device_;     // the bound camera as enumerated
  std::shared_ptr<usb::DeviceHandle> dev_;  // its open handle; shared with the event reader
  std::optional<usb::EndpointDescriptor> ep_in_;
  std::optional<usb::EndpointDescriptor> ep_out_;
  std::optional<usb::EndpointDescriptor> ep_evt_;
  std::unique_ptr<ptp::Transport> link_;
  std::uint32_t session_id_ = 0;
  bool session_open_ = false;
  std::uint64_t sessions_opened_ = 0;
  bool connected_ = false;
  std::optional<std::uint8_t> claimed_interface_;
  Sleeper sleep_ = real_sleep;
};

// The scoped form: binds the first camera and opens session 1 on entry,
// closes on leaving. A failure on entry passes on and nothing is closed.
class ScopedCamera {
 public:
  explicit ScopedCamera(std::shared_ptr<usb::Backend> backend);
  ~ScopedCamera() { cam_->close(); }
  ScopedCamera(const ScopedCamera&) = delete;
  ScopedCamera& operator=(const ScopedCamera&) = delete;
  TavroPTP& operator*() { return *cam_; }
  TavroPTP* operator->() { return cam_.get(); }

 private:
  std::unique_ptr<TavroPTP> cam_;
};

}  // namespace tavro
