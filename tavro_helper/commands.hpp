// The service's commands as typed values: one request and one result per
// command. The command loop makes the requests from the request line and
// writes the results as its reply members (edge.hpp); Helper works on these
// types only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "file_names.hpp"
#include "tavro/json.hpp"
#include "tavro/tavro_ptp.hpp"

namespace tavro::helper {

// A request member converted when the request is read: absent, a value, or
// the error its conversion raised. The error is raised where the command
// first uses the member, so that the order of the checks, and what reaches
// the camera before a bad member is reported, stay those of the command.
template <typename T>
class Field {
 public:
  Field() = default;
  Field(std::optional<T> value) : value_(std::move(value)) {}
  static Field failed(std::string error) {
    Field f;
    f.error_ = std::move(error);
    return f;
  }

  // The value (nullopt when absent); throws std::invalid_argument with the
  // conversion's message when the member could not be converted.
  const std::optional<T>& get() const {
    if (error_) throw std::invalid_argument(*error_);
    return value_;
  }

 private:
  std::optional<T> value_;
  std::optional<std::string> error_;
};

// An exposure member of a shot request: its conversion, and the member as
// the host wrote it, which the exposure cache compares (200 equals 200.0 and
// true equals 1; "200" equals no number).
template <typename T>
struct Setting {
  Field<T> value;
  std::optional<json::Value> written;  // nullopt: missing or null

  bool given() const { return written.has_value(); }
};

// The exposure of a single shot ("fire" and "shoot"), and when it is released.
struct ExposureRequest {
  Setting<Value> iso;        // a whole number or "auto"
  Setting<double> aperture;  // the f-number
  Field<double> shutter;     // the denominator; absent for none (0, false, "")
  // The wall-clock instant at which the release command goes out, once the
  // settings are sent; absent: at once. Within the next 60 s when read.
  std::optional<std::chrono::system_clock::time_point> at;
};

// ---- requests ----

struct ConnectRequest {
  std::optional<Value> address;
  std::optional<Value> bus;
  // The camera with this USB serial, wherever it sits on the bus now (an
  // address changes when the cable is plugged in again).
  std::optional<std::string> usb_serial;
};

// The form of a "fire" is chosen when the request is read: a press held for
// `hold_s` seconds when that is above 0, else a bulb exposure of `bulb_s`
// seconds when that is above 0, else a single shot. `bulb_s` is read only
// when `hold_s` does not select its form.
struct FireRequest {
  ExposureRequest exposure;
  std::optional<double> hold_s;
  std::optional<double> bulb_s;
};

// Which of a shot's files are kept.
enum class ShotFiles { both, raw, jpeg };
// "both", "raw", "jpeg".
std::string_view to_string(ShotFiles files);

struct ShootRequest {
  ExposureRequest exposure;
  std::string dir;  // an existing, writable folder
  ShotFiles format = ShotFiles::both;
  NameTemplate name;          // the saved files' names
  double timeout_s = 30.0;    // the wait for the first object-stored event
  bool delete_after = false;  // each object deleted from the card once its file is in place
};

// The newest file of a kind, for "download" by "latest".
enum class LatestFile { raw, jpeg, any };
// "raw", "jpeg", "any".
std::string_view to_string(LatestFile kind);

struct DownloadRequest {
  std::string out;
  std::variant<std::uint32_t, LatestFile> object;  // a handle, or the newest file of a kind
};

// Everything stored since the last look that no shot or import took.
struct ImportRequest {
  std::string dir;  // an existing, writable folder
  ShotFiles format = ShotFiles::both;
  NameTemplate name;          // the saved files' names
  double wait_s = 0;          // how long to wait for a first object when none is pending
  std::int64_t limit = 100;   // the most files saved
  bool delete_after = false;  // each object deleted from the card once its file is in place
  // Only the files of these shots (by the camera's file stem, "P1000001");
  // the others stay pending. Absent: every shot's. Not a member of the
  // request line: for callers that finish one shot (tavro-ptp tether).
  std::optional<std::set<std::string>> stems;
};

struct FilesRequest {
  std::int64_t limit = 50;  // the most files listed; 0 lists none
};

struct LiveviewRequest {
  std::optional<std::string> out;  // absent: the frame comes back in base64
};

// ---- results ----

// A file a shot or an import saved, and, when the request asked for its
// object to be deleted from the card ("delete_after"), whether it was and,
// when not, why: the object then stays on the card.
struct LandedFile : SavedFile {
  std::optional<bool> deleted;  // absent: the request kept the objects
  std::optional<std::string> delete_error;
};

// The capture-confirmation count, and the age of the last confirmation in
// seconds (rounded to a tenth) once one was counted.
struct Confirmation {
  std::int64_t confirmed = 0;
  std::optional<double> age_s;
};

struct ConnectResult {
  std::optional<std::string> model;
  std::optional<std::string> serial;
  std::optional<std::string> device_version;
  std::optional<std::int64_t> battery;
  std::optional<std::int64_t> drive_mode;
};

struct StatusResult {
  Settings settings;
  std::optional<std::int64_t> battery;
  Confirmation confirmation;
};

// The free space of all storages as decimal digits (a sum that may pass 64
// bits) and their number; or, when they could not be read, the error.
struct StorageResult {
  std::string free_bytes;
  std::int64_t storages = 0;
  std::optional<std::string> error;
};

// The release of a single shot: how long it took, whether the exposure
// writes were accepted, whether the camera accepted the release.
struct Shot {
  double latency_ms = 0;
  bool set_ok = true;
  bool fired = false;
  // When the release command went out, in seconds since the epoch; given
  // for a release armed for an instant.
  std::optional<double> released_at;
};

struct FireResult {
  enum class Form { single, burst, bulb };
  Form form = Form::single;
  Shot shot;  // a burst and a bulb exposure always count as fired
  Confirmation confirmation;
};

struct ShootResult {
  Shot shot;
  Confirmation confirmation;
  std::vector<LandedFile> files;
  std::optional<double> ms_to_files;
  std::vector<std::string> errors;  // the faults, in the order met
};

struct ImportResult {
  std::vector<LandedFile> files;
  std::int64_t pending = 0;         // objects left for the next import
  std::vector<std::string> errors;  // the faults, in the order met
};

// The file written (its `filename` the camera's name), and how long the
// listing and the download took.
struct DownloadResult {
  SavedFile file;
  double ms = 0;
};

struct CardFile {
  std::uint32_t handle = 0;
  std::string filename;
  std::uint32_t bytes = 0;
  FileKind kind = FileKind::other;
  std::uint32_t storage = 0;
};

struct FilesResult {
  std::vector<CardFile> files;
};

// What the manual-mode probe found, step by step. A step the probe did not
// reach is absent; an error ends the probe with `reason`, and the verdict is
// then unknown.
struct ManualCheckResult {
  std::optional<bool> shutter_settable;
  std::optional<bool> aperture_settable;
  std::optional<bool> aperture_controllable;
  std::optional<bool> auto_iso;
  std::optional<bool> iso_settable;
  std::optional<bool> is_manual;
  std::optional<std::string> mode_guess;  // "M", "M?", "A" or "P/Auto"
  bool manual_lens = false;               // no aperture reading: a lens without contacts
  bool aperture_unconfirmed = false;      // shutter moved, aperture did not
  std::optional<std::string> reason;      // the error that ended the probe
};

struct LiveviewResult {
  std::optional<std::string> jpeg_base64;  // when no file was asked for
  std::uint64_t bytes = 0;
  double ms = 0;
};

}  // namespace tavro::helper
