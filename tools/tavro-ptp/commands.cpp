#include "commands.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "camera_description.hpp"
#include "file_names.hpp"
#include "ledger.hpp"
#include "saving.hpp"
#include "selftest.hpp"
#include "sim_backend.hpp"
#include "stop_signals.hpp"
#include "tavro/atomic_file.hpp"
#include "tavro/json.hpp"
#include "tavro/text.hpp"
#include "tavro/usb_record.hpp"
#include "tavro_helper.hpp"

extern char** environ;

namespace tavro::tool {

namespace {

constexpr std::uint16_t kFormatFolder = 0x3001;
constexpr int kMaxTreeDepth = 16;
// --out for standard output.
constexpr char kStdout[] = "-";

// ---- output ----

void print_line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void print_json(json::Object object) {
  print_line(json::to_string(json::Value(std::move(object))));
}

std::string human_size(std::uint64_t bytes) {
  static const char* const kUnits[] = {"B", "kB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1000.0 && unit < 4) value /= 1000.0, ++unit;
  if (unit == 0) return fmt::format("{} B", bytes);
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string hex_id(std::uint32_t id) {
  return fmt::format("{:#010x}", id);
}

std::string format_name(std::uint16_t format) {
  switch (format) {
    case kFormatFolder:
      return "folder";
    case 0x3800:
      return "raw";
    case 0x3801:
      return "jpeg";
    default:
      return fmt::format("{:#06x}", format);
  }
}

// The progress of one download on standard error, redrawn in place; only
// when standard error is a terminal (the caller decides).
class ProgressBar {
 public:
  explicit ProgressBar(bool enabled) : enabled_(enabled) {}
  ~ProgressBar() { finish(); }

  void update(std::uint64_t received, std::uint64_t expected) {
    if (!enabled_ || expected == 0) return;
    const int percent =
        static_cast<int>(std::min<std::uint64_t>(received, expected) * 100 / expected);
    if (percent == last_percent_) return;
    last_percent_ = percent;
    constexpr int kWidth = 30;
    const int filled = percent * kWidth / 100;
    std::string bar = fmt::format("\r[{}{}] {:3d}% {}", std::string(filled, '#'),
                                  std::string(kWidth - filled, ' '), percent, human_size(received));
    std::fwrite(bar.data(), 1, bar.size(), stderr);
    std::fflush(stderr);
    drawn_ = true;
    width_ = std::max(width_, bar.size() - 1);
  }

  // Ends the bar's line; the next update draws a new bar.
  void finish() {
    if (drawn_) std::fputc('\n', stderr);
    drawn_ = false;
    last_percent_ = -1;
  }

  // Erases the bar, leaving the line empty for what comes next.
  void clear() {
    if (drawn_) {
      const std::string blank = "\r" + std::string(width_, ' ') + "\r";
      std::fwrite(blank.data(), 1, blank.size(), stderr);
      std::fflush(stderr);
    }
    drawn_ = false;
    last_percent_ = -1;
  }

 private:
  bool enabled_;
  bool drawn_ = false;
  int last_percent_ = -1;
  std::size_t width_ = 0;  // of the longest bar drawn
};

// The bar's progress, through which a stop signal ends a download between
// two of its transfers: the file being written is dropped as the download
// unwinds, its temporary removed.
TavroPTP::Progress download_progress(ProgressBar& bar, const Options& o) {
  return [&bar, &o](std::uint64_t received, std::uint64_t expected) {
    if (o.stop != nullptr && o.stop->requested()) {
      bar.clear();
      throw Stopped("stopped by a signal before the download was done");
    }
    bar.update(received, expected);
  };
}

// ---- files ----
//
// Every file goes through the service's writer: written whole under a
// temporary name beside its target, then put in place in one step that never
// replaces a file, or, with --force, replaces a regular file atomically. A
// name that is no regular file (a device, a FIFO, a socket, a symbolic link,
// a folder) is never written to.

// Writes `data` to standard output.
void write_stdout(ByteView data) {
  if (std::fwrite(data.data(), 1, data.size(), stdout) != data.size() || std::fflush(stdout) != 0) {
    throw CameraFailure(std::string("cannot write to standard output: ") + std::strerror(errno));
  }
}

// A path as its folder ("" for the current one) and its last component.
struct PathParts {
  std::string dir;
  std::string name;
};

PathParts split_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

[[noreturn]] void cannot_write(const std::string& path, const std::string& why) {
  throw CameraFailure("cannot write " + path + ": " + why);
}

// Refuses a path that may not be written: one that exists and is no regular
// file, always; a file there without --force; a folder that is missing or
// takes no new file. Run before the camera is asked for anything the file
// would hold, so that nothing is taken that cannot be saved.
void check_target(const std::string& path, bool force) {
  try {
    AtomicFile::check_replaceable(path);
  } catch (const std::system_error&) {
    cannot_write(path, "it exists and is not a regular file (never replaced)");
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!force) cannot_write(path, "the file exists (--force replaces it)");
  } else if (errno != ENOENT) {
    cannot_write(path, std::strerror(errno));
  }
  const PathParts parts = split_path(path);
  if (parts.name.empty() || parts.name == "." || parts.name == "..") {
    cannot_write(path, "not a file name");
  }
  const std::string dir = parts.dir.empty() ? "." : parts.dir;
  if (::stat(dir.c_str(), &st) != 0) cannot_write(path, std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) cannot_write(path, std::strerror(ENOTDIR));
  if (::access(dir.c_str(), W_OK | X_OK) != 0) cannot_write(path, std::strerror(errno));
}

// The path a new file took: its own, or, when another file took that name
// after the check, the free name beside it that it took instead (said on
// standard error; nothing is replaced).
std::string path_taken(const std::string& path, const PathParts& parts, const std::string& name) {
  if (name == parts.name) return path;
  const std::string taken = path_in(parts.dir, name);
  std::fprintf(stderr, "%s appeared meanwhile; saved as %s instead\n", path.c_str(), taken.c_str());
  return taken;
}

// Writes `data` under `path` as the rules above say; returns the path written.
std::string save_bytes(const std::string& path, ByteView data, bool force) {
  check_target(path, force);
  try {
    if (force) {
      save_file_atomically(path, data);
      return path;
    }
    const PathParts parts = split_path(path);
    return path_taken(path, parts, save_new_file(parts.dir, parts.name, data));
  } catch (const std::system_error& e) {
    cannot_write(path, e.code().message());
  }
}

// Streams the object into `path` as save_bytes writes; the path written, or
// absent when the camera did not deliver the object (the driver logged why).
std::optional<std::string> save_object(TavroPTP& cam, const ObjectInfo& info,
                                       const std::string& path, bool force) {
  check_target(path, force);
  try {
    if (force) {
      if (!cam.download_object_to_file(info.handle, info.compressed_size, path)) {
        return std::nullopt;
      }
      return path;
    }
    const PathParts parts = split_path(path);
    auto saved =
        cam.download_object_to_new_file(info.handle, info.compressed_size, parts.dir, parts.name);
    if (!saved) return std::nullopt;
    return path_taken(path, parts, saved->filename);
  } catch (const std::system_error& e) {
    cannot_write(path, e.code().message());
  }
}

// ---- the camera ----

// Binds the camera that the options choose and opens a session; closes the
// camera when it goes.
class Session {
 public:
  Session(const Options& o, usb::Backend& backend, std::shared_ptr<usb::Backend> shared)
      : cam_(std::move(shared)) {
#if defined(__APPLE__)
    // The system's camera daemons hold a camera that is plugged in.
    free_camera_daemons();
#endif
    std::optional<Value> address, bus;
    if (o.address) address = Value{*o.address};
    if (o.bus) bus = Value{*o.bus};
    if (o.serial) {
      bool found = false;
      for (const CameraListing& listed : list_cameras(backend)) {
        if (listed.usb_serial == *o.serial) {
          address = Value{std::int64_t{listed.address}};
          bus = Value{std::int64_t{listed.bus}};
          found = true;
          break;
        }
      }
      if (!found) throw CameraFailure("No Panasonic camera with USB serial " + *o.serial);
    }
    cam_.connect(address, bus);
    cam_.open_session();
    // A recording names its camera from the DeviceInfo it holds.
    if (!usb::recording_file(backend).empty()) cam_.get_device_info();
    cam_.set_sleeper(helper::sleeper_until_readable(o.stop_fd));
  }
  ~Session() {
    cam_.close();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  TavroPTP* operator->() {
    return &cam_;
  }
  const TavroPTP* operator->() const {
    return &cam_;
  }
  TavroPTP& operator*() {
    return cam_;
  }

 private:
  TavroPTP cam_;
};

// Why the camera's last transaction failed: its response code with the
// name the PTP standard gives it, or that no answer came; else the driver's
// last error record; empty when neither tells.
std::string reason(const Session& cam, const Options& o) {
  if (const auto last = cam->last_transaction()) {
    if (!last->response_code) return "the camera did not answer in time";
    if (*last->response_code != PTP_RC_OK) {
      return "the camera answered " + describe_response_code(*last->response_code);
    }
  }
  return o.driver_error ? *o.driver_error : std::string();
}

// `what` failed; the message names why when that is known.
CameraFailure failure(const std::string& what, const Session& cam, const Options& o) {
  const std::string why = reason(cam, o);
  return CameraFailure(why.empty() ? what : what + ": " + why);
}

// A download that did not deliver: ended by a stop signal, or failed.
[[noreturn]] void download_failed(const std::string& what, const Session& cam, const Options& o) {
  if (o.stop != nullptr && o.stop->requested()) {
    throw Stopped("stopped by a signal before the download was done");
  }
  throw failure(what, cam, o);
}

json::Value json_iso(const std::optional<IsoReading>& iso) {
  if (!iso) return nullptr;
  if (const auto* n = std::get_if<std::int64_t>(&*iso)) return *n;
  return std::get<std::string>(*iso);
}

template <typename T>
json::Value json_opt(const std::optional<T>& v) {
  if (!v) return nullptr;
  return json::Value(*v);
}

std::string text_iso(const std::optional<IsoReading>& iso) {
  if (!iso) return "unknown";
  if (const auto* n = std::get_if<std::int64_t>(&*iso)) return std::to_string(*n);
  return std::get<std::string>(*iso);
}

std::optional<Value> iso_value(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec == std::errc{} && end == text->data() + text->size()) {
    if (n <= 0) throw UsageError("--iso must be a positive whole number or auto");
    return Value{n};
  }
  if (is_auto_text(*text)) return Value{std::string("auto")};
  throw UsageError("--iso must be a whole number or auto, not " + *text);
}

std::optional<Value> aperture_value(const std::optional<double>& f) {
  if (!f) return std::nullopt;
  if (!std::isfinite(*f) || *f <= 0) throw UsageError("--aperture must be a positive f-number");
  return Value{*f};
}

// The driver's shutter argument: the denominator (1/seconds).
std::optional<Value> shutter_value(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return Value{1.0 / parse_exposure_seconds(*text)};
}

// Sends the exposure settings the options give, each on its own, before a
// release or in place of one. Throws CameraFailure naming each setting the
// camera refused and why; `then` says what was therefore not done.
void apply_exposure(Session& cam, const Options& o, const char* then = nullptr) {
  const auto iso = iso_value(o.iso);
  const auto aperture = aperture_value(o.aperture);
  const auto shutter = shutter_value(o.shutter);
  std::string refused;
  const auto check = [&](bool accepted, const std::string& what) {
    if (accepted) return;
    const std::string why = reason(cam, o);
    if (!refused.empty()) refused += "; ";
    refused += what + (why.empty() ? "" : " (" + why + ")");
  };
  if (iso) check(cam->set_iso(*iso), "ISO " + *o.iso);
  if (aperture) check(cam->set_aperture(*aperture), "aperture f/" + format_double(*o.aperture));
  if (shutter) check(cam->set_shutter_speed(*shutter), "shutter " + *o.shutter);
  if (refused.empty()) return;
  throw CameraFailure("The camera refused the " + refused + (then ? std::string("; ") + then : ""));
}

json::Object settings_object(const Settings& s) {
  return {{"iso", json_iso(s.iso)},
          {"aperture", json_opt(s.aperture)},
          {"shutter_speed", json_opt(s.shutter_speed)}};
}

std::string settings_text(const Settings& s) {
  return "ISO: " + text_iso(s.iso) + "\nAperture: " +
         (s.aperture ? "f/" + format_double(*s.aperture) : std::string("unknown")) + "\nShutter: " +
         (s.shutter_speed ? describe_shutter_reading(*s.shutter_speed) : std::string("unknown"));
}

// ---- the card's tree ----

json::Object object_json(const std::string& path, const ObjectInfo& info) {
  return {{"handle", info.handle},
          {"storage_id", info.storage_id},
          {"path", path},
          {"format", format_name(info.format)},
          {"size", info.compressed_size},
          {"is_folder", info.is_folder}};
}

// ---- the commands ----

int cmd_list(const Options& o, usb::Backend& backend) {
  const std::vector<CameraListing> cameras = list_cameras(backend);
  // None found fails as every command that finds no camera does.
  if (cameras.empty()) throw TavroPTPError("No Panasonic camera found on USB");
  if (o.json) {
    json::Array devices;
    for (const CameraListing& c : cameras) {
      json::Value serial = nullptr;
      if (c.usb_serial) serial = *c.usb_serial;
      devices.emplace_back(
          json::Object{{"bus", c.bus}, {"address", c.address}, {"usb_serial", std::move(serial)}});
    }
    print_json({{"devices", devices}});
    return kExitOk;
  }
  for (const CameraListing& c : cameras) {
    print_line(fmt::format("bus {} address {} serial {}", c.bus, c.address,
                           c.usb_serial.value_or("(none)")));
  }
  return kExitOk;
}

int cmd_info(const Options& o, Session& cam) {
  auto info = cam->get_device_info();
  std::optional<std::int64_t> battery = cam->get_battery_level();
  std::optional<std::int64_t> drive = cam->get_drive_mode();
  if (!info) throw failure("The camera sent no device information", cam, o);
  if (o.json) {
    print_json({{"manufacturer", info->manufacturer},
                {"model", info->model},
                {"device_version", info->device_version},
                {"serial_number", info->serial_number},
                {"vendor_extension_id", info->vendor_extension_id},
                {"battery", json_opt(battery)},
                {"drive_mode", json_opt(drive)}});
    return kExitOk;
  }
  print_line("Manufacturer: " + info->manufacturer);
  print_line("Model: " + info->model);
  print_line("Firmware: " + info->device_version);
  print_line("Serial: " + info->serial_number);
  print_line("Battery: " + (battery ? std::to_string(*battery) + " %" : std::string("unknown")));
  print_line("Drive mode: " + (!drive        ? std::string("unknown")
                               : *drive == 0 ? std::string("single")
                               : *drive == 1 ? std::string("burst")
                                             : std::to_string(*drive)));
  return kExitOk;
}

int cmd_settings(const Options& o, Session& cam) {
  const bool change = o.iso || o.aperture || o.shutter;
  std::optional<CameraFailure> refused;
  try {
    if (change) apply_exposure(cam, o);
  } catch (const CameraFailure& e) {
    refused = e;
  }
  const Settings s = cam->get_settings();
  if (refused) {
    // What the camera holds now, then why the change did not take.
    if (!o.json) print_line(settings_text(s));
    throw *refused;
  }
  if (o.json) {
    json::Object out = settings_object(s);
    if (change) out.emplace_back("accepted", true);
    print_json(std::move(out));
  } else {
    print_line(settings_text(s));
  }
  return kExitOk;
}

int cmd_capture(const Options& o, Session& cam) {
  apply_exposure(cam, o, "the shutter was not released");
  if (!cam->capture_with_settings()) {
    throw failure("The camera did not release the shutter", cam, o);
  }
  if (o.json) {
    print_json({{"fired", true}});
  } else {
    print_line("Shutter released");
  }
  return kExitOk;
}

int cmd_bulb(const Options& o, Session& cam) {
  if (!(o.seconds > 0) || !std::isfinite(o.seconds)) {
    throw UsageError("SECONDS must be a positive number");
  }
  apply_exposure(cam, o, "no exposure was made");
  if (!cam->bulb_capture(o.seconds)) throw failure("The bulb exposure failed", cam, o);
  const bool stopped = helper::readable_now(o.stop_fd);
  if (o.json) {
    print_json({{"bulb", true}, {"seconds", o.seconds}, {"interrupted", stopped}});
  } else {
    print_line(stopped ? "Bulb exposure ended early (interrupted); shutter closed"
                       : fmt::format("Bulb exposure of {} s done; shutter closed",
                                     format_double(o.seconds)));
  }
  return kExitOk;
}

std::string numbered_path(const std::string& path, int index, int count) {
  if (count == 1 || path == kStdout) return path;
  const std::size_t slash = path.find_last_of('/');
  const std::size_t dot = path.find_last_of('.');
  const std::size_t at =
      dot != std::string::npos && (slash == std::string::npos || dot > slash) ? dot : path.size();
  return fmt::format("{}_{:04d}{}", path.substr(0, at), index, path.substr(at));
}

// --count 0 --out -: the frames one after another on standard output, an
// MJPEG stream (ffplay -f mjpeg -, mpv -) at the rate the camera gives
// them, until Ctrl-C or until the reader goes (status 0 both).
int stream_liveview(const Options& o, Session& cam) {
  while (!helper::readable_now(o.stop_fd)) {
    auto frame = cam->get_live_view_frame();
    if (!frame) {
      if (helper::readable_now(o.stop_fd)) break;
      throw failure("The camera sent no live-view frame", cam, o);
    }
    if (std::fwrite(frame->data(), 1, frame->size(), stdout) != frame->size() ||
        std::fflush(stdout) != 0) {
      if (errno == EPIPE) break;  // the player was closed
      throw CameraFailure(std::string("cannot write to standard output: ") + std::strerror(errno));
    }
  }
  return kExitOk;
}

int cmd_liveview(const Options& o, Session& cam) {
  if (o.count == 0) return stream_liveview(o, cam);
  const int count = o.count.value_or(1);
  json::Array frames;
  for (int i = 1; i <= count && !helper::readable_now(o.stop_fd); ++i) {
    auto frame = cam->get_live_view_frame();
    if (!frame) throw failure("The camera sent no live-view frame", cam, o);
    std::string path = numbered_path(*o.out, i, count);
    if (path == kStdout) {
      write_stdout(*frame);
    } else {
      path = save_bytes(path, *frame, o.force);
    }
    if (o.json) {
      frames.emplace_back(
          json::Object{{"path", path}, {"bytes", static_cast<std::uint64_t>(frame->size())}});
    } else if (path != kStdout) {
      print_line(fmt::format("{} ({})", path, human_size(frame->size())));
    }
  }
  if (o.json) print_json({{"frames", std::move(frames)}});
  return kExitOk;
}

int cmd_storage(const Options& o, Session& cam) {
  const std::vector<StorageInfo> all = cam->get_all_storage_info();
  if (o.json) {
    json::Array list;
    for (const StorageInfo& s : all) {
      list.emplace_back(json::Object{{"storage_id", s.storage_id},
                                     {"storage_type", s.storage_type_name},
                                     {"description", s.description},
                                     {"volume_label", s.volume_label},
                                     {"max_capacity_bytes", s.max_capacity_bytes},
                                     {"free_space_bytes", s.free_space_bytes},
                                     {"used_space_bytes", s.used_space_bytes},
                                     {"free_objects", s.free_objects},
                                     {"percent_used", s.percent_used}});
    }
    print_json({{"storages", std::move(list)}});
    return kExitOk;
  }
  if (all.empty()) print_line("No storage reported by the camera");
  for (const StorageInfo& s : all) {
    print_line(fmt::format("{} slot {} {} {}: {} free of {} ({:.1f}% used), {} more shots",
                           hex_id(s.storage_id), s.storage_id >> 16, s.storage_type_name,
                           s.description.empty() ? "-" : s.description,
                           human_size(s.free_space_bytes), human_size(s.max_capacity_bytes),
                           s.percent_used, s.free_objects));
  }
  return kExitOk;
}

int cmd_ls(const Options& o, Session& cam) {
  std::vector<std::uint32_t> storages = cam->get_storage_ids();
  json::Array list;
  for (std::uint32_t storage : storages) {
    const std::vector<Card::TreeEntry> entries = Card(*cam).tree(storage, kMaxTreeDepth);
    if (o.json) {
      json::Array objects;
      for (const Card::TreeEntry& e : entries) objects.emplace_back(object_json(e.path, e.info));
      list.emplace_back(json::Object{{"storage_id", storage}, {"objects", std::move(objects)}});
      continue;
    }
    print_line("Storage " + hex_id(storage) + ":");
    for (const Card::TreeEntry& e : entries) {
      const std::size_t depth = static_cast<std::size_t>(
          std::count(e.path.begin(), e.path.end(), '/') - (e.info.is_folder ? 1 : 0));
      std::string indent(2 * (depth + 1), ' ');
      if (e.info.is_folder) {
        print_line(indent + e.info.filename + "/");
      } else {
        print_line(fmt::format("{}{}  {}  {}  handle {}", indent, e.info.filename,
                               human_size(e.info.compressed_size), format_name(e.info.format),
                               hex_id(e.info.handle)));
      }
    }
  }
  if (o.json) print_json({{"storages", std::move(list)}});
  return kExitOk;
}

std::optional<std::string> format_filter(const Options& o) {
  const std::string format = o.format.value_or("any");
  if (format == "raw" || format == "jpeg") return format;
  if (format == "any") return std::nullopt;
  throw UsageError("--format must be raw, jpeg or any");
}

// A file's kind as the service's records name it.
const char* kind_of(const ObjectInfo& info) {
  if (info.is_raw) return "raw";
  if (info.is_jpeg) return "jpeg";
  return "other";
}

// The extension of a file name, from its last dot (none for a name that
// only begins with one).
std::string extension_of(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot);
}

// A path without the extension of its last component.
std::string without_extension(const std::string& path) {
  const PathParts parts = split_path(path);
  const std::string ext = extension_of(parts.name);
  return path.substr(0, path.size() - ext.size());
}

// The newest file of the kind asked for, as the card lists them: the order
// stored, which the handles' values need not follow.
std::optional<ObjectInfo> newest_file(TavroPTP& cam, const std::optional<std::string>& filter) {
  std::optional<ObjectInfo> found;
  Card(cam).newest_files([&](const ObjectInfo& info) {
    const bool wanted = !filter || (*filter == "raw" ? info.is_raw : info.is_jpeg);
    if (wanted) found = info;
    return !wanted;
  });
  return found;
}

int cmd_download(const Options& o, Session& cam) {
  if (o.latest == o.handle.has_value()) throw UsageError("download needs HANDLE or --latest");
  const auto filter = format_filter(o);
  std::optional<ObjectInfo> info;
  if (o.latest) {
    info = newest_file(*cam, filter);
    if (!info) {
      throw failure(filter ? "No " + *filter + " file on the camera" : "No file on the camera", cam,
                    o);
    }
  } else {
    const std::uint32_t handle = parse_id(*o.handle, "HANDLE");
    info = cam->get_object_info(handle);
    if (!info) throw failure("No object with handle " + hex_id(handle), cam, o);
    if (info->is_folder) throw CameraFailure(hex_id(handle) + " is a folder");
  }
  std::string path = o.out.value_or(helper::safe_filename(info->filename, info->handle));
  std::uint64_t bytes = 0;
  ProgressBar bar(o.progress);
  cam->set_progress(download_progress(bar, o));
  if (path == kStdout) {
    auto data = cam->download_object(info->handle, info->compressed_size);
    cam->set_progress({});
    bar.finish();
    if (!data) download_failed("Download of " + hex_id(info->handle) + " failed", cam, o);
    write_stdout(*data);
    bytes = data->size();
  } else {
    auto written = save_object(*cam, *info, path, o.force);
    cam->set_progress({});
    bar.finish();
    if (!written) download_failed("Download of " + hex_id(info->handle) + " failed", cam, o);
    path = *written;
    bytes = info->compressed_size;
  }
  if (o.json) {
    print_json(
        {{"handle", info->handle}, {"filename", info->filename}, {"path", path}, {"bytes", bytes}});
  } else if (path != kStdout) {
    print_line(fmt::format("{} -> {} ({})", info->filename, path, human_size(bytes)));
  }
  return kExitOk;
}

// Which of a shot's files capture-download keeps: the driver's filter, and
// how many.
struct ShotChoice {
  std::optional<std::string> filter;  // absent: every kind
  std::size_t most = std::numeric_limits<std::size_t>::max();
};

ShotChoice shot_choice(const Options& o) {
  const std::string format = o.format.value_or("both");
  // Standard output takes one file.
  const std::size_t most = o.out == kStdout ? 1 : std::numeric_limits<std::size_t>::max();
  if (format == "both") return {std::nullopt, most};
  if (format == "raw" || format == "jpeg") return {format, most};
  if (format == "any") return {std::nullopt, 1};
  throw UsageError("--format must be both, raw, jpeg or any");
}

// --name: the file-name template, checked before the camera is touched.
std::optional<helper::NameTemplate> name_template(const Options& o) {
  if (!o.name) return std::nullopt;
  try {
    return helper::NameTemplate::parse(*o.name);
  } catch (const std::invalid_argument& e) {
    throw UsageError("--name " + *o.name + ": " + e.what());
  }
}

// A shot's file named by the template, as the service names it: the
// camera's safe name split into stem and extension, the body's serial number
// and model, the shot's number (one shot: 1), and its capture time from the
// camera's record of the file, else the computer's clock now.
std::string templated_name(const helper::NameTemplate& name, const ObjectInfo& info,
                           const std::optional<DeviceInfo>& body) {
  const std::string safe = helper::safe_filename(info.filename, info.handle);
  helper::NameFields fields;
  const std::string ext = extension_of(safe);
  fields.name = safe.substr(0, safe.size() - ext.size());
  fields.ext = ext.empty() ? ext : ext.substr(1);
  if (body) {
    fields.serial = body->serial_number;
    fields.model = body->model;
  }
  // A run after earlier ones into the same folder goes on from them.
  fields.n = name.highest_number(".") + 1;
  const std::string& d = info.capture_date;
  const auto digits = [&d](std::size_t from, std::size_t to) {
    return std::all_of(d.begin() + static_cast<std::ptrdiff_t>(from),
                       d.begin() + static_cast<std::ptrdiff_t>(to),
                       [](char c) { return c >= '0' && c <= '9'; });
  };
  if (d.size() >= 15 && d[8] == 'T' && digits(0, 8) && digits(9, 15)) {
    fields.date = d.substr(0, 8);
    fields.time = d.substr(9, 6);
  } else {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    fields.date =
        fmt::format("{:04}{:02}{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    fields.time = fmt::format("{:02}{:02}{:02}", local.tm_hour, local.tm_min, local.tm_sec);
  }
  return helper::safe_relative_name(helper::with_extension(name.expand(fields), fields.ext),
                                    info.handle);
}

// Whether anything stands under `path`: a file, a folder, a link that
// leads nowhere.
bool taken(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// The shot's paths with the lowest suffix ("-1", "-2", ...) that leaves
// every one of them free, the same for all, so that a RAW and its JPEG keep
// one stem; unchanged when they are free already.
std::vector<std::string> free_paths(std::vector<std::string> paths) {
  for (int k = 0; k <= 9999; ++k) {
    std::vector<std::string> tried;
    for (const std::string& path : paths) {
      const PathParts parts = split_path(path);
      tried.push_back(
          k == 0 ? path
                 : path_in(parts.dir, name_with_suffix(parts.name, "-" + std::to_string(k))));
    }
    if (std::none_of(tried.begin(), tried.end(), taken)) return tried;
  }
  return paths;  // every suffix taken: the writer's check says so
}

// Where each file of a shot goes: --out for a shot of one file; for more,
// --out's name with each file's own extension (--out shot.jpg: shot.RW2 and
// shot.JPG); without --out, the camera's name, made safe, or the one --name
// makes, in the current folder. Two files that would share a path are told
// apart by a suffix.
std::vector<std::string> shot_paths(const Options& o, const std::vector<ObjectInfo>& files,
                                    const std::optional<helper::NameTemplate>& name,
                                    const std::optional<DeviceInfo>& body) {
  std::vector<std::string> paths;
  std::set<std::string> planned;
  for (const ObjectInfo& info : files) {
    std::string path;
    if (name) {
      path = templated_name(*name, info, body);
    } else if (!o.out) {
      path = helper::safe_filename(info.filename, info.handle);
    } else if (files.size() == 1) {
      path = *o.out;
    } else {
      path = without_extension(*o.out) + extension_of(info.filename);
    }
    for (int k = 2; planned.count(path) != 0; ++k) {
      const PathParts parts = split_path(path);
      path = path_in(parts.dir, name_with_suffix(parts.name, "-" + std::to_string(k)));
    }
    planned.insert(path);
    paths.push_back(std::move(path));
  }
  if (name && !o.force) paths = free_paths(std::move(paths));
  return paths;
}

// The files of this release's own shot among the files new on the card, as
// the choice keeps them. A shot is the files that share a stem (a RAW and
// its JPEG). More than one new shot means the camera's button stored others
// since the session opened, and this release's cannot be told from them:
// nothing is taken, and every file stays on the card.
std::vector<ObjectInfo> own_shot(const std::vector<ObjectInfo>& files, const ShotChoice& choice) {
  std::set<std::string> stems;
  for (const ObjectInfo& info : files) stems.insert(helper::file_stem(info.filename));
  if (stems.size() > 1) {
    throw CameraFailure(fmt::format(
        "the camera's button is in use: {} shots were stored since the session opened, and this "
        "release's cannot be told from them; they stay on the camera's card",
        stems.size()));
  }
  std::vector<ObjectInfo> kept;
  for (const ObjectInfo& info : files) {
    if (choice.filter == "raw" && !info.is_raw) continue;
    if (choice.filter == "jpeg" && !info.is_jpeg) continue;
    if (kept.size() < choice.most) kept.push_back(info);
  }
  if (kept.empty()) {
    throw CameraFailure("Capture and download failed: the shot stored no " +
                        choice.filter.value_or("") + " file");
  }
  return kept;
}

// The folders a --name template names, made below the current folder.
void make_template_folders(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    const PathParts parts = split_path(path);
    if (parts.dir.empty()) continue;
    try {
      helper::make_subfolders(".", parts.dir);
    } catch (const std::system_error& e) {
      throw CameraFailure(std::string("cannot make ") + e.what() +
                          "; the shot stays on the camera's card");
    }
  }
}

// Every name is checked before the first download: a name that cannot be
// written fails the command with the whole shot still on the card.
void check_shot_paths(const std::vector<std::string>& paths, bool force) {
  for (const std::string& path : paths) {
    if (path == kStdout) continue;
    try {
      check_target(path, force);
    } catch (const CameraFailure& e) {
      throw CameraFailure(std::string(e.what()) + "; the shot stays on the camera's card");
    }
  }
}

// Downloads the shot's files to their paths, in order, and says each; a
// stop signal ends it between files or within one, telling which files
// stay on the card.
json::Array save_shot(const Options& o, Session& cam, const std::vector<ObjectInfo>& files,
                      std::vector<std::string>& paths, ProgressBar& bar) {
  json::Array saved;
  std::size_t i = 0;
  try {
    for (; i < files.size(); ++i) {
      const ObjectInfo& info = files[i];
      std::string& path = paths[i];
      if (o.stop != nullptr && o.stop->requested()) throw Stopped("stopped by a signal");
      if (path == kStdout) {
        auto data = cam->download_object(info.handle, info.compressed_size);
        bar.finish();
        if (!data) download_failed("Download of " + info.filename + " failed", cam, o);
        write_stdout(*data);
      } else {
        auto written = save_object(*cam, info, path, o.force);
        bar.finish();
        if (!written) download_failed("Download of " + info.filename + " failed", cam, o);
        path = *written;
      }
      const std::uint64_t bytes = info.compressed_size;
      if (o.json) {
        saved.emplace_back(json::Object{{"filename", info.filename},
                                        {"path", path},
                                        {"bytes", bytes},
                                        {"format", kind_of(info)},
                                        {"handle", info.handle}});
      } else if (path != kStdout) {
        print_line(fmt::format("{} -> {} ({})", info.filename, path, human_size(bytes)));
      }
    }
  } catch (const Stopped&) {
    std::string left;
    for (std::size_t k = i; k < files.size(); ++k)
      left += (left.empty() ? "" : ", ") + files[k].filename;
    throw Stopped(
        fmt::format("stopped by a signal: {} of the shot's {} files saved; {} {} on the "
                    "camera's card",
                    i, files.size(), left, files.size() - i == 1 ? "stays" : "stay"));
  }
  return saved;
}

int cmd_capture_download(const Options& o, Session& cam) {
  const ShotChoice choice = shot_choice(o);
  apply_exposure(cam, o, "the shutter was not released");
  ProgressBar bar(o.progress);
  cam->set_progress(download_progress(bar, o));
  const std::vector<ObjectInfo> found =
      cam->capture_new_files(std::nullopt, std::nullopt, std::nullopt, std::nullopt, o.wait,
                             std::numeric_limits<std::size_t>::max());
  if (found.empty()) {
    cam->set_progress({});
    throw failure("Capture and download failed", cam, o);
  }
  const std::vector<ObjectInfo> files = own_shot(found, choice);
  const auto name = name_template(o);
  std::optional<DeviceInfo> body;
  if (name && !name->is_default()) body = cam->get_device_info();
  std::vector<std::string> paths = shot_paths(o, files, name, body);
  if (name) make_template_folders(paths);
  check_shot_paths(paths, o.force);
  json::Array saved = save_shot(o, cam, files, paths, bar);
  cam->set_progress({});
  if (o.json) {
    // The first file's members as before, and every file saved.
    print_json({{"filename", files.front().filename},
                {"path", paths.front()},
                {"bytes", static_cast<std::uint64_t>(files.front().compressed_size)},
                {"files", std::move(saved)}});
  }
  return kExitOk;
}

int cmd_count(const Options& o, Session& cam) {
  const std::map<int, std::int64_t> counts = cam->count_files_on_storage();
  if (o.json) {
    json::Object slots;
    for (const auto& [slot, n] : counts) slots.emplace_back(std::to_string(slot), n);
    print_json({{"slots", std::move(slots)}});
    return kExitOk;
  }
  for (const auto& [slot, n] : counts) print_line(fmt::format("slot {}: {} files", slot, n));
  return kExitOk;
}

int cmd_delete(const Options& o, Session& cam) {
  if (!o.handle) throw UsageError("delete needs HANDLE");
  const std::uint32_t handle = parse_id(*o.handle, "HANDLE");
  if (!cam->delete_object(handle)) {
    throw failure("The camera did not delete " + hex_id(handle), cam, o);
  }
  if (o.json) {
    print_json({{"handle", handle}, {"deleted", true}});
  } else {
    print_line("Deleted " + hex_id(handle));
  }
  return kExitOk;
}

// The files left in the DCIM folders of the storages in scope: those that
// delete-all would have deleted.
std::int64_t files_in_dcim(Session& cam, const std::optional<std::uint32_t>& storage) {
  std::int64_t n = 0;
  for (std::uint32_t id : cam->get_storage_ids()) {
    if (storage && id != *storage) continue;
    for (const Card::TreeEntry& e : Card(*cam).tree(id, 2)) {
      if (!e.info.is_folder && e.depth == 2 && e.path.starts_with("DCIM/")) ++n;
    }
  }
  return n;
}

// Every file of the DCIM folders deleted; one the camera refused fails the
// command (status 1), saying how many went and how many stay.
int cmd_delete_all(const Options& o, Session& cam) {
  std::optional<std::uint32_t> storage;
  if (o.storage) storage = parse_id(*o.storage, "--storage");
  const std::int64_t n = cam->delete_all_files(storage, true);
  const std::string why = reason(cam, o);
  if (const std::int64_t left = files_in_dcim(cam, storage); left > 0) {
    throw CameraFailure(fmt::format("{} {} deleted; the camera did not delete {} {}{}", n,
                                    n == 1 ? "file" : "files", left, left == 1 ? "file" : "files",
                                    why.empty() ? "" : ": " + why));
  }
  if (o.json) {
    print_json({{"deleted", n}});
  } else {
    print_line(fmt::format("{} files deleted", n));
  }
  return kExitOk;
}

int cmd_format(const Options& o, Session& cam) {
  const std::uint32_t storage = parse_id(*o.storage, "STORAGE");
  if (!cam->format_storage(storage, true)) {
    throw failure("The camera did not format " + hex_id(storage), cam, o);
  }
  if (o.json) {
    print_json({{"storage_id", storage}, {"formatted", true}});
  } else {
    print_line("Formatted " + hex_id(storage));
  }
  return kExitOk;
}

// ---- tethering ----

// One import's wait for a file: the longest the loop goes without looking at
// the clock of --shoot-every (a stop signal ends the wait at once).
constexpr double kTetherWait = 2.0;
// A progress bar only for files that take a while.
constexpr std::uint64_t kLargeFile = 4'000'000;
// How often an unplugged camera is looked for: a body plugged in again is
// listed within a second or two, and a listing costs little.
constexpr double kLookAgain = 0.5;
// The text of an import that a stop signal ended: no fault of the camera's.
constexpr char kStoppedText[] = "stopped: a stop signal arrived";

helper::ShotFiles tether_files(const Options& o) {
  const std::string format = o.format.value_or("both");
  if (format == "both") return helper::ShotFiles::both;
  if (format == "raw") return helper::ShotFiles::raw;
  if (format == "jpeg") return helper::ShotFiles::jpeg;
  throw UsageError("--format must be both, raw or jpeg");
}

void check_tether_options(const Options& o) {
  tether_files(o);
  if (o.dir.empty()) throw UsageError("tether needs DIR");
  if (o.shoot_every && !(std::isfinite(*o.shoot_every) && *o.shoot_every > 0)) {
    throw UsageError("--shoot-every must be a positive number of seconds");
  }
  if (o.count && *o.count < 1) throw UsageError("--count must be at least 1");
}

// The folder the files land in, made when missing; it must take new files.
void prepare_dir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    throw CameraFailure("cannot save into " + dir + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    throw CameraFailure("cannot save into " + dir + ": " + std::strerror(ENOTDIR));
  }
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    throw CameraFailure("cannot save into " + dir + ": " + std::strerror(errno));
  }
}

// With --delete-after, whether the file's object left the card: the members
// of the service's file records, or the end of a line for people.
void add_deletion(json::Object& record, const helper::LandedFile& f) {
  if (f.deleted) record.emplace_back("deleted", *f.deleted);
  if (f.delete_error) record.emplace_back("delete_error", *f.delete_error);
}
std::string deletion_text(const helper::LandedFile& f) {
  if (!f.deleted) return "";
  if (*f.deleted) return ", deleted from the card";
  return ", left on the card: " + f.delete_error.value_or("not deleted");
}

// One file that landed, as a line: text for people, or an object with the
// members of the service's file records.
std::string tether_line(const helper::LandedFile& f, bool json) {
  if (json) {
    json::Object record{{"path", f.path},
                        {"filename", f.filename},
                        {"bytes", f.bytes},
                        {"format", tavro::to_string(f.kind)}};
    if (f.camera_filename) record.emplace_back("camera_filename", *f.camera_filename);
    add_deletion(record, f);
    return json::to_string(json::Value(std::move(record)));
  }
  std::string line = fmt::format("saved {} ({})", f.filename, human_size(f.bytes));
  if (f.camera_filename) line += ", the camera's " + *f.camera_filename;
  return line + deletion_text(f);
}

// A release refused for a reason that stays (a full card): tethering ends.
class LastingRefusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string files_text(std::int64_t n) {
  return fmt::format("{} {}", n, n == 1 ? "file" : "files");
}

// One run of `tether`: the imports, the time-lapse releases, the shots
// counted by the camera's stem (a RAW and its JPEG are one shot), and the
// shot being saved finished before the run ends.
class Tether {
 public:
  using Clock = std::chrono::steady_clock;

  Tether(const Options& o, helper::Helper& helper, std::optional<helper::NameTemplate> name)
      : o_(o), helper_(helper), name_(std::move(name)), files_(tether_files(o)), bar_(o.progress) {}

  // Ends with status 0 on a stop signal or once --count shots are saved.
  int run();
  std::int64_t saved() const { return saved_; }
  // An unplugged camera is waited for by this USB serial, on this backend,
  // and bound again; without one an unplug ends the run.
  void come_back_as(std::shared_ptr<usb::Backend> backend, std::optional<std::string> usb_serial) {
    backend_ = std::move(backend);
    usb_serial_ = std::move(usb_serial);
  }

 private:
  bool stopped() const { return o_.stop != nullptr && o_.stop->requested(); }
  void tell(const std::string& text) const {
    std::fprintf(stderr, "tavro-ptp tether: %s\n", text.c_str());
  }
  void fault(const std::string& text) {
    if (text != last_fault_) tell(text);
    last_fault_ = text;
  }
  void show_progress();
  void release();
  std::optional<helper::ImportResult> import(double wait,
                                             std::optional<std::set<std::string>> stems,
                                             std::int64_t limit);
  void land(const helper::ImportResult& result);
  void run_hook(const std::string& path);
  void finish_shot();
  double until_release() const;
  void tether();
  bool tether_coming_back();
  bool wait_for_camera();
  bool reconnect();

  const Options& o_;
  helper::Helper& helper_;
  std::optional<helper::NameTemplate> name_;
  helper::ShotFiles files_;
  ProgressBar bar_;
  std::uint64_t last_received_ = 0;
  std::optional<Clock::time_point> next_release_;
  std::string last_fault_;  // told once while it repeats
  std::int64_t saved_ = 0;
  std::int64_t shots_ = 0;
  std::int64_t pending_ = 0;               // objects left on the card after the last import
  std::map<std::string, int> files_of_;    // files saved per shot
  std::string last_stem_;                  // the shot whose files landed last
  int shot_size_ = 0;                      // the most files a shot had that another followed
  bool finishing_ = false;                 // a stop no longer ends imports
  std::int64_t limit_ = 100;               // the most files an import saves
  std::shared_ptr<usb::Backend> backend_;  // where an unplugged camera is looked for
  std::optional<std::string> usb_serial_;  // the body waited for after an unplug
};

// A bar per large file while it downloads, erased once it has landed.
void Tether::show_progress() {
  if (TavroPTP* cam = helper_.cam()) {
    cam->set_progress([this](std::uint64_t received, std::uint64_t expected) {
      if (expected < kLargeFile) return;
      if (received < last_received_) bar_.clear();  // the next file
      last_received_ = received;
      bar_.update(received, expected);
    });
  }
}

double Tether::until_release() const {
  if (!next_release_) return kTetherWait;
  const double left = std::chrono::duration<double>(*next_release_ - Clock::now()).count();
  return std::clamp(left, 0.0, kTetherWait);
}

// A time-lapse release when it is due. A refusal that no retry mends (a full
// card) throws LastingRefusal naming it; others are told, and the next
// release tries again.
void Tether::release() {
  const auto now = Clock::now();
  if (!next_release_ || now < *next_release_) return;
  const auto every = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(o_.shoot_every.value_or(0)));
  // Behind the schedule (a long download), the next release is one interval
  // from now: a time-lapse does not catch up in a burst.
  *next_release_ = std::max(*next_release_ + every, now + every / 2);
  try {
    if (helper_.fire(helper::FireRequest{}).shot.fired) return;
  } catch (const usb::UsbError& e) {
    if (e.code() == usb::kErrorNoDevice) throw;
    return fault(std::string("the release failed: ") + e.what());
  } catch (const TavroPTPError& e) {
    return fault(std::string("the release failed: ") + e.what());
  }
  const TavroPTP* cam = helper_.cam();
  const auto last = cam ? cam->last_transaction() : std::nullopt;
  if (last && last->opcode == PANASONIC_OC_Capture && last->response_code &&
      helper::lasting_refusal(*last->response_code)) {
    throw LastingRefusal(helper::release_refusal(*cam));
  }
  const std::string why = cam ? helper::release_refusal(*cam) : std::string();
  fault("the camera did not release the shutter" + (why.empty() ? "" : ": " + why));
}

// One import; absent when it failed as a whole (told; the caller goes on).
std::optional<helper::ImportResult> Tether::import(double wait,
                                                   std::optional<std::set<std::string>> stems,
                                                   std::int64_t limit) {
  helper::ImportRequest request;
  request.dir = o_.dir;
  request.format = files_;
  request.wait_s = wait;
  if (name_) request.name = *name_;
  request.limit = limit;
  request.stems = std::move(stems);
  request.delete_after = o_.delete_after;
  try {
    return helper_.import(request);
  } catch (const usb::UsbError& e) {
    if (e.code() == usb::kErrorNoDevice) throw;
    fault(e.what());
  } catch (const std::runtime_error& e) {
    fault(e.what());  // the folder went away or took no file: told, and tried again
  }
  if (!finishing_) helper::sleeper_until_readable(o_.stop_fd)(kTetherWait);
  return std::nullopt;
}

// --exec: CMD run by the shell with the file's path as its last argument,
// its output on standard error (standard output is the tool's); waited for,
// so that files are handed on one at a time. A failure is told, never fatal.
void Tether::run_hook(const std::string& path) {
  if (!o_.exec) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  std::string script = *o_.exec + " \"$1\"";
  std::vector<std::string> args{"sh", "-c", script, "tavro-ptp", path};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int started = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return tell("--exec could not start: " + std::string(std::strerror(started)));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  tell(WIFEXITED(status)
           ? fmt::format("--exec {} {} ended with status {}", *o_.exec, path, WEXITSTATUS(status))
           : fmt::format("--exec {} {} was ended by signal {}", *o_.exec, path, WTERMSIG(status)));
}

// The files that landed, each a line; the shots they belong to counted.
void Tether::land(const helper::ImportResult& result) {
  bar_.clear();
  last_received_ = 0;
  pending_ = result.pending;
  for (const helper::LandedFile& f : result.files) {
    print_line(tether_line(f, o_.json));
    ++saved_;
    run_hook(f.path);
    const std::string stem = helper::file_stem(f.camera_filename.value_or(f.filename));
    if (stem != last_stem_ && files_of_.count(stem) == 0) {
      if (!last_stem_.empty()) shot_size_ = std::max(shot_size_, files_of_[last_stem_]);
      ++shots_;
      last_stem_ = stem;
    }
    ++files_of_[stem];
  }
  for (const std::string& e : result.errors) {
    if (e == kStoppedText && stopped()) continue;
    fault(e);
  }
  if (!result.files.empty() && result.errors.empty()) last_fault_.clear();
}

// The last shot's files that are still to come (its JPEG after its RAW)
// land before the run ends: until it has as many files as the shots before
// it had, a later shot is waiting (so this one is whole), or a short settle
// passes.
void Tether::finish_shot() {
  if (last_stem_.empty()) return;
  const int expected = files_ != helper::ShotFiles::both ? 1 : shot_size_;
  const auto settle = Clock::now() + std::chrono::milliseconds(1500);
  while (expected == 0 || files_of_[last_stem_] < expected) {
    const auto result = import(0.2, std::set<std::string>{last_stem_}, 100);
    if (result) land(*result);
    if (result && result->files.empty() && pending_ > 0) return;  // a later shot waits
    if (Clock::now() >= settle) return;
    if (result && result->files.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Releases and imports until a stop or --count.
void Tether::tether() {
  while (!stopped() && !(o_.count && shots_ >= *o_.count)) {
    release();
    if (const auto result = import(until_release(), std::nullopt, limit_)) land(*result);
  }
}

// tether(), through unplugs: the same body is waited for and bound again,
// and the imports go on where they were (what was pending, and what the
// camera stored meanwhile, comes with the next). False when a stop came
// while the camera was away, so that it is not bound now.
bool Tether::tether_coming_back() {
  while (true) {
    try {
      tether();
      return true;
    } catch (const usb::UsbError& e) {
      bar_.clear();
      if (e.code() != usb::kErrorNoDevice || o_.no_wait || !usb_serial_ || !backend_) throw;
    }
    if (!wait_for_camera()) return false;
  }
}

// Looks for the body by its USB serial every kLookAgain seconds until it is bound
// again (true) or a stop signal arrives (false).
bool Tether::wait_for_camera() {
  helper_.close();
  std::fprintf(stderr, "The camera was unplugged: waiting for %s to come back (Ctrl-C ends)\n",
               usb_serial_->c_str());
  const auto sleep = helper::sleeper_until_readable(o_.stop_fd);
  while (!stopped()) {
    if (reconnect()) return true;
    sleep(kLookAgain);
  }
  return false;
}

// One attempt: the body listed under its USB serial is bound (as "connect"
// with "usb_serial" does) and told; false while it is not there or cannot
// be bound yet.
bool Tether::reconnect() {
  bool listed = false;
  try {
    for (const CameraListing& c : list_cameras(*backend_))
      listed = listed || c.usb_serial == usb_serial_;
  } catch (const std::exception&) {
    return false;
  }
  if (!listed) return false;
#if defined(__APPLE__)
  // The system's camera daemons take a camera as soon as it is plugged in.
  free_camera_daemons();
#endif
  helper::ConnectRequest connect;
  connect.usb_serial = usb_serial_;
  try {
    const helper::ConnectResult camera = helper_.connect(connect);
    std::fprintf(stderr, "The camera is back: %s serial %s; tethering goes on\n",
                 camera.model.value_or("camera").c_str(),
                 camera.serial.value_or("unknown").c_str());
  } catch (const std::exception& e) {
    fault(std::string("the camera came back but could not be bound: ") + e.what());
    helper_.close();
    return false;
  }
  last_fault_.clear();
  show_progress();
  return true;
}

int Tether::run() {
  helper_.set_interrupted([this] { return stopped() && !finishing_; });
  show_progress();
  if (o_.shoot_every) next_release_ = Clock::now();
  // With --count, one file at a time: a shot past the count is never begun.
  limit_ = o_.count ? 1 : 100;
  std::optional<std::string> refused;
  bool bound = true;
  try {
    bound = tether_coming_back();
  } catch (const LastingRefusal& e) {
    refused = e.what();
  }
  finishing_ = true;
  if (bound) finish_shot();
  if (refused) {
    // What the card still holds of earlier shots lands first.
    if (const auto result = import(0, std::nullopt, 100)) land(*result);
  }
  bar_.clear();
  helper_.close();
  const std::string left = pending_ > 0
                               ? fmt::format("; {} {} on the camera's card", files_text(pending_),
                                             pending_ == 1 ? "stays" : "stay")
                               : std::string();
  if (refused) {
    throw CameraFailure(
        fmt::format("{}: tethering ended; {} saved{}", *refused, files_text(saved_), left));
  }
  std::fprintf(stderr, "Tethering ended: %s saved%s\n", files_text(saved_).c_str(), left.c_str());
  return kExitOk;
}

// The USB serial of the camera that the options choose, as "connect"
// chooses it: --serial, else the one at --address (and --bus), else the
// first listed; absent when it has none.
std::optional<std::string> tethered_serial(const Options& o, usb::Backend& backend) {
  if (o.serial) return o.serial;
  for (const CameraListing& c : list_cameras(backend)) {
    if (o.address && c.address != *o.address) continue;
    if (o.bus && c.bus != *o.bus) continue;
    return c.usb_serial;
  }
  return std::nullopt;
}

// Stays connected and saves every file the camera stores, through the
// service's own import: the camera's button, a time-lapse of releases, a
// burst. Ends with status 0 on a stop signal (after the shot being saved)
// or once --count shots are saved; a camera that goes away is waited for by
// its USB serial and bound again (with --no-wait, or without a serial, it
// ends the run with status 1, as a card that takes no shot does). The
// import's faults are told on standard error and the tethering goes on.
int cmd_tether(const Options& o, const std::shared_ptr<usb::Backend>& backend) {
  const auto name = name_template(o);
  prepare_dir(o.dir);
#if defined(__APPLE__)
  // The system's camera daemons hold a camera that is plugged in.
  free_camera_daemons();
#endif
  const std::optional<std::string> serial = tethered_serial(o, *backend);
  helper::Helper helper(backend);
  helper.set_sleeper(helper::sleeper_until_readable(o.stop_fd));
  helper::ConnectRequest connect;
  if (o.address) connect.address = Value{*o.address};
  if (o.bus) connect.bus = Value{*o.bus};
  connect.usb_serial = o.serial;
  const helper::ConnectResult camera = helper.connect(connect);
  std::fprintf(stderr, "Tethering %s serial %s into %s; Ctrl-C ends\n",
               camera.model.value_or("camera").c_str(), camera.serial.value_or("unknown").c_str(),
               o.dir.c_str());
  Tether tether(o, helper, name);
  tether.come_back_as(backend, serial);
  try {
    return tether.run();
  } catch (const usb::UsbError& e) {
    if (e.code() != usb::kErrorNoDevice) throw;
    const std::int64_t saved = tether.saved();
    helper.close();
    throw CameraFailure(fmt::format("Lost the camera: {}; {} saved", e.what(), files_text(saved)));
  }
}

// The report's lines: what the self-test printed while standard output
// went to `file`.
std::vector<std::string> report_lines(std::FILE* file) {
  std::vector<std::string> lines;
  std::rewind(file);
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) text.append(buf, n);
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Why a self-test failed: its error line, else its verdict.
std::string selftest_error(const std::vector<std::string>& lines) {
  for (const char* prefix : {"Error: ", "Unexpected error: "}) {
    for (const std::string& line : lines) {
      if (line.starts_with(prefix)) return line.substr(std::strlen(prefix));
    }
  }
  for (const std::string& line : lines) {
    if (line.starts_with("FAILED! ")) return line;
  }
  return "the self-test failed";
}

// The driver's self-test; with --json its report as one object,
// {"passed": true, "report": [LINES]}, and a failure as every failure is
// ({"ok": false, "error": TEXT}, the report on standard error).
int cmd_selftest(const Options& o, const std::shared_ptr<usb::Backend>& backend) {
  const CameraChoice choice{o.address, o.bus, o.serial};
  if (!o.json) return run_selftest(backend, choice);
  std::FILE* file = std::tmpfile();
  if (file == nullptr)
    throw CameraFailure(std::string("no room for the report: ") + std::strerror(errno));
  std::fflush(stdout);
  const int out = ::dup(STDOUT_FILENO);
  ::dup2(::fileno(file), STDOUT_FILENO);
  int status = kExitCamera;
  try {
    status = run_selftest(backend, choice);
  } catch (...) {
    std::fflush(stdout);
    ::dup2(out, STDOUT_FILENO);
    ::close(out);
    std::fclose(file);
    throw;
  }
  std::fflush(stdout);
  ::dup2(out, STDOUT_FILENO);
  ::close(out);
  const std::vector<std::string> lines = report_lines(file);
  std::fclose(file);
  if (status != kExitOk) {
    for (const std::string& line : lines) std::fprintf(stderr, "%s\n", line.c_str());
    throw CameraFailure(selftest_error(lines));
  }
  json::Array report;
  for (const std::string& line : lines) report.emplace_back(line);
  print_json({{"passed", true}, {"report", std::move(report)}});
  return kExitOk;
}

}  // namespace

std::shared_ptr<usb::Backend> choose_backend(const Options& options) {
  if (options.simulated.empty()) return usb::libusb_backend();
  if (options.simulated != "builtin") {
    std::shared_ptr<sim::SimBackend> described;
    try {
      described = sim::backend_from_camera_file(options.simulated);
    } catch (const std::invalid_argument& e) {
      throw UsageError(e.what());
    }
    return described;
  }
  return sim::builtin_simulated_backend();
}

double parse_exposure_seconds(const std::string& text) {
  std::string t = text;
  if (!t.empty() && (t.back() == 's' || t.back() == 'S')) t.pop_back();
  const auto number = [&](const std::string& part) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(part.c_str(), &end);
    if (part.empty() || end != part.c_str() + part.size() || errno == ERANGE || !std::isfinite(v) ||
        v <= 0) {
      throw UsageError("--shutter must be seconds such as 1/250, 0.5 or 2s, not " + text);
    }
    return v;
  };
  if (const std::size_t slash = t.find('/'); slash != std::string::npos) {
    return number(t.substr(0, slash)) / number(t.substr(slash + 1));
  }
  return number(t);
}

std::uint32_t parse_id(const std::string& text, const char* what) {
  std::uint64_t value = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    begin += 2, base = 16;
  const auto [at, ec] = std::from_chars(begin, end, value, base);
  if (ec != std::errc{} || at != end || value > 0xFFFFFFFFull) {
    throw UsageError(std::string(what) + " must be a number (decimal or 0x hexadecimal), not " +
                     text);
  }
  return static_cast<std::uint32_t>(value);
}

std::string describe_shutter_reading(std::int64_t reading) {
  // Longer than a second the camera holds 0x80000000 | milliseconds; the
  // reading is that divided by 1000, so it stands for a span of times.
  constexpr std::int64_t kLongBase = 2147483648;  // 0x80000000
  constexpr std::int64_t kBulbReading = 4294967;  // 0xFFFFFFFF / 1000
  if (reading == kBulbReading) return "bulb";
  if (reading > kLongBase / 1000) {
    const std::int64_t low_ms = reading * 1000 - kLongBase;
    const std::int64_t high_ms = low_ms + 999;
    std::vector<std::string> steps;
    for (double s : PANA_SHUTTER_SECONDS) {
      const auto ms = static_cast<std::int64_t>(std::llround(s * 1000));
      if (ms >= low_ms && ms <= high_ms) steps.push_back(format_double(s) + " s");
    }
    if (steps.size() == 1) return steps.front();
    if (steps.size() == 2) return steps[0] + " or " + steps[1];
    return fmt::format("{} to {} s", format_double(static_cast<double>(low_ms) / 1000),
                       format_double(static_cast<double>(high_ms) / 1000));
  }
  if (reading == 1) return "1 s";
  return fmt::format("1/{} s", reading);
}

int run(const std::string& command, const Options& o,
        const std::shared_ptr<usb::Backend>& backend) {
  if (o.bus && !o.address) {
    throw UsageError("--bus chooses a camera only with --address (see list)");
  }
  if (o.json && o.out == kStdout) {
    throw UsageError("--out - writes the data to standard output, where --json writes its object");
  }
  if (command == "list") return cmd_list(o, *backend);
  if (command == "selftest") return cmd_selftest(o, backend);

  // Refusals and usage faults come before the camera is touched.
  if ((command == "delete-all" || command == "format") && !o.confirm) {
    throw UsageError(command == "format"
                         ? "format erases the card: add --confirm to go ahead"
                         : "delete-all deletes every file: add --confirm to go ahead");
  }
  if (command == "format" && !o.storage) throw UsageError("format needs STORAGE");
  if (command == "format") parse_id(*o.storage, "STORAGE");
  if (command == "delete-all" && o.storage) parse_id(*o.storage, "--storage");
  if ((command == "delete") && o.handle) parse_id(*o.handle, "HANDLE");
  if (command == "download" && o.handle) parse_id(*o.handle, "HANDLE");
  if (command == "download") format_filter(o);
  if (command == "capture-download") {
    shot_choice(o);
    if (o.out == kStdout && o.format.value_or("both") == "both") {
      throw UsageError("--out - writes one file: add --format raw, jpeg or any");
    }
  }
  if (command == "liveview" && !o.out) throw UsageError("liveview needs --out PATH");
  if (command == "liveview" && o.count == 0 && o.out != kStdout) {
    throw UsageError("--count 0 streams to standard output: add --out -");
  }
  if (command == "liveview" && o.count.value_or(1) < 0) {
    throw UsageError("--count must be at least 1, or 0 for a stream until Ctrl-C");
  }
  if (command == "tether") check_tether_options(o);
  if (command == "tether" || command == "capture-download") name_template(o);
  iso_value(o.iso);
  aperture_value(o.aperture);
  shutter_value(o.shutter);

  // A file named on the command line is checked before the camera is bound:
  // a bad --out never takes a picture or a frame that is then not saved.
  if (o.out && *o.out != kStdout) {
    if (command == "liveview") {
      const int count = o.count.value_or(1);
      for (int i = 1; i <= count; ++i) check_target(numbered_path(*o.out, i, count), o.force);
    } else if (command == "download" || command == "capture-download") {
      check_target(*o.out, o.force);
    }
  }
  if (command == "tether") return cmd_tether(o, backend);

  Session cam(o, *backend, backend);
  if (command == "info") return cmd_info(o, cam);
  if (command == "settings") return cmd_settings(o, cam);
  if (command == "capture") return cmd_capture(o, cam);
  if (command == "bulb") return cmd_bulb(o, cam);
  if (command == "liveview") return cmd_liveview(o, cam);
  if (command == "storage") return cmd_storage(o, cam);
  if (command == "ls") return cmd_ls(o, cam);
  if (command == "download") return cmd_download(o, cam);
  if (command == "capture-download") return cmd_capture_download(o, cam);
  if (command == "count") return cmd_count(o, cam);
  if (command == "delete") return cmd_delete(o, cam);
  if (command == "delete-all") return cmd_delete_all(o, cam);
  if (command == "format") return cmd_format(o, cam);
  throw UsageError("unknown command " + command);
}

}  // namespace tavro::tool
