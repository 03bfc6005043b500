/*
 * Turns comma-separated key=value text into configured simulated cameras, and cameras into a
 * backend that a host can use. split_items cuts the text into pairs, and parse_camera_config looks
 * each key up first in the bus_keys table, which changes the CameraConfig, then in camera_keys,
 * which changes the Camera itself. Items take effect from left to right, so a later one can
 * override an earlier one. The same two tables supply the help text. Text that the parsers here
 * cannot read is reported with std::invalid_argument, and a description starting with the replay
 * prefix skips the tables altogether.
 */
#include "camera_description.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <stdexcept>
#include <vector>

#include "replay.hpp"

namespace tavro::sim {

namespace {

// Tested both by parse_camera_config and by backend_from_camera_file, so that a replay can be
// named wherever a description or a camera file is expected.
constexpr std::string_view kReplayPrefix = "replay:";

using Items = std::vector<std::pair<std::string, std::string>>;

// Keeps the order and any duplicates, since callers apply the pairs one after another. "a=1,,b"
// gives {a, 1} and {b, ""}: the empty item is dropped, and a bare key gets an empty value, which
// flag() reads as true. A value cannot hold a comma, as there is no quoting.
Items split_items(std::string_view text) {
  Items items;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    // The npos case needs its own branch: npos + 1 wraps to 0, so substr would return the whole
    // text again and the loop would not end.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    // Splits at the first '=', so a value may itself contain further ones: "model=a=b" sets the
    // value "a=b".
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      items.emplace_back(std::string(item), "");
    } else {
      items.emplace_back(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
    }
  }
  return items;
}

// Decimal, or hexadecimal after 0x.
std::uint64_t number(const std::string& key, std::string_view v, std::uint64_t max) {
  int base = 10;
  // More than two characters are required so that a bare "0x" stays in base 10. It is then
  // refused, because parsing stops at the 'x'. from_chars does not skip a 0x prefix itself, hence
  // the removal.
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    base = 16;
    v.remove_prefix(2);
  }
  std::uint64_t out = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out, base);
  // Three separate refusals: nothing readable or more than 64 bits (ec), trailing characters as in
  // "12ab" (end), and a value above the caller's limit. As from_chars takes no minus sign for an
  // unsigned type, "-1" and an empty text fail here too.
  if (ec != std::errc{} || end != v.data() + v.size() || out > max) {
    throw std::invalid_argument("bad number for " + key + ": " + std::string(v));
  }
  return out;
}

// Bounds the value by the largest T before the cast, so the cast loses nothing: num<std::uint8_t>
// takes 255 and throws on 256. With a signed T the result is still not negative.
template <typename T>
T num(const std::string& key, const std::string& v) {
  return static_cast<T>(number(key, v, std::numeric_limits<T>::max()));
}

// The empty value counts as true so that naming a key is enough to switch it on: "zlp" and
// "zlp=on" are the same. Matching is case-sensitive, and other words throw rather than being taken
// as false.
bool flag(const std::string& key, const std::string& v) {
  if (v.empty() || v == "1" || v == "on" || v == "true") return true;
  if (v == "0" || v == "off" || v == "false") return false;
  throw std::invalid_argument("bad flag value for " + key + ": " + v);
}

// "a:b:c" into its parts.
std::vector<std::string> parts(const std::string& v) {
  // The result has at least one element, even for an empty text, so callers may read p[0] without
  // checking the size. Empty parts are kept, which lets "OP::3" leave out the middle field: it
  // gives "OP", "" and "3".
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = v.find(':', start);
    // When no colon is left, npos - start is still larger than what remains, and substr cuts it to
    // the end of the text.
    out.push_back(v.substr(start, colon - start));
    if (colon == std::string::npos) return out;
    start = colon + 1;
  }
}

// Exact, case-sensitive names. An unknown one throws, so that find's end iterator is not
// dereferenced.
sim::ExposureMode mode(const std::string& v) {
  static const std::map<std::string, sim::ExposureMode> modes = {
      {"manual", sim::ExposureMode::kManual},
      {"aperture", sim::ExposureMode::kAperturePriority},
      {"shutter", sim::ExposureMode::kShutterPriority},
      {"program", sim::ExposureMode::kProgram}};
  const auto it = modes.find(v);
  if (it == modes.end()) throw std::invalid_argument("bad exposure mode: " + v);
  return it->second;
}

sim::Pipe pipe(const std::string& v) {
  static const std::map<std::string, sim::Pipe> pipes = {{"any", sim::Pipe::kAny},
                                                         {"out", sim::Pipe::kBulkOut},
                                                         {"in", sim::Pipe::kBulkIn},
                                                         {"interrupt", sim::Pipe::kInterrupt}};
  const auto it = pipes.find(v);
  if (it == pipes.end()) throw std::invalid_argument("bad pipe: " + v);
  return it->second;
}

// A decimal with up to `places` digits after the point, scaled by 10^places
// ("0.25" with 3 places is 250), without floating point.
std::uint64_t decimal(const std::string& key, const std::string& v, int places) {
  const std::size_t point = v.find('.');
  const std::string whole = v.substr(0, point);
  std::string fraction = point == std::string::npos ? "" : v.substr(point + 1);
  const auto bad = [&] { return std::invalid_argument("bad number for " + key + ": " + v); };
  // Refuses a lone or trailing point ("." and "5.") and more digits than `places`, rather than
  // rounding them away. ".5" is accepted, with the whole part taken as 0. The digit check also
  // keeps a hexadecimal prefix or a second point out of the fraction.
  if ((whole.empty() && fraction.empty()) || fraction.size() > static_cast<std::size_t>(places) ||
      (point != std::string::npos && fraction.empty()) ||
      fraction.find_first_not_of("0123456789") != std::string::npos) {
    throw bad();
  }
  std::uint64_t scale = 1;
  for (int i = 0; i < places; ++i) scale *= 10;
  // With the whole part held to 32 bits, w * scale fits in 64 bits for the scales used here: about
  // 4.3e9 times 10^6 is about 4.3e15.
  const std::uint64_t max = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t w = whole.empty() ? 0 : number(key, whole, max);
  // Padding on the right gives the digits their place value. For "0.25" with 3 places the fraction
  // "25" becomes "250", and the result is 0 * 1000 + 250. Without it, "0.25" and "0.025" would
  // both read as 25.
  fraction.resize(static_cast<std::size_t>(places), '0');
  // With no places the fraction is empty, which number() would refuse, so it is not parsed in that
  // case.
  return w * scale + (places == 0 ? 0 : number(key, fraction, scale - 1));
}

// An exposure time in microseconds: "1/8000", "0.5" or "60" seconds.
std::uint64_t exposure_us(const std::string& key, const std::string& v) {
  // Fractions with the numerator 1 are the one form accepted here; other text goes to decimal(),
  // which throws on a slash.
  if (v.starts_with("1/")) {
    const std::uint64_t denominator = number(key, v.substr(2), 1'000'000);
    if (denominator == 0) throw std::invalid_argument("bad exposure time for " + key + ": " + v);
    // Integer division drops the remainder: 1/8000 is 125 us exactly, while 1/3 becomes 333333.
    // The denominator's limit of one million keeps the result at 1 us or more, and zero has been
    // refused just above.
    return 1'000'000 / denominator;
  }
  // Six places make the unit a microsecond: "0.5" gives 500000 and "60" gives 60000000.
  return decimal(key, v, 6);
}

// "MIN:MAX" with MIN <= MAX, each read by `read`.
template <typename Read>
std::pair<std::uint64_t, std::uint64_t> range(const std::string& key, const std::string& v,
                                              Read read) {
  // The bounds are compared after `read` has scaled them, so both are in the same unit. An
  // aperture range of 2.8:22 is checked as 28 <= 220, and 1/8000:60 as 125 <= 60000000. Equal
  // bounds are accepted.
  const auto p = parts(v);
  if (p.size() != 2) throw std::invalid_argument(key + " needs MIN:MAX");
  const std::uint64_t lo = read(p[0]);
  const std::uint64_t hi = read(p[1]);
  if (lo > hi) throw std::invalid_argument(key + " needs MIN:MAX with MIN <= MAX: " + v);
  return {lo, hi};
}

// A count of 0 or more, or the word "forever". What applies when the count is left out is decided
// by the caller: silence and refuse then use kForever, fail uses 1.
int times(const std::string& key, const std::string& v) {
  return v == "forever" ? sim::kForever : num<int>(key, v);
}

// The key table stores plain const char* help texts, so the joined string must outlive the call.
// Being static, it keeps the returned pointer valid.
const char* typical_body_help() {
  static const std::string help =
      std::string("a typical body and lens, as the built-in camera: ") + typical_body_settings();
  return help.c_str();
}

using CameraKey = std::function<void(sim::Camera&, const std::string& key, const std::string& v)>;
using BusKey = std::function<void(CameraConfig&, const std::string& key, const std::string& v)>;

// Builds a setter for a single field of the device info. It reads the current fields, changes one
// and writes them all back, so "model=X,firmware=Y" keeps both. `change` is captured by value
// because the returned function lives on in the table after this call.
template <typename F>
CameraKey device_info(F change) {
  return [change](sim::Camera& c, const std::string&, const std::string& v) {
    sim::DeviceInfoFields f = c.device_info();
    change(f, v);
    c.set_device_info(std::move(f));
  };
}

// One entry holds both the setter and the help line, so a new key needs no change elsewhere.
// Setters get the key as well as the value, to name it in errors. The map is built on the first
// call and handed out by reference, which keeps iterators into it valid. A name that is also in
// bus_keys would not be reached from parse_camera_config, which asks that table first.
const std::map<std::string, std::pair<CameraKey, const char*>>& camera_keys() {
  using K = const std::string&;
  static const std::map<std::string, std::pair<CameraKey, const char*>> keys = {
      {"mode",
       {[](sim::Camera& c, K, K v) { c.set_exposure_mode(mode(v)); },
        "manual|aperture|shutter|program"}},
      {"battery",
       {[](sim::Camera& c, K k, K v) { c.set_battery(num<std::uint8_t>(k, v)); }, "percent"}},
      {"iso",
       {[](sim::Camera& c, K k, K v) { c.set_iso(num<std::uint32_t>(k, v)); },
        "wire value (0x10000064: auto)"}},
      {"aperture",
       {[](sim::Camera& c, K k, K v) { c.set_aperture(num<std::uint16_t>(k, v)); },
        "f-number times ten"}},
      {"shutter",
       {[](sim::Camera& c, K k, K v) { c.set_shutter(num<std::uint32_t>(k, v)); }, "shutter code"}},
      {"drive",
       {[](sim::Camera& c, K k, K v) { c.set_drive_mode(num<std::uint16_t>(k, v)); },
        "0 single, 1 burst"}},
      {"auto_iso",
       {[](sim::Camera& c, K k, K v) { c.set_auto_iso(flag(k, v)); }, "ISO locked on auto"}},
      {"aperture_readable",
       {[](sim::Camera& c, K k, K v) { c.set_aperture_readable(flag(k, v)); },
        "0: lens unreadable"}},
      {"mode_refusal",
       {[](sim::Camera& c, K k, K v) { c.set_mode_refusal_code(num<std::uint16_t>(k, v)); },
        "response code of a refused write"}},
      {"model", {device_info([](sim::DeviceInfoFields& f, K v) { f.model = v; }), "text"}},
      {"manufacturer",
       {device_info([](sim::DeviceInfoFields& f, K v) { f.manufacturer = v; }), "text"}},
      {"firmware",
       {device_info([](sim::DeviceInfoFields& f, K v) { f.device_version = v; }), "text"}},
      {"device_serial",
       {device_info([](sim::DeviceInfoFields& f, K v) { f.serial_number = v; }),
        "serial number in the device info"}},
      {"bare_stored_event",
       {[](sim::Camera& c, K k, K v) { c.set_stored_event_carries_handle(!flag(k, v)); },
        "object-stored events without the object's handle"}},
      {"flat_handles",
       {[](sim::Camera& c, K k, K v) { c.set_structured_handles(!flag(k, v)); },
        "handles 1, 2, 3, ... instead of the kind of object in the upper byte (folders "
        "0x11nnnnnn, JPEGs 0x13nnnnnn, RAWs 0x16nnnnnn, a shot's files sharing nnnnnn)"}},
      {"listing",
       {[](sim::Camera& c, K, K v) {
          // Two named choices instead of a flag, so an empty value is refused here, unlike with
          // the flag keys.
          if (v == "next_session") {
            c.set_lists_new_objects_at_once(false);
          } else if (v == "at_once") {
            c.set_lists_new_objects_at_once(true);
          } else {
            throw std::invalid_argument("bad listing: " + v);
          }
        },
        "next_session|at_once: a shot's files are listed only from the next session on, or "
        "from the moment they are stored (list_lead_ms: before their events)"}},
      {"list_lead_ms",
       {[](sim::Camera& c, K k, K v) {
          c.set_lists_before_events(std::chrono::milliseconds(num<std::uint32_t>(k, v)));
        },
        "MS: a shot's files are listed in the open session MS before their object-stored "
        "events (at once when the events come sooner)"}},
      {"pair_gap_ms",
       {[](sim::Camera& c, K k, K v) {
          c.set_pair_gap(std::chrono::milliseconds(num<std::uint32_t>(k, v)));
        },
        "MS: a shot's second file (its JPEG) is announced MS after its first (0: at once)"}},
      {"sized_while_writing",
       {[](sim::Camera& c, K k, K v) { c.set_zero_size_while_writing(!flag(k, v)); },
        "a file being written is described with its size (by default with 0 bytes until its "
        "object-stored event, and write_tail_ms after it)"}},
      {"write_tail_ms",
       {[](sim::Camera& c, K k, K v) {
          // Passing true means that giving a tail also turns the zero size on. The item therefore
          // overrides a sized_while_writing that comes before it.
          c.set_zero_size_while_writing(true, std::chrono::milliseconds(num<std::uint32_t>(k, v)));
        },
        "MS: a shot's file is described with 0 bytes until MS after its object-stored event"}},
      {"busy_while_storing",
       {[](sim::Camera& c, K k, K v) { c.set_busy_while_storing(flag(k, v)); },
        "off: a release while a burst's frames are being stored is taken (by default answered "
        "0x2019 DeviceBusy until the last frame's object-stored event)"}},
      {"stale_answer",
       {[](sim::Camera& c, K k, K v) { c.set_stale_answer(flag(k, v)); },
        "off: bulk-in is empty when the camera is plugged in (by default it holds a stale "
        "transaction-0 DeviceInfo answer)"}},
      {"unplug_error",
       {[](sim::Camera& c, K, K v) {
          using Unplug = sim::RealBodyTraits::Unplug;
          if (v == "no_device") {
            c.set_unplug_error(Unplug::kNoDevice);
          } else if (v == "io") {
            c.set_unplug_error(Unplug::kIo);
          } else if (v == "cancelled") {
            c.set_unplug_error(Unplug::kCancelled);
          } else {
            throw std::invalid_argument("bad unplug_error: " + v);
          }
        },
        "no_device|io|cancelled: the transfers of an unplugged camera fail as Linux reports "
        "it (no device) or as macOS does (an I/O error; a cancel)"}},
      {"replug_after_ms",
       {[](sim::Camera& c, K k, K v) {
          c.replug_after(std::chrono::milliseconds(num<std::uint32_t>(k, v)));
        },
        "MS: once unplugged, the cable goes back in MS milliseconds later: the same body and "
        "serial at the next free address"}},
      {"pictures",
       {[](sim::Camera& c, K k, K v) { c.set_pictures(flag(k, v)); },
        "off: JPEG files are a byte pattern and the live view a small grey picture (by default "
        "baseline JPEGs showing the shot's number, live view 1280x720)"}},
      {"timing",
       {[](sim::Camera& c, K, K v) {
          // Checks the word before comparing it, since otherwise a misspelt "real" would silently
          // select instant answers.
          if (v != "real" && v != "instant") throw std::invalid_argument("bad timing: " + v);
          c.set_timing(v == "real");
        },
        "real|instant: answers as a real body times them (ObjectInfo 75 ms, a listing 1 ms "
        "+ 20 us a handle, others 1.5 ms) or at once (the default)"}},
      {"renumber",
       {[](sim::Camera& c, K k, K v) { c.set_renumber_on_open(flag(k, v)); },
        "every session after the first numbers the objects anew (handles move up)"}},
      {"capture_sizes",
       {[](sim::Camera& c, K k, K v) {
          const auto p = parts(v);
          if (p.size() != 2) throw std::invalid_argument("capture_sizes needs RAW:JPEG");
          c.set_capture_sizes(num<std::uint64_t>(k, p[0]), num<std::uint64_t>(k, p[1]));
        },
        "RAW:JPEG bytes of the files a shot stores"}},
      {"event_delay_ms",
       {[](sim::Camera& c, K k, K v) {
          c.set_event_delay(std::chrono::milliseconds(num<std::uint32_t>(k, v)));
        },
        "fixed delay of the object-stored event (wins over write_ms)"}},
      {"write_ms",
       {[](sim::Camera& c, K k, K v) {
          c.set_write_time(std::chrono::milliseconds(num<std::uint32_t>(k, v)));
        },
        "card write time: a shot's object-stored event follows its exposure time plus this"}},
      {"battery_drain",
       {[](sim::Camera& c, K k, K v) {
          // Three places make the unit a thousandth of a percent: 0.25 is passed on as 250, so
          // small drains add up without floating point.
          c.set_battery_drain(static_cast<std::uint32_t>(decimal(k, v, 3)));
        },
        "percent of battery each stored frame takes (0.25), never below 0"}},
      {"burst_fps",
       {[](sim::Camera& c, K k, K v) { c.set_burst_rate(num<std::uint32_t>(k, v)); },
        "burst rate: a hold of S seconds in burst drive stores about S*RATE frames"}},
      {"iso_range",
       {[](sim::Camera& c, K k, K v) {
          const auto [lo, hi] =
              range(k, v, [&](const std::string& p) { return num<std::uint32_t>(k, p); });
          // Both bounds were read by num<std::uint32_t>, so narrowing them back from the 64 bits
          // that range() returns loses nothing.
          c.set_iso_range(static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi));
        },
        "MIN:MAX ISO the body accepts (100:51200); others refused 0x201C"}},
      {"aperture_range",
       {[](sim::Camera& c, K k, K v) {
          const auto [lo, hi] = range(k, v, [&](const std::string& p) {
            // One place gives the f-number times ten, the same unit as the "aperture" key: 2.8
            // becomes 28.
            const std::uint64_t tenths = decimal(k, p, 1);
            // decimal() accepts whole parts up to 32 bits, so the tenths must be checked against
            // 16 bits before the casts below. 6553.5 is the largest that passes.
            if (tenths > 0xFFFF) throw std::invalid_argument("bad number for " + k + ": " + p);
            return tenths;
          });
          c.set_aperture_range(static_cast<std::uint16_t>(lo), static_cast<std::uint16_t>(hi));
        },
        "MIN:MAX f-numbers the lens accepts (2.8:22); others refused 0x201C"}},
      {"shutter_range",
       {[](sim::Camera& c, K k, K v) {
          const auto [lo, hi] =
              range(k, v, [&](const std::string& p) { return exposure_us(k, p); });
          c.set_shutter_range(lo, hi);
        },
        "FASTEST:SLOWEST exposure times in seconds (1/8000:60); others refused 0x201C"}},
      {"button_every_ms",
       {[](sim::Camera& c, K k, K v) {
          c.press_button_every(std::chrono::milliseconds(num<std::uint32_t>(k, v)));
        },
        "MS: the camera's own shutter button is pressed every MS milliseconds while a session "
        "is open (0: never)"}},
      {"unplug_after_shots",
       {[](sim::Camera& c, K k, K v) {
          const int n = num<int>(k, v);
          // num<int> already rules out negative counts; this refuses 0, for which there is no shot
          // to unplug after.
          if (n < 1) throw std::invalid_argument(k + " needs at least 1 shot");
          c.unplug_after_shots(n);
        },
        "N: unplugged once the answer to the N-th shot (release or hold) is read"}},
      {"unplug_at_ms",
       {[](sim::Camera& c, K k, K v) {
          c.unplug_after_session_opens(std::chrono::milliseconds(num<std::uint32_t>(k, v)));
        },
        "MS: unplugged MS milliseconds after the first session opened (\"connect\")"}},
      {"card_full",
       {[](sim::Camera& c, K, K) {
          // A PTP storage ID has the physical slot in its upper 16 bits and the logical store in
          // the lower 16, so this is 0x00010001: the first store of slot 1. The value of the item
          // is not looked at; naming the key is enough.
          const std::uint32_t id = (1u << 16) | 1u;
          auto s = c.storage(id);
          // Throws when slot 1 is empty, so no_card has to come after the items that change this
          // card, or be left out.
          if (!s) throw std::invalid_argument("card_full: no card in slot 1");
          s->free_space_bytes = 0;
          s->free_objects = 0;
          c.set_storage(id, *s);
          // Zero free space alone is not the whole setting: recycling is switched off with it, so
          // that a release meets a card that stays full.
          c.set_recycle_when_full(false);
        },
        "the card in slot 1 is full: a release is refused StoreFull (0x200C)"}},
      {"liveview",
       {[](sim::Camera& c, K k, K v) {
          std::ifstream in(v, std::ios::binary);
          if (!in) throw std::invalid_argument(k + ": cannot read " + v);
          // The extra parentheses around the first iterator keep this from being parsed as a
          // function declaration. The file is read whole, once, when the item is applied; later
          // changes to it are not seen.
          Bytes jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          if (in.bad() || jpeg.empty()) throw std::invalid_argument(k + ": cannot read " + v);
          // The body sends its frame behind a 16-byte header, with a trailer.
          // Sized whole, then filled (GCC 12 under ThreadSanitizer misreads
          // an insert behind a small vector as out of bounds).
          Bytes frame(16 + jpeg.size() + 4, 0x00);
          std::copy(jpeg.begin(), jpeg.end(), frame.begin() + 16);
          c.set_live_view_frame(std::move(frame));
        },
        "PATH a JPEG file sent as every live-view frame"}},
      {"typical",
       {[](sim::Camera& c, K k, K v) {
          // Goes back through this same table, once: the typical settings do not contain "typical"
          // themselves. Items after this one override its values, as in "typical,burst_fps=5",
          // while items before it are overwritten where the keys coincide. "typical=off" changes
          // nothing and does not undo an earlier one.
          if (flag(k, v)) apply_camera_settings(c, typical_body_settings());
        },
        typical_body_help()}},
      {"burst_frames",
       {[](sim::Camera& c, K k, K v) { c.set_burst_frames(num<int>(k, v)); },
        "shots stored by a burst"}},
      {"capture",
       {[](sim::Camera& c, K, K v) {
          if (v == "raw") {
            c.set_capture_format(sim::CaptureFormat::kRaw);
          } else if (v == "jpeg") {
            c.set_capture_format(sim::CaptureFormat::kJpeg);
          } else if (v == "raw+jpeg") {
            c.set_capture_format(sim::CaptureFormat::kRawJpeg);
          } else {
            throw std::invalid_argument("bad capture format: " + v);
          }
        },
        "raw|jpeg|raw+jpeg"}},
      {"no_card", {[](sim::Camera& c, K, K) { c.remove_card(1); }, "slot 1 empty"}},
      {"card2",
       {[](sim::Camera& c, K k, K v) {
          // A spec with its default values; the optional number replaces just the free bytes.
          sim::StorageSpec s;
          if (!v.empty()) s.free_space_bytes = num<std::uint64_t>(k, v);
          c.insert_card(2, s);
        },
        "a card in slot 2 [with this many free bytes]"}},
      {"free_bytes",
       {[](sim::Camera& c, K k, K v) {
          const std::uint32_t id = (1u << 16) | 1u;
          auto s = c.storage(id);
          if (!s) throw std::invalid_argument("free_bytes: no card in slot 1");
          s->free_space_bytes = num<std::uint64_t>(k, v);
          c.set_storage(id, *s);
        },
        "free bytes of the card in slot 1"}},
      {"card_bytes",
       {[](sim::Camera& c, K k, K v) {
          const std::uint32_t id = (1u << 16) | 1u;
          auto s = c.storage(id);
          if (!s) throw std::invalid_argument("card_bytes: no card in slot 1");
          s->max_capacity_bytes = num<std::uint64_t>(k, v);
          // Keeps free space within the capacity. With 500 bytes free, card_bytes=200 leaves 200
          // free, and card_bytes=900 leaves the 500 as they are: enlarging the card adds no free
          // space.
          s->free_space_bytes = std::min(s->free_space_bytes, s->max_capacity_bytes);
          c.set_storage(id, *s);
        },
        "capacity of the card in slot 1 (its free bytes no more than this)"}},
      {"image",
       {[](sim::Camera& c, K k, K v) {
          c.store_image((1u << 16) | 1u, sim::ptp::PTP_OFC_EXIF_JPEG, num<std::uint64_t>(k, v));
        },
        "SIZE a JPEG of this many bytes on the card in slot 1"}},
      {"images",
       {[](sim::Camera& c, K k, K v) {
          // COUNT is applied by storing one image after another, so "3:1000" adds three files of
          // 1000 bytes, and a count of 0 adds none.
          const auto p = parts(v);
          if (p.size() != 2) throw std::invalid_argument("images needs COUNT:SIZE");
          const auto count = num<std::uint32_t>(k, p[0]);
          const auto size = num<std::uint64_t>(k, p[1]);
          for (std::uint32_t i = 0; i < count; ++i) {
            c.store_image((1u << 16) | 1u, sim::ptp::PTP_OFC_EXIF_JPEG, size);
          }
        },
        "COUNT:SIZE that many JPEGs of SIZE bytes in one folder on the card in slot 1"}},
      {"free_objects",
       {[](sim::Camera& c, K k, K v) {
          const std::uint32_t id = (1u << 16) | 1u;
          auto s = c.storage(id);
          if (!s) throw std::invalid_argument("free_objects: no card in slot 1");
          s->free_objects = num<std::uint32_t>(k, v);
          c.set_storage(id, *s);
        },
        "room for this many more objects on the card in slot 1"}},
      {"silence",
       {[](sim::Camera& c, K k, K v) {
          const auto p = parts(v);
          // An unset parameter is kept apart from the parameter 0. An empty field leaves it unset,
          // so a number of times can be given without one: "0x1001::2" has no parameter and
          // applies twice.
          std::optional<std::uint32_t> param;
          if (p.size() > 1 && !p[1].empty()) param = num<std::uint32_t>(k, p[1]);
          c.silence(num<std::uint16_t>(k, p[0]), param,
                    p.size() > 2 ? times(k, p[2]) : sim::kForever);
        },
        "OP[:PARAM[:TIMES]] neither data nor response"}},
      {"refuse",
       {[](sim::Camera& c, K k, K v) {
          const auto p = parts(v);
          // Both the operation and the code are required. The optional fields follow the same
          // rules as for silence, one place further along.
          if (p.size() < 2) throw std::invalid_argument("refuse needs OP:CODE");
          std::optional<std::uint32_t> param;
          if (p.size() > 2 && !p[2].empty()) param = num<std::uint32_t>(k, p[2]);
          c.refuse(num<std::uint16_t>(k, p[0]), num<std::uint16_t>(k, p[1]), param,
                   p.size() > 3 ? times(k, p[3]) : sim::kForever);
        },
        "OP:CODE[:PARAM[:TIMES]] answered with CODE"}},
      {"clear_refusals", {[](sim::Camera& c, K, K) { c.clear_refusals(); }, "flag"}},
      {"fail",
       {[](sim::Camera& c, K k, K v) {
          const auto p = parts(v);
          // libusb errors are negative, but number() reads no sign, so a leading '-' is cut off
          // and the value negated: "fail=-4" and "fail=4" both give -4. The magnitude may be 99 at
          // most.
          const int code =
              -static_cast<int>(number(k, p[0].starts_with('-') ? p[0].substr(1) : p[0], 99));
          // Left-out fields mean any pipe, once, with no transfers let through first.
          // "fail=-4:in:2:5" gives code -4 on bulk-in, twice, after five more transfers.
          c.fail_transfers(code, p.size() > 1 ? pipe(p[1]) : sim::Pipe::kAny,
                           p.size() > 2 ? times(k, p[2]) : 1, p.size() > 3 ? num<int>(k, p[3]) : 0);
        },
        "-CODE[:any|out|in|interrupt[:TIMES[:AFTER]]] libusb error on transfers (after AFTER "
        "more)"}},
      {"fail_answer",
       {[](sim::Camera& c, K k, K v) {
          const auto p = parts(v);
          if (p.size() < 2) throw std::invalid_argument("fail_answer needs OP:OFFSET");
          // The sign is handled as for "fail", so the code may be written with or without the
          // minus. Without a third field the error is the I/O error.
          const int code =
              p.size() > 2
                  ? -static_cast<int>(number(k, p[2].starts_with('-') ? p[2].substr(1) : p[2], 99))
                  : usb::kErrorIo;
          c.fail_answer_read(num<std::uint16_t>(k, p[0]), num<std::uint64_t>(k, p[1]), code);
        },
        "OP:OFFSET[:-CODE] the read bringing byte OFFSET of the next answer to OP fails (I/O "
        "error by default)"}},
      {"fail_command",
       {[](sim::Camera& c, K k, K v) {
          const auto p = parts(v);
          const int code =
              p.size() > 1
                  ? -static_cast<int>(number(k, p[1].starts_with('-') ? p[1].substr(1) : p[1], 99))
                  : usb::kErrorIo;
          c.fail_command(num<std::uint16_t>(k, p[0]), code);
        },
        "OP[:-CODE] the next command OP fails to be written (I/O error by default)"}},
      {"event",
       {[](sim::Camera& c, K k, K v) {
          const auto p = parts(v);
          // The event is queued without parameters; a missing delay counts as 0 ms.
          c.queue_event(num<std::uint16_t>(k, p[0]), {},
                        std::chrono::milliseconds(p.size() > 1 ? num<std::uint32_t>(k, p[1]) : 0));
        },
        "CODE[:DELAY_MS] queue an event"}},
  };
  return keys;
}

// The setters take the whole CameraConfig because a few of these keys, such as packet_size and
// zlp, reach through it to the camera, while the others describe the USB identity.
// parse_camera_config is the one place that applies this table: apply_camera_settings works on a
// bare Camera, which has no identity to change, and refuses these keys.
const std::map<std::string, std::pair<BusKey, const char*>>& bus_keys() {
  using K = const std::string&;
  static const std::map<std::string, std::pair<BusKey, const char*>> keys = {
      {"bus",
       {[](CameraConfig& s, K k, K v) { s.identity.bus = num<std::uint8_t>(k, v); }, "number"}},
      {"address",
       {[](CameraConfig& s, K k, K v) { s.identity.address = num<std::uint8_t>(k, v); }, "number"}},
      {"vendor",
       {[](CameraConfig& s, K k, K v) { s.identity.vendor_id = num<std::uint16_t>(k, v); }, "id"}},
      {"product",
       {[](CameraConfig& s, K k, K v) { s.identity.product_id = num<std::uint16_t>(k, v); }, "id"}},
      {"serial", {[](CameraConfig& s, K, K v) { s.identity.serial = v; }, "USB serial string"}},
      {"serial_index",
       {[](CameraConfig& s, K k, K v) { s.identity.serial_index = num<std::uint8_t>(k, v); },
        "iSerialNumber"}},
      {"serial_fails",
       {[](CameraConfig& s, K k, K v) { s.identity.serial_read_fails = flag(k, v); },
        "reading the serial stalls"}},
      {"class",
       {[](CameraConfig& s, K k, K v) { s.identity.interface_class = num<std::uint8_t>(k, v); },
        "interface class"}},
      {"subclass",
       {[](CameraConfig& s, K k, K v) { s.identity.interface_subclass = num<std::uint8_t>(k, v); },
        "interface subclass"}},
      {"interface",
       {[](CameraConfig& s, K k, K v) { s.identity.interface_number = num<std::uint8_t>(k, v); },
        "interface number"}},
      {"extra_interface",
       {[](CameraConfig& s, K k, K v) {
          const auto p = parts(v);
          if (p.size() != 3) throw std::invalid_argument("extra_interface needs N:CLASS:SUBCLASS");
          usb::InterfaceDescriptor d;
          d.number = num<std::uint8_t>(k, p[0]);
          d.interface_class = num<std::uint8_t>(k, p[1]);
          d.interface_subclass = num<std::uint8_t>(k, p[2]);
          // Appends, so repeating the key adds further interfaces, in the order given, instead of
          // replacing the first.
          s.identity.extra_interfaces.push_back(d);
        },
        "N:CLASS:SUBCLASS an interface before the PTP one"}},
      {"no_interrupt",
       {[](CameraConfig& s, K k, K v) { s.identity.has_interrupt_endpoint = !flag(k, v); },
        "no interrupt-in endpoint"}},
      {"unconfigured",
       {[](CameraConfig& s, K k, K v) { s.identity.configured = !flag(k, v); },
        "no configuration active"}},
      {"kernel_driver",
       {[](CameraConfig& s, K, K v) {
          // The value is a driver name and not a flag, so naming the key binds a driver whatever
          // follows. Without a value the name already in the config stays.
          s.identity.kernel_driver_bound = true;
          if (!v.empty()) s.kernel_driver_name = v;
        },
        "[NAME] a kernel driver bound to the PTP interface"}},
      {"packet_size",
       {[](CameraConfig& s, K k, K v) {
          // 0 turns the packets off: every read takes up to a whole container.
          const auto size = num<std::uint16_t>(k, v);
          s.camera->set_packet_size(size);
          // The identity keeps its earlier packet size when packets are turned off, so that the
          // described endpoint does not report a size of 0.
          if (size > 0) s.identity.bulk_packet_size = size;
        },
        "BYTES bulk packets (512 by default, 64 at full speed; 0: whole containers)"}},
      {"zlp",
       {[](CameraConfig& s, K k, K v) { s.camera->set_zero_length_packets(flag(k, v)); },
        "off: no zero-length packet after a container that fills its last packet"}},
      {"halt_on_error",
       {[](CameraConfig& s, K k, K v) { s.camera->set_halt_on_error(flag(k, v)); },
        "off: an I/O error leaves its endpoint usable without clearing the halt"}},
      {"endpoints",
       {[](CameraConfig& s, K k, K v) {
          const auto p = parts(v);
          // Without the third field the interrupt endpoint keeps its current address.
          if (p.size() != 2 && p.size() != 3)
            throw std::invalid_argument("endpoints needs OUT:IN[:INTERRUPT]");
          s.identity.bulk_out_endpoint = num<std::uint8_t>(k, p[0]);
          s.identity.bulk_in_endpoint = num<std::uint8_t>(k, p[1]);
          if (p.size() == 3) s.identity.interrupt_endpoint = num<std::uint8_t>(k, p[2]);
        },
        "OUT:IN[:INTERRUPT] endpoint addresses (0x01:0x81:0x82; a camera at an even address "
        "0x01:0x82:0x83 by default)"}},
      {"vanish_after_reset",
       {[](CameraConfig& s, K k, K v) {
          // A bare key means 1 here, which num would refuse as an empty text; otherwise the number
          // is passed on as it is.
          s.identity.vanish_after_reset = v.empty() ? 1 : num<int>(k, v);
        },
        "a port reset takes the device off the bus"}},
  };
  return keys;
}

// Shared by parse_camera_config, for keys that are not in bus_keys, and by apply_camera_settings.
// An unknown key throws, so a misspelling does not go unnoticed.
void apply_camera_item(sim::Camera& camera, const std::string& key, const std::string& value) {
  const auto& keys = camera_keys();
  const auto it = keys.find(key);
  if (it == keys.end()) throw std::invalid_argument("unknown camera key: " + key);
  it->second.first(camera, key, value);
}

}  // namespace

CameraConfig parse_camera_config(std::string_view text) {
  // A recorded session played back (the end-to-end host's --camera replay:FILE).
  if (text.starts_with(kReplayPrefix)) {
    // Everything after the prefix is the file name, commas included, so no further items can be
    // added to a replay.
    return replay_camera_config(std::string(text.substr(kReplayPrefix.size())));
  }
  CameraConfig config;
  // These two remember what the text itself set. The defaults below depend on the final serial and
  // address, so they wait until the loop has seen all items; "serial=A" works the same before or
  // after "model=X".
  bool has_device_serial = false;
  bool has_endpoints = false;
  for (const auto& [key, value] : split_items(text)) {
    has_device_serial = has_device_serial || key == "device_serial";
    has_endpoints = has_endpoints || key == "endpoints";
    const auto& keys = bus_keys();
    if (const auto it = keys.find(key); it != keys.end()) {
      it->second.first(config, key, value);
    } else {
      apply_camera_item(*config.camera, key, value);
    }
  }
  // A body reports the serial number its USB serial string gives, unless
  // described otherwise.
  if (config.identity.serial && !has_device_serial) {
    // Reads the fields again after the loop, so a model or firmware set by an item is kept and
    // only the serial number changes.
    DeviceInfoFields fields = config.camera->device_info();
    fields.serial_number = *config.identity.serial;
    config.camera->set_device_info(std::move(fields));
  }
  // Bodies place their endpoints differently; half the described ones as a
  // DC-S1H does.
  if (kRealBodyDefaults.endpoints_vary && !has_endpoints && config.identity.address % 2 == 0) {
    // Address 6 gets these two, address 5 keeps the identity's own endpoints, and an "endpoints"
    // item wins over both. The bulk-out endpoint is not touched.
    config.identity.bulk_in_endpoint = 0x82;
    config.identity.interrupt_endpoint = 0x83;
  }
  return config;
}

void apply_camera_settings(sim::Camera& camera, std::string_view text) {
  // Items are applied as they are read: when one throws, those before it have already changed the
  // camera.
  for (const auto& [key, value] : split_items(text)) apply_camera_item(camera, key, value);
}

const char* typical_body_settings() {
  // Applied through apply_camera_settings, so it may hold camera keys but no bus keys. It is used
  // by the "typical" item, by builtin_simulated_backend and in the help text, so a change here
  // reaches all three.
  return "write_ms=300,battery_drain=0.2,burst_fps=10,iso_range=100:51200,aperture_range=2.8:22,"
         "shutter_range=1/8000:60";
}

std::string camera_config_help() {
  std::string out;
  // The bus keys come first, then the camera keys. Within each group the order is alphabetical,
  // because the tables are std::map.
  for (const auto& [key, entry] : bus_keys()) out += "  " + key + "  " + entry.second + "\n";
  for (const auto& [key, entry] : camera_keys()) out += "  " + key + "  " + entry.second + "\n";
  return out;
}

namespace {

// '\r' is stripped at the end because read_camera_file opens in binary mode, where the lines of a
// CRLF file keep it.
std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// One camera for each line that still has items once comments are removed. The line is rebuilt
// from its trimmed items, missing defaults are added, and the result goes to parse_camera_config.
// One bad line fails the whole file, so the caller gets either all the cameras or an exception.
std::vector<CameraConfig> read_camera_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::invalid_argument(path + ": cannot be opened");
  std::vector<CameraConfig> cameras;
  std::string line;
  int line_number = 0;
  while (std::getline(in, line)) {
    ++line_number;
    // A '#' starts a comment anywhere in the line, even inside a value.
    if (const std::size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::string text;
    // Defaults are appended behind the line's own items, where they would win. These flags keep
    // them away from whatever the line sets itself.
    bool has_address = false;
    bool has_serial = false;
    bool has_device_serial = false;
    std::string usb_serial;
    std::string_view rest = line;
    while (true) {
      const std::size_t comma = rest.find(',');
      // Trims around the item but not around '=': "address = 5" has the key "address ", which does
      // not count as an address here and is later refused as unknown.
      const std::string item = trimmed(rest.substr(0, comma));
      if (!item.empty()) {
        if (!text.empty()) text += ',';
        text += item;
        const std::string key = item.substr(0, item.find('='));
        has_address = has_address || key == "address";
        has_device_serial = has_device_serial || key == "device_serial";
        if (key == "serial") {
          has_serial = true;
          // A bare "serial" has no '=' to skip and gives an empty string. If the key is repeated
          // the last one counts, as it does in parse_camera_config.
          usb_serial = item.size() > key.size() ? item.substr(key.size() + 1) : std::string();
        }
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (text.empty()) continue;
    // Counts cameras, not lines, so blank and comment lines do not shift the default addresses and
    // serials.
    const std::size_t place = cameras.size() + 1;
    // The first camera gets address 5, the second 6, and so on, so the defaults differ within a
    // file. They also alternate between odd and even, on which the endpoint layout in
    // parse_camera_config can depend.
    if (!has_address) text += ",address=" + std::to_string(4 + place);
    if (!has_serial) {
      // Pads the number to four digits up to 999: place 7 gives SIM0007 and place 42 gives
      // SIM0042.
      usb_serial = "SIM" +
                   std::string(place < 10    ? "000"
                               : place < 100 ? "00"
                                             : "0") +
                   std::to_string(place);
      text += ",serial=" + usb_serial;
    }
    // Each body its own serial number, as real ones have: by default the
    // one its USB serial string gives.
    if (!has_device_serial) text += ",device_serial=" + usb_serial;
    try {
      cameras.push_back(parse_camera_config(text));
    } catch (const std::exception& e) {
      // Puts the file and line in front of the message. The line number counts blank and comment
      // lines too, so it matches what an editor shows.
      throw std::invalid_argument(path + ":" + std::to_string(line_number) + ": " + e.what());
    }
  }
  // getline ends the loop both at the end of the file and on a read error. Without this check a
  // failed read would pass for a shorter file.
  if (in.bad()) throw std::invalid_argument(path + ": cannot be read");
  if (cameras.empty()) throw std::invalid_argument(path + ": describes no camera");
  return cameras;
}

std::shared_ptr<SimBackend> backend_from_camera_file(const std::string& path) {
  auto backend = std::make_shared<SimBackend>();
  // --simulated-camera=replay:FILE: the camera of a recorded session.
  if (std::string_view(path).starts_with(kReplayPrefix)) {
    // The whole argument is passed on, prefix included, because parse_camera_config looks for the
    // prefix itself.
    CameraConfig replayed = parse_camera_config(path);
    backend->attach(std::move(replayed.camera), std::move(replayed.identity));
    backend->set_real_time_timeouts(true);
    return backend;
  }
  for (CameraConfig& camera : read_camera_file(path)) {
    // Has to come before the attach below, which moves the camera pointer out of the config.
    camera.camera->set_recording(false);
    backend->attach(std::move(camera.camera), std::move(camera.identity));
  }
  // A host tried against these cameras waits out a silent camera as it would
  // a real one.
  backend->set_real_time_timeouts(true);
  return backend;
}

// Builds a ready-made camera without any description file. `camera` may be null; otherwise it
// receives the camera, so that the caller can go on changing it while the backend runs.
std::shared_ptr<SimBackend> builtin_simulated_backend(std::shared_ptr<Camera>* camera) {
  std::shared_ptr<Camera> cam;
  auto backend = long_running_backend(&cam);
  apply_camera_settings(*cam, typical_body_settings());
  // A card that has seen shots already: a RAW and a JPEG file, with handles
  // in the high bits as real bodies give them.
  if (!kRealBodyDefaults.structured_handles) cam->set_next_handle(kBuiltinFirstImageHandle);
  // Takes the first storage, so the camera from long_running_backend must have a card in it:
  // front() on an empty list is undefined.
  const std::uint32_t card = cam->storage_ids().front();
  // Stored after the starting handle has been set, since that setting is for the objects stored
  // from then on.
  cam->store_image(card, ptp::PTP_OFC_RAW, 1'200'000);
  cam->store_image(card, ptp::PTP_OFC_EXIF_JPEG, 400'000);
  backend->set_real_time_timeouts(true);
  // Comes last because the move empties `cam`, which the lines above still need.
  if (camera) *camera = std::move(cam);
  return backend;
}

}  // namespace tavro::sim
