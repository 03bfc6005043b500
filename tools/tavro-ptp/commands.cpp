#include "commands.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "camera_description.hpp"
#include "selftest.hpp"
#include "sim_backend.hpp"
#include "stop_signals.hpp"
#include "tavro/json.hpp"
#include "tavro/text.hpp"
#include "tavro_helper.hpp"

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
  }

  void finish() {
    if (drawn_) std::fputc('\n', stderr);
    drawn_ = false;
  }

 private:
  bool enabled_;
  bool drawn_ = false;
  int last_percent_ = -1;
};

// Writes `data` to the file at `path`, or to standard output for "-".
void write_file(const std::string& path, const Bytes& data) {
  if (path == kStdout) {
    if (std::fwrite(data.data(), 1, data.size(), stdout) != data.size() ||
        std::fflush(stdout) != 0) {
      throw CameraFailure(std::string("cannot write to standard output: ") + std::strerror(errno));
    }
    return;
  }
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) throw CameraFailure("cannot write " + path + ": " + std::strerror(errno));
  const bool written = std::fwrite(data.data(), 1, data.size(), file) == data.size();
  const int write_error = errno;
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    throw CameraFailure("cannot write " + path + ": " +
                        std::strerror(written ? errno : write_error));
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

int cmd_liveview(const Options& o, Session& cam) {
  if (!o.out) throw UsageError("liveview needs --out PATH");
  if (o.count < 1) throw UsageError("--count must be at least 1");
  json::Array frames;
  for (int i = 1; i <= o.count && !helper::readable_now(o.stop_fd); ++i) {
    auto frame = cam->get_live_view_frame();
    if (!frame) throw failure("The camera sent no live-view frame", cam, o);
    const std::string path = numbered_path(*o.out, i, o.count);
    write_file(path, *frame);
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
  if (o.format == "raw" || o.format == "jpeg") return o.format;
  if (o.format == "any") return std::nullopt;
  throw UsageError("--format must be raw, jpeg or any");
}

int cmd_download(const Options& o, Session& cam) {
  if (o.latest == o.handle.has_value()) throw UsageError("download needs HANDLE or --latest");
  const auto filter = format_filter(o);
  std::optional<ObjectInfo> info;
  if (o.latest) {
    info = cam->find_latest_file(std::nullopt, filter);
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
  ProgressBar bar(o.progress);
  cam->set_progress([&bar](std::uint64_t r, std::uint64_t e) { bar.update(r, e); });
  auto data = cam->download_object(info->handle, info->compressed_size);
  cam->set_progress({});
  bar.finish();
  if (!data) throw failure("Download of " + hex_id(info->handle) + " failed", cam, o);
  if (data->size() < info->compressed_size) {
    throw CameraFailure(fmt::format("Download of {} failed: the camera sent {} of {} bytes",
                                    hex_id(info->handle), data->size(), info->compressed_size));
  }
  const std::string path =
      o.out.value_or(info->filename.empty() ? hex_id(info->handle) : info->filename);
  write_file(path, *data);
  if (o.json) {
    print_json({{"handle", info->handle},
                {"filename", info->filename},
                {"path", path},
                {"bytes", static_cast<std::uint64_t>(data->size())}});
  } else if (path != kStdout) {
    print_line(fmt::format("{} -> {} ({})", info->filename, path, human_size(data->size())));
  }
  return kExitOk;
}

int cmd_capture_download(const Options& o, Session& cam) {
  const auto filter = format_filter(o);
  apply_exposure(cam, o, "the shutter was not released");
  ProgressBar bar(o.progress);
  cam->set_progress([&bar](std::uint64_t r, std::uint64_t e) { bar.update(r, e); });
  auto result =
      cam->capture_and_download(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                filter ? filter : std::optional<std::string>("any"), o.wait);
  cam->set_progress({});
  bar.finish();
  if (!result.filename || !result.data) throw failure("Capture and download failed", cam, o);
  const std::string path = o.out.value_or(*result.filename);
  write_file(path, *result.data);
  if (o.json) {
    print_json({{"filename", *result.filename},
                {"path", path},
                {"bytes", static_cast<std::uint64_t>(result.data->size())}});
  } else if (path != kStdout) {
    print_line(
        fmt::format("{} -> {} ({})", *result.filename, path, human_size(result.data->size())));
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

int cmd_delete_all(const Options& o, Session& cam) {
  std::optional<std::uint32_t> storage;
  if (o.storage) storage = parse_id(*o.storage, "--storage");
  const std::int64_t n = cam->delete_all_files(storage, true);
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
  if (command == "selftest") return run_selftest(backend);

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
  if (command == "download" || command == "capture-download") format_filter(o);
  if (command == "liveview" && !o.out) throw UsageError("liveview needs --out PATH");
  iso_value(o.iso);
  aperture_value(o.aperture);
  shutter_value(o.shutter);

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
