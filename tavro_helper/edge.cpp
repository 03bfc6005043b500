/*
 * Turns the parsed JSON of a request line into the typed request of its command, and a command's
 * typed result back into JSON members in a fixed order. On the way in, each member goes through a
 * small converter that throws std::invalid_argument on a bad value, so the first fault ends the
 * conversion and later members are not looked at. The iso, aperture and shutter_s members differ:
 * deferred stores their fault in a Field, to be thrown when the command reads it. On the way out,
 * the append helpers write members that several replies have in common. The functions share no
 * state between calls.
 */
#include "edge.hpp"

#include <cmath>
#include <filesystem>

#include "conversions.hpp"
#include "members.hpp"
#include "tavro_helper.hpp"

namespace tavro::helper {

namespace {

// The conversion's value, or its fault kept for later.
template <typename T, typename Convert>
Field<T> deferred(Convert&& convert) {
  // Only std::invalid_argument is kept for later; an exception of another type passes straight
  // through to the caller.
  try {
    return Field<T>(convert());
  } catch (const std::invalid_argument& e) {
    return Field<T>::failed(e.what());
  }
}

// Keeps the raw JSON beside the converted value. A member that is present but cannot be converted
// still counts as given, with its fault waiting in the value.
template <typename T, typename Convert>
Setting<T> setting(const json::Value& request, std::string_view name, Convert&& convert) {
  Setting<T> s;
  const json::Value* v = optional_member(request, name);
  if (v) s.written = *v;
  // The converter also runs for an absent member and gets a null pointer, so it is the converter
  // that decides what absence means.
  s.value = deferred<T>([&] { return convert(v); });
  return s;
}

// The latest "at" a release may be armed for, from now.
constexpr double kMaxArmedSeconds = 60;

// A release instant in seconds since the epoch: in the future, at most
// kMaxArmedSeconds ahead.
std::optional<std::chrono::system_clock::time_point> release_instant(const json::Value* v) {
  if (!v) return std::nullopt;
  double t = 0;
  // Text, true or false, arrays, NaN and infinity end in bad_field, which does not return, so t is
  // set once this chain is passed.
  if (v->is_integer()) {
    t = v->as_integer().to_double();
  } else if (v->is_double() && std::isfinite(v->as_double())) {
    t = v->as_double();
  } else {
    bad_field("at", *v);
  }
  // One reading of the clock serves both limits and the result. With now at 1000.0, an "at" of
  // 1002.5 gives now plus 2.5 s, 1060 is just accepted and 1060.5 is refused.
  const auto now = std::chrono::system_clock::now();
  const double now_s = std::chrono::duration<double>(now.time_since_epoch()).count();
  if (t <= now_s) {
    throw std::invalid_argument(fmt::format(
        "invalid value for \"at\": {}: the instant is already past", json::to_string(*v)));
  }
  if (t - now_s > kMaxArmedSeconds) {
    throw std::invalid_argument(fmt::format("invalid value for \"at\": {}: more than {} s ahead",
                                            json::to_string(*v), kMaxArmedSeconds));
  }
  // The distance is added to the reading taken above; the cast cuts it to whole ticks of the
  // system clock.
  return now + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                   std::chrono::duration<double>(t - now_s));
}

// A bad "at" throws here, while the faults of the other three members are stored. Both callers run
// this after their own members, so a fault in those is reported before one in "at".
ExposureRequest exposure_request(const json::Value& request) {
  ExposureRequest e;
  e.at = release_instant(optional_member(request, "at"));
  e.iso = setting<Value>(request, "iso", [](const json::Value* v) { return iso_arg(v); });
  e.aperture = setting<double>(request, "aperture", [](const json::Value* v) {
    return v ? std::optional<double>(aperture_value(*v)) : std::nullopt;
  });
  e.shutter = deferred<double>([&] { return shutter_arg(optional_member(request, "shutter_s")); });
  return e;
}

// The reference returned points into the request's JSON, so it must not be used after that value
// is gone. An empty text is refused like a wrong type, with a message different from that for a
// missing member.
const std::string& required_text(const json::Value* v, const char* name) {
  if (!v) throw std::invalid_argument(fmt::format("missing \"{}\"", name));
  if (!v->is_string() || v->as_string().empty()) bad_field(name, *v);
  return v->as_string();
}

// A path: text without a NUL, which the system would take for its end.
// A path member, made absolute against the service's working folder when
// it is relative: resolved once, as the request arrives, so that the reply
// says where the files are whatever the host's own folder.
std::string path_text(const json::Value* v, const char* name) {
  const std::string& path = required_text(v, name);
  if (path.find('\0') != std::string::npos) bad_field(name, *v);
  if (path.empty() || path.front() == '/') return path;
  std::error_code ec;
  const std::filesystem::path here = std::filesystem::current_path(ec);
  if (ec) return path;  // no working folder to resolve against: left as given
  // With the working folder /srv, "out" becomes /srv/out, and "." becomes /srv rather than /srv/.
  // as a plain join would give. Parts such as ".." stay in the path as written.
  return path == "." ? here.string() : (here / path).string();
}

// A file-name template; refused before anything reaches the camera.
NameTemplate name_template(const json::Value* v) {
  if (!v) return {};
  if (!v->is_string()) bad_field("name", *v);
  try {
    // The parser's message says what is wrong but not where, so it is wrapped with the member's
    // name and the template as the host wrote it.
    return NameTemplate::parse(v->as_string());
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(
        fmt::format("invalid value for \"name\": {}: {}", json::to_string(*v), e.what()));
  }
}

// The match is exact, so "RAW" is refused. The three texts must stay the same as those listed for
// to_string(ShotFiles).
ShotFiles shot_files(const json::Value* v) {
  if (!v) return ShotFiles::both;
  if (v->is_string()) {
    const std::string& s = v->as_string();
    if (s == "both") return ShotFiles::both;
    if (s == "raw") return ShotFiles::raw;
    if (s == "jpeg") return ShotFiles::jpeg;
  }
  bad_field("format", *v);
}

// A wait in seconds: above 0 (or at least 0 where `zero_ok`), a day at most,
// so that it ends and a clock can hold it.
double wait_seconds(const json::Value* v, double fallback, const char* name, bool zero_ok) {
  if (!v) return fallback;
  // Starts below zero so that a member that is neither integer nor double, such as text or true,
  // fails the range check without a branch of its own.
  double t = -1;
  if (v->is_integer()) t = v->as_integer().to_double();
  if (v->is_double()) t = v->as_double();
  // The test is written as "not above 0" because a NaN fails every comparison and would slip
  // through "t <= 0". With zero_ok false, 0 is refused and 0.5 passes; 86400 itself is still
  // accepted. The fallback is returned earlier and is not checked.
  if (!(t > 0 || (zero_ok && t == 0)) || !std::isfinite(t) || t > 86400) bad_field(name, *v);
  return t;
}

// A yes or no: true or false, absent or null for no.
bool flag(const json::Value* v, const char* name) {
  if (!v) return false;
  // Numbers and text are refused rather than read as yes or no, so 1 or "true" is an error. For
  // "delete_after" this means that only a plain true deletes from the card.
  if (!v->is_bool()) bad_field(name, *v);
  return v->as_bool();
}

std::int64_t count_limit(const json::Value* v, std::int64_t fallback) {
  if (!v) return fallback;
  // An integer outside the 64-bit range has no int64 form and is refused along with non-integers
  // and negative numbers. Zero passes.
  auto n = v->is_integer() ? v->as_integer().to_int64() : std::nullopt;
  if (!n || *n < 0) bad_field("limit", *v);
  return *n;
}

// The faults of a shot or an import as one "error" member, joined with "; ".
void append_errors(json::Object& fields, const std::vector<std::string>& errors) {
  // With no faults the member is left out, so a host can take the presence of "error" as the sign
  // that something went wrong, even when files were saved.
  if (errors.empty()) return;
  std::string text;
  for (const auto& e : errors) {
    if (!text.empty()) text += "; ";
    text += e;
  }
  fields.emplace_back("error", std::move(text));
}

void append_saved(json::Object& fields, const std::vector<LandedFile>& saved) {
  json::Array files;
  files.reserve(saved.size());
  for (const LandedFile& f : saved) {
    json::Object entry{{"path", f.path},
                       {"filename", f.filename},
                       {"bytes", f.bytes},
                       {"format", to_string(f.kind)}};
    // The three members below appear only when they hold something. In particular, a missing
    // "deleted" means that no deletion was asked for, while false means that it was asked for and
    // failed.
    if (f.camera_filename) entry.emplace_back("camera_filename", *f.camera_filename);
    if (f.deleted) entry.emplace_back("deleted", *f.deleted);
    if (f.delete_error) entry.emplace_back("delete_error", *f.delete_error);
    files.emplace_back(std::move(entry));
  }
  fields.emplace_back("files", std::move(files));
}

std::uint32_t object_handle(const json::Value& v) {
  if (v.is_integer()) {
    auto n = v.as_integer().to_int64();
    // The range is checked in 64 bits before the cast, so 4294967295 is accepted and 4294967296 is
    // refused instead of wrapping round to handle 0.
    if (n && *n >= 0 && *n <= 0xFFFFFFFF) return static_cast<std::uint32_t>(*n);
  }
  bad_field("handle", v);
}

LatestFile latest_file(const json::Value& v) {
  if (v.is_string()) {
    const std::string& s = v.as_string();
    if (s == "raw") return LatestFile::raw;
    if (s == "jpeg") return LatestFile::jpeg;
    if (s == "any") return LatestFile::any;
  }
  bad_field("latest", v);
}

// Writes an absent value as null, so the member keeps its place in the reply. This is for members
// the host can expect in each reply of a command, unlike those that are left out when absent.
json::Value optional_text(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  return json::Value(*v);
}

json::Value optional_int(const std::optional<std::int64_t>& v) {
  if (!v) return nullptr;
  return json::Value(*v);
}

// The age is left out until a first confirmation was counted, so a host must not expect it beside
// a "confirmed" of 0.
void append_confirmation(json::Object& fields, const Confirmation& c) {
  fields.emplace_back("confirmed", c.confirmed);
  if (c.age_s) fields.emplace_back("confirm_age_s", *c.age_s);
}

void append_shot(json::Object& fields, const Shot& shot) {
  fields.emplace_back("latency_ms", shot.latency_ms);
  fields.emplace_back("set_ok", shot.set_ok);
  fields.emplace_back("fired", shot.fired);
}

// Kept apart from append_shot because the fire reply, which writes its shot members itself, needs
// it too.
void append_released_at(json::Object& fields, const Shot& shot) {
  if (shot.released_at) fields.emplace_back("released_at", *shot.released_at);
}

}  // namespace

// ---- requests ----

ConnectRequest connect_request(const json::Value& request) {
  ConnectRequest connect{device_selector(optional_member(request, "address")),
                         device_selector(optional_member(request, "bus")), std::nullopt};
  // Once the member is present it must be non-empty text: an empty serial is an error and is not
  // treated as "any camera".
  if (const json::Value* serial = optional_member(request, "usb_serial")) {
    connect.usb_serial = required_text(serial, "usb_serial");
  }
  return connect;
}

FireRequest fire_request(const json::Value& request) {
  FireRequest fire;
  // The durations are converted before the exposure, so their faults are thrown ahead of one in
  // "at". With hold_s at 2, a malformed bulb_s is not noticed, since it is not read.
  fire.hold_s = positive_duration(zero_default_member(request, "hold_s"), "hold_s");
  if (!fire.hold_s)
    fire.bulb_s = positive_duration(zero_default_member(request, "bulb_s"), "bulb_s");
  fire.exposure = exposure_request(request);
  return fire;
}

// The members are checked in the order below and the first fault is the one reported. Absent
// members take the defaults of ShootRequest, which are passed in as fallbacks so that they are
// written down in one place.
ShootRequest shoot_request(const json::Value& request) {
  ShootRequest shoot;
  shoot.dir = path_text(optional_member(request, "dir"), "dir");
  shoot.format = shot_files(optional_member(request, "format"));
  shoot.name = name_template(optional_member(request, "name"));
  shoot.timeout_s =
      wait_seconds(optional_member(request, "timeout_s"), shoot.timeout_s, "timeout_s", false);
  shoot.delete_after = flag(optional_member(request, "delete_after"), "delete_after");
  shoot.exposure = exposure_request(request);
  return shoot;
}

// Unlike the wait of a shot, wait_s may be 0, which is also its default. The stems member stays
// absent, so an import asked for by request line covers every shot.
ImportRequest import_request(const json::Value& request) {
  ImportRequest import;
  import.dir = path_text(optional_member(request, "dir"), "dir");
  import.format = shot_files(optional_member(request, "format"));
  import.name = name_template(optional_member(request, "name"));
  import.wait_s = wait_seconds(optional_member(request, "wait_s"), import.wait_s, "wait_s", true);
  import.limit = count_limit(optional_member(request, "limit"), import.limit);
  import.delete_after = flag(optional_member(request, "delete_after"), "delete_after");
  return import;
}

DownloadRequest download_request(const json::Value& request) {
  DownloadRequest download;
  download.out = path_text(optional_member(request, "out"), "out");
  // A handle takes precedence: when both members are given, "latest" is not even checked.
  if (const json::Value* handle = optional_member(request, "handle")) {
    download.object = object_handle(*handle);
  } else if (const json::Value* latest = optional_member(request, "latest")) {
    download.object = latest_file(*latest);
  } else {
    throw std::invalid_argument("download needs \"handle\" or \"latest\"");
  }
  return download;
}

FilesRequest files_request(const json::Value& request) {
  FilesRequest files;
  files.limit = count_limit(optional_member(request, "limit"), files.limit);
  return files;
}

LiveviewRequest liveview_request(const json::Value& request) {
  LiveviewRequest liveview;
  // Tested here first because path_text takes an absent path for an error, whereas a frame without
  // a file is a valid request.
  if (const json::Value* out = optional_member(request, "out")) {
    liveview.out = path_text(out, "out");
  }
  return liveview;
}

// ---- results ----

json::Object reply_fields(const ConnectResult& r) {
  return {{"model", optional_text(r.model)},
          {"serial", optional_text(r.serial)},
          {"device_version", optional_text(r.device_version)},
          {"battery", optional_int(r.battery)},
          {"drive_mode", optional_int(r.drive_mode)}};
}

json::Object reply_fields(const StatusResult& r) {
  json::Object settings;
  const Settings& s = r.settings;
  // The ISO goes out in the type it is held in: null when it was not read, a number as a number,
  // and text as a string.
  if (!s.iso) {
    settings.emplace_back("iso", nullptr);
  } else if (auto n = std::get_if<std::int64_t>(&*s.iso)) {
    settings.emplace_back("iso", *n);
  } else {
    settings.emplace_back("iso", std::get<std::string>(*s.iso));
  }
  settings.emplace_back("aperture", s.aperture ? json::Value(*s.aperture) : json::Value());
  settings.emplace_back("shutter_speed", optional_int(s.shutter_speed));

  json::Object fields;
  fields.emplace_back("settings", std::move(settings));
  fields.emplace_back("battery", optional_int(r.battery));
  append_confirmation(fields, r.confirmation);
  return fields;
}

// The digits go into a json::Integer as text, so a sum beyond 64 bits is written without rounding.
// After an error, free_bytes is null and "storages" is left out.
json::Object reply_fields(const StorageResult& r) {
  if (r.error) return {{"free_bytes", nullptr}, {"error", *r.error}};
  return {{"free_bytes", json::Integer{r.free_bytes}}, {"storages", r.storages}};
}

json::Object reply_fields(const FireResult& r) {
  json::Object fields;
  fields.emplace_back("latency_ms", r.shot.latency_ms);
  fields.emplace_back("set_ok", r.shot.set_ok);
  // Only a single shot reports the camera's own answer in "fired". A burst writes a fixed true,
  // and a bulb exposure is marked by "bulb" alone, without a "fired" member.
  switch (r.form) {
    case FireResult::Form::single:
      fields.emplace_back("fired", r.shot.fired);
      break;
    case FireResult::Form::burst:
      fields.emplace_back("fired", true);
      fields.emplace_back("burst", true);
      break;
    case FireResult::Form::bulb:
      fields.emplace_back("bulb", true);
      break;
  }
  append_released_at(fields, r.shot);
  append_confirmation(fields, r.confirmation);
  return fields;
}

json::Object reply_fields(const ShootResult& r) {
  json::Object fields;
  append_shot(fields, r.shot);
  append_released_at(fields, r.shot);
  append_confirmation(fields, r.confirmation);
  append_saved(fields, r.files);
  // Always present, as null when there is no time to report, whereas "error" after it appears only
  // when there were faults.
  fields.emplace_back("ms_to_files", r.ms_to_files ? json::Value(*r.ms_to_files) : json::Value());
  append_errors(fields, r.errors);
  return fields;
}

json::Object reply_fields(const ImportResult& r) {
  json::Object fields;
  append_saved(fields, r.files);
  fields.emplace_back("pending", r.pending);
  append_errors(fields, r.errors);
  return fields;
}

json::Object reply_fields(const DownloadResult& r) {
  return {{"path", r.file.path},
          {"filename", r.file.filename},
          {"bytes", r.file.bytes},
          {"format", to_string(r.file.kind)},
          {"ms", r.ms}};
}

// The listing's handle is the number that a download request takes as its "handle".
json::Object reply_fields(const FilesResult& r) {
  json::Array files;
  files.reserve(r.files.size());
  for (const CardFile& f : r.files) {
    files.emplace_back(json::Object{{"handle", f.handle},
                                    {"filename", f.filename},
                                    {"bytes", f.bytes},
                                    {"format", to_string(f.kind)},
                                    {"storage", f.storage}});
  }
  return {{"files", std::move(files)}};
}

json::Object reply_fields(const ManualCheckResult& r) {
  json::Object fields;
  // Leaves out a step the probe did not reach, so the host can tell "not tested" from a tested
  // false.
  auto add = [&](const char* name, const std::optional<bool>& v) {
    if (v) fields.emplace_back(name, *v);
  };
  add("shutter_settable", r.shutter_settable);
  add("aperture_settable", r.aperture_settable);
  add("aperture_controllable", r.aperture_controllable);
  add("auto_iso", r.auto_iso);
  add("iso_settable", r.iso_settable);
  // An ended probe still reports the steps it finished, but its verdict is an explicit null, and
  // the guess and the lens notes are dropped even if they were set.
  if (r.reason) {
    fields.emplace_back("is_manual", nullptr);
    fields.emplace_back("reason", *r.reason);
    return fields;
  }
  add("is_manual", r.is_manual);
  if (r.mode_guess) fields.emplace_back("mode_guess", *r.mode_guess);
  if (r.manual_lens) fields.emplace_back("manual_lens", true);
  if (r.aperture_unconfirmed) fields.emplace_back("aperture_unconfirmed", true);
  return fields;
}

// Takes the result as an rvalue because the base64 text of a frame is large; the caller's
// jpeg_base64 must not be read afterwards.
json::Object reply_fields(LiveviewResult&& r) {
  json::Object fields;
  if (r.jpeg_base64) fields.emplace_back("jpeg_base64", std::move(*r.jpeg_base64));
  fields.emplace_back("bytes", r.bytes);
  fields.emplace_back("ms", r.ms);
  return fields;
}

json::Object reply_fields(const Confirmation& c) {
  json::Object fields;
  append_confirmation(fields, c);
  return fields;
}

}  // namespace tavro::helper
