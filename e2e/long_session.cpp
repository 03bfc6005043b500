// tavro_e2e_long_session: a long tethering session of the shipped service
// over the real libusb, against one simulated camera that the emulated device
// host presents, printing its figures.
//
//   tavro_e2e_long_session [--shots N] [--fps F] [--dir DIR] [--keep]
//                          [--real-body] [--camera ITEMS]
//
// N shots (20000 by default) are released at about F a second (5 by default),
// mixed: the camera's own button (the host's "press"), "fire" (left for
// "import") and "shoot". Between releases the loop keeps asking "import" with
// a "wait_s" up to the next release. On the way the camera sends events the
// service must pass over (an object's event again, a second later or long
// after it was taken; handles it cannot describe; its folders; a bare event;
// a standard ObjectAdded), opens two new folders, fails one download with an
// I/O error, and has its cable pulled twice (once while a "shoot" waits for
// its shot, once during an "import"), each time plugged in again under a new
// address and connected again by its USB serial.
//
// After a last round of imports until nothing is pending, every file the
// camera stored since "connect" must have landed exactly once, byte for byte:
// each saved file is matched to the camera's object of its name and size
// whose bytes it holds (the length and digest of the object's bytes, as the
// host's control channel answers them), checked as the run goes (every tenth of it) and deleted
// once good, unless --keep. The service's resident memory is sampled every tenth too and must stay
// flat. The files land in a new folder under DIR (/tmp by default), removed at the end when all is
// well.
//
// The camera is the typical body storing RAW + JPEG. --real-body gives it
// the habits of a real one: its answers timed as a body times them
// (ObjectInfo 75 ms, listings that grow with the card), handles that carry
// the kind of object in their upper byte, a shot's files listed before their
// events and its JPEG announced 30 ms after its RAW, files described with 0
// bytes while being written, busy while a burst is stored, JPEG files that
// are pictures. --camera ITEMS adds description items after those (as the
// host's --camera takes them: "timing=real,pair_gap_ms=50"); the checks hold
// whatever handles the camera gives.
//
// Exit status: 0 when nothing was lost, duplicated or corrupt, no stray file
// was left, no request failed unexpectedly and the memory stayed flat; 1
// otherwise; 2 for a usage error.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "byte_digest.hpp"
#include "host_process.hpp"
#include "proc_status.hpp"

namespace tavro::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kSerial[] = "SOAK0001";
// A RAW whose data container (12-byte header and data) fills its last
// 512-byte packet exactly, so that every RAW download ends with a
// zero-length packet; a JPEG that ends in a short packet.
constexpr std::uint64_t kRawBytes = 391 * 512 - 12;
constexpr std::uint64_t kJpegBytes = 50000;
// Only stops a hung run: no reply within this beyond what the request may
// take by itself is a hang.
constexpr milliseconds kReplyGrace = 120s;
constexpr milliseconds kControl = 30s;
// The PTP event codes the loop has the camera send.
constexpr unsigned kObjectStored = 0xC108;
constexpr unsigned kObjectAdded = 0x4002;
// Handles this camera never gives: flat handles count up from 1, and
// structured ones carry 0x11 to 0x19 in their upper byte.
constexpr std::uint32_t kUnknownHandleBase = 0x7E000000;
// The habits of a real body, as description items.
constexpr char kRealBody[] =
    "timing=real,flat_handles=off,list_lead_ms=100,pair_gap_ms=30,sized_while_writing=off,"
    "busy_while_storing=on,pictures=on";
// A shoot's answer when it cannot tell its shot from the button's.
constexpr char kLeftForImport[] = "the files are left for import";
// Resident memory may grow by this much over the run after its first tenth
// (caches, allocator pools) and still count as flat.
constexpr long kRssSlackKb = 16 * 1024;

// ---- JSON, as the service writes its replies ----

struct Json {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;

  const Json* get(std::string_view key) const {
    for (const auto& [k, v] : members) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  bool is_true(std::string_view key) const {
    const Json* v = get(key);
    return v && v->type == Type::kBool && v->boolean;
  }
  std::optional<std::string> string(std::string_view key) const {
    const Json* v = get(key);
    if (!v || v->type != Type::kString) return std::nullopt;
    return v->text;
  }
  std::optional<long long> whole(std::string_view key) const {
    const Json* v = get(key);
    if (!v || v->type != Type::kNumber) return std::nullopt;
    return static_cast<long long>(v->number);
  }
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : s_(text) {}

  Json document() {
    Json v = value();
    space();
    if (at_ != s_.size()) fail("text after the value");
    return v;
  }

 private:
  [[noreturn]] void fail(const char* what) const {
    throw std::runtime_error(std::string("bad reply JSON: ") + what + " at " + std::to_string(at_));
  }
  void space() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\r')) ++at_;
  }
  bool take(char c) {
    space();
    if (at_ < s_.size() && s_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  void expect(char c) {
    if (!take(c)) fail("unexpected character");
  }
  bool word(std::string_view w) {
    if (s_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }

  Json value() {
    space();
    if (at_ >= s_.size()) fail("end of text");
    Json v;
    const char c = s_[at_];
    if (c == '{') {
      ++at_;
      v.type = Json::Type::kObject;
      if (take('}')) return v;
      do {
        space();
        std::string key = string_body();
        expect(':');
        v.members.emplace_back(std::move(key), value());
      } while (take(','));
      expect('}');
    } else if (c == '[') {
      ++at_;
      v.type = Json::Type::kArray;
      if (take(']')) return v;
      do {
        v.items.push_back(value());
      } while (take(','));
      expect(']');
    } else if (c == '"') {
      v.type = Json::Type::kString;
      v.text = string_body();
    } else if (word("true")) {
      v.type = Json::Type::kBool;
      v.boolean = true;
    } else if (word("false")) {
      v.type = Json::Type::kBool;
    } else if (word("null")) {
      v.type = Json::Type::kNull;
    } else {
      const std::size_t start = at_;
      while (at_ < s_.size() && std::strchr("+-0123456789.eE", s_[at_]) != nullptr) ++at_;
      if (at_ == start) fail("not a value");
      v.type = Json::Type::kNumber;
      v.number = std::strtod(std::string(s_.substr(start, at_ - start)).c_str(), nullptr);
    }
    return v;
  }

  std::string string_body() {
    if (at_ >= s_.size() || s_[at_] != '"') fail("not a string");
    ++at_;
    std::string out;
    while (true) {
      if (at_ >= s_.size()) fail("unterminated string");
      const char c = s_[at_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= s_.size()) fail("unterminated escape");
      const char e = s_[at_++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u': {
          if (at_ + 4 > s_.size()) fail("short \\u escape");
          const unsigned long cp =
              std::strtoul(std::string(s_.substr(at_, 4)).c_str(), nullptr, 16);
          at_ += 4;
          // The replies are ASCII; anything else is kept as UTF-8.
          if (cp < 0x80) {
            out += static_cast<char>(cp);
          } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          } else {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          }
          break;
        }
        default:
          out += e;
      }
    }
  }

  std::string_view s_;
  std::size_t at_ = 0;
};

std::string json_text(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", s < 0 ? 0.0 : s);
  return buf;
}

// ---- The service's process ----

// VmRSS in kB, or -1 when the process is gone.
long rss_kb(pid_t pid) {
  return bench::status_field("VmRSS", pid).value_or(-1);
}

// ---- The camera's objects ----

struct CameraObject {
  std::uint32_t handle = 0;
  std::string name;
  std::uint64_t size = 0;
};

bool is_file(const CameraObject& o) {
  return o.name.find('.') != std::string::npos;
}

// The "objects" control reply: "ok HANDLE:NAME:SIZE ...".
std::vector<CameraObject> parse_objects(const std::string& reply) {
  if (reply.rfind("ok", 0) != 0) throw std::runtime_error("objects: " + reply);
  std::vector<CameraObject> out;
  std::size_t at = 2;
  while (at < reply.size()) {
    while (at < reply.size() && reply[at] == ' ') ++at;
    const std::size_t end = std::min(reply.find(' ', at), reply.size());
    const std::string word = reply.substr(at, end - at);
    at = end;
    if (word.empty()) continue;
    const std::size_t first = word.find(':');
    const std::size_t last = word.rfind(':');
    if (first == std::string::npos || first == last) throw std::runtime_error("objects: " + word);
    CameraObject o;
    o.handle = static_cast<std::uint32_t>(std::stoul(word.substr(0, first)));
    o.name = word.substr(first + 1, last - first - 1);
    o.size = std::stoull(word.substr(last + 1));
    out.push_back(std::move(o));
  }
  return out;
}

// ---- The session ----

struct Options {
  long shots = 20000;
  double fps = 5;
  std::string dir = "/tmp";
  bool keep = false;
  bool real_body = false;
  std::string camera_extra;  // description items added after the body's
};

// The camera the host presents.
std::string camera_description(const Options& o) {
  std::string d = "typical,capture=raw+jpeg,capture_sizes=" + std::to_string(kRawBytes) + ":" +
                  std::to_string(kJpegBytes) + ",free_objects=1000000,serial=" + kSerial;
  if (o.real_body) d += std::string(",") + kRealBody;
  if (!o.camera_extra.empty()) d += "," + o.camera_extra;
  return d;
}

// A file a reply says was saved.
struct Saved {
  std::string path;
  std::string camera_name;
  std::uint64_t bytes = 0;
  long request = 0;
  bool checked = false;
};

enum class Release { kButton, kFire, kShoot };

class Session {
 public:
  Session(const Options& options, fs::path dir)
      : options_(options),
        dir_(std::move(dir)),
        host_({camera_description(options)}, {TAVRO_HELPER_BIN}) {}

  int run();

 private:
  // ---- requests ----
  struct Reply {
    std::string request;
    std::string line;
    Json json;
  };
  // Sends one request (an "id" is added) and reads its reply; a reply that
  // does not come within `budget` plus the grace ends the run as a hang.
  Reply ask(const std::string& members, double budget_s = 0,
            const std::function<void()>& meanwhile = {});
  [[noreturn]] void hang(const std::string& request);
  // Files a shoot or import reply lists.
  void take_files(const Reply& r);
  // An error the run did not stage: recorded, shown at once.
  void unexpected(const Reply& r, const std::string& why);
  // The reply's error (an "ok": false, or an "error" member), if any.
  static std::optional<std::string> error_of(const Reply& r);
  // Whether an error belongs to a fault the run staged; consumes the I/O
  // error once it is seen.
  bool staged(const std::string& error);
  std::string control(const std::string& command);

  void connect_until_ok();
  void import(double wait_s);
  void release(Release kind);
  void noise(long shot);
  void unplug_during_shoot();
  void unplug_during_import();
  void io_error_during_download();
  void open_folder(const std::string& name);
  void sample(const char* label);
  void check_files();
  // The object's bytes as the camera sends them: "SIZE DIGEST", or empty
  // when it has no such object.
  const std::string& object_digest(std::uint32_t handle);
  int report();

  const Options& options_;
  fs::path dir_;
  HostProcess host_;
  long next_id_ = 1;
  pid_t service_ = -1;

  // What the run staged and is therefore expected to fail.
  bool unplugged_ = false;
  bool io_error_armed_ = false;
  int io_errors_seen_ = 0;
  int unplugs_ = 0;
  int reconnect_tries_ = 0;

  long shots_ = 0;
  std::map<Release, long> releases_;
  std::map<std::string, long> events_sent_;
  long imports_ = 0;
  long shoots_left_for_import_ = 0;
  long unknown_reported_ = 0;  // made-up handles answered as vanished
  long pending_ = 0;
  std::vector<Saved> saved_;
  std::set<std::string> paths_reported_;
  long reported_twice_ = 0;
  std::map<std::uint32_t, int> landed_;  // handle: files that matched it
  std::vector<std::uint32_t> recent_landed_;
  long corrupt_ = 0;
  std::vector<std::string> corrupt_notes_;
  std::set<std::string> kept_;  // files left in place: corrupt, or --keep
  std::vector<CameraObject> before_connect_;
  std::vector<std::string> unexpected_;
  std::vector<std::pair<std::string, long>> rss_;  // label, kB
  std::vector<std::pair<std::string, long>> host_rss_;
  Clock::time_point started_;
  std::uint32_t unknown_handles_ = 0;
  std::map<std::uint32_t, std::string> digests_;  // handle: "SIZE DIGEST"
  // Reply times in ms by "cmd" (an import's include its wait).
  std::map<std::string, std::vector<double>> reply_ms_;
};

// The "cmd" of a request's members.
std::string command_of(const std::string& members) {
  const std::string key = "\"cmd\": \"";
  const std::size_t at = members.find(key);
  if (at == std::string::npos) return "?";
  const std::size_t start = at + key.size();
  return members.substr(start, members.find('"', start) - start);
}

// "N, median M ms, 95% P ms, max X ms" of a set of times.
std::string spread_text(std::vector<double> ms) {
  if (ms.empty()) return "none";
  std::sort(ms.begin(), ms.end());
  const auto at = [&ms](double q) { return ms[static_cast<std::size_t>(q * (ms.size() - 1))]; };
  char buf[128];
  std::snprintf(buf, sizeof buf, "%zu, median %.1f ms, 95%% %.1f ms, max %.1f ms", ms.size(),
                at(0.5), at(0.95), ms.back());
  return buf;
}

Session::Reply Session::ask(const std::string& members, double budget_s,
                            const std::function<void()>& meanwhile) {
  Reply r;
  const long id = next_id_++;
  r.request = "{\"id\": " + std::to_string(id) + ", " + members + "}";
  const Clock::time_point sent = Clock::now();
  host_.write_line(r.request);
  if (meanwhile) meanwhile();
  const auto timeout =
      std::chrono::duration_cast<milliseconds>(std::chrono::duration<double>(budget_s)) +
      kReplyGrace;
  auto line = host_.read_line(timeout);
  if (!line) hang(r.request);
  reply_ms_[command_of(members)].push_back(
      std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  r.line = *line;
  try {
    r.json = JsonReader(r.line).document();
  } catch (const std::exception& e) {
    unexpected(r, e.what());
    return r;
  }
  const auto got = r.json.whole("id");
  if (!got || *got != id) unexpected(r, "the reply carries another request's id");
  return r;
}

void Session::hang(const std::string& request) {
  const std::string& err = host_.error_output();
  const std::string tail = err.substr(err.size() > 4000 ? err.size() - 4000 : 0);
  std::printf("FAULT: no reply within its time (a hang): %s\nservice stderr (end):\n%s\n",
              request.c_str(), tail.c_str());
  std::fflush(stdout);
  // Unwinding ends the host and with it the service.
  throw std::runtime_error("the service hung");
}

std::optional<std::string> Session::error_of(const Reply& r) {
  if (r.json.type != Json::Type::kObject) return "not a JSON object";
  if (auto e = r.json.string("error")) return e;
  if (!r.json.is_true("ok")) return "\"ok\" is not true";
  return std::nullopt;
}

bool Session::staged(const std::string& error) {
  // Several faults of one request are joined by "; ": each must be staged.
  if (const std::size_t join = error.find("; "); join != std::string::npos) {
    const bool first = staged(error.substr(0, join));
    return staged(error.substr(join + 2)) && first;
  }
  // An event naming a handle the camera cannot describe is answered as an
  // object that vanished: fine for the handles the run made up.
  unsigned long handle = 0;
  if (std::sscanf(error.c_str(), "object %lu vanished before the download", &handle) == 1 &&
      handle >= kUnknownHandleBase && handle < kUnknownHandleBase + unknown_handles_) {
    ++unknown_reported_;
    return true;
  }
  if (unplugged_ && (error.find("No such device") != std::string::npos ||
                     error.find("disconnected") != std::string::npos ||
                     error.find("not found on USB") != std::string::npos ||
                     error.find("No Panasonic camera") != std::string::npos)) {
    return true;
  }
  if (io_error_armed_ && error.find("Input/Output Error") != std::string::npos) {
    io_error_armed_ = false;
    ++io_errors_seen_;
    return true;
  }
  // A shot the service cannot tell from the button's goes to import, which
  // the check at the end covers.
  if (error.find(kLeftForImport) != std::string::npos) {
    ++shoots_left_for_import_;
    return true;
  }
  return false;
}

void Session::unexpected(const Reply& r, const std::string& why) {
  const std::string note = why + "\n    request: " + r.request + "\n    reply:   " + r.line;
  unexpected_.push_back(note);
  if (unexpected_.size() <= 20) {
    std::printf("UNEXPECTED: %s\n", note.c_str());
    std::fflush(stdout);
  }
}

std::string Session::control(const std::string& command) {
  return host_.control(command, kControl);
}

void Session::take_files(const Reply& r) {
  const Json* files = r.json.get("files");
  if (!files) return;
  if (files->type != Json::Type::kArray) {
    unexpected(r, "\"files\" is not an array");
    return;
  }
  for (const Json& f : files->items) {
    Saved s;
    s.path = f.string("path").value_or("");
    const auto filename = f.string("filename");
    s.camera_name = f.string("camera_filename").value_or(filename.value_or(""));
    s.bytes = static_cast<std::uint64_t>(f.whole("bytes").value_or(-1));
    s.request = static_cast<long>(r.json.whole("id").value_or(0));
    if (s.path.empty() || s.camera_name.empty()) {
      unexpected(r, "a file entry without its path or name");
      continue;
    }
    if (fs::path(s.path).parent_path() != dir_) unexpected(r, "a file outside the folder asked");
    if (!paths_reported_.insert(s.path).second) {
      ++reported_twice_;
      std::printf("FAULT: %s reported a second time (request %ld)\n", s.path.c_str(), s.request);
    }
    saved_.push_back(std::move(s));
  }
}

void Session::connect_until_ok() {
  const std::string request =
      std::string(R"("cmd": "connect", "usb_serial": )") + json_text(kSerial);
  for (int attempt = 0;; ++attempt) {
    const Reply r = ask(request, 10);
    const auto error = error_of(r);
    if (!error) {
      unplugged_ = false;
      return;
    }
    ++reconnect_tries_;
    if (!staged(*error) || attempt >= 300) {
      unexpected(r, "connect failed");
      if (attempt >= 300) {
        report();
        throw std::runtime_error("the camera could not be connected again");
      }
    }
    std::this_thread::sleep_for(100ms);
  }
}

void Session::import(double wait_s) {
  const Reply r = ask(R"("cmd": "import", "dir": )" + json_text(dir_.string()) + R"(, "wait_s": )" +
                          seconds_text(wait_s),
                      wait_s);
  ++imports_;
  take_files(r);
  if (const auto p = r.json.whole("pending")) pending_ = *p;
  if (const auto error = error_of(r); error && !staged(*error)) unexpected(r, "import failed");
}

void Session::release(Release kind) {
  switch (kind) {
    case Release::kButton: {
      const std::string reply = control("press 0");
      if (reply != "ok") {
        unexpected_.push_back("press 0 answered " + reply);
        std::printf("UNEXPECTED: press 0 answered %s\n", reply.c_str());
        return;
      }
      break;
    }
    case Release::kFire: {
      const Reply r = ask(R"("cmd": "fire")");
      if (const auto error = error_of(r); error && !staged(*error)) unexpected(r, "fire failed");
      if (!r.json.is_true("fired")) {
        if (!unplugged_) unexpected(r, "fire did not fire");
        return;
      }
      break;
    }
    case Release::kShoot: {
      const Reply r =
          ask(R"("cmd": "shoot", "timeout_s": 10, "dir": )" + json_text(dir_.string()), 10);
      take_files(r);
      if (const auto error = error_of(r); error && !staged(*error)) unexpected(r, "shoot failed");
      if (!r.json.is_true("fired")) {
        if (!unplugged_) unexpected(r, "shoot did not fire");
        return;
      }
      break;
    }
  }
  ++shots_;
  ++releases_[kind];
}

// Events the service must pass over, one kind after another.
void Session::noise(long shot) {
  std::string command;
  std::string kind;
  char code[16];
  std::snprintf(code, sizeof code, "0x%04X", kObjectStored);
  switch ((shot / 10) % 6) {
    case 0:  // the newest file's event again, a second after its own
      kind = "repeated (newest, 1 s later)";
      command = std::string("event 0 ") + code + ":1000 newest";
      break;
    case 1:  // a handle the camera cannot describe
      kind = "unknown handle";
      command = std::string("event 0 ") + code + " " +
                std::to_string(kUnknownHandleBase + unknown_handles_++);
      break;
    case 2:
      kind = "folder";
      command = std::string("event 0 ") + code + " folder";
      break;
    case 3:  // a file taken long ago
      kind = "repeated (taken earlier)";
      command =
          std::string("event 0 ") + code + " " +
          (recent_landed_.empty() ? std::string("newest")
                                  : std::to_string(recent_landed_[shot % recent_landed_.size()]));
      break;
    case 4:
      kind = "bare";
      command = std::string("event 0 ") + code;
      break;
    default: {
      kind = "ObjectAdded";
      char added[16];
      std::snprintf(added, sizeof added, "0x%04X", kObjectAdded);
      command = std::string("event 0 ") + added + " newest";
      break;
    }
  }
  const std::string reply = control(command);
  if (reply == "ok") {
    ++events_sent_[kind];
  } else if (reply != "error no such object") {
    unexpected_.push_back(command + " answered " + reply);
    std::printf("UNEXPECTED: %s answered %s\n", command.c_str(), reply.c_str());
  }
}

void Session::open_folder(const std::string& name) {
  const std::string reply = control("folder 0 " + name);
  if (reply.rfind("ok ", 0) != 0) {
    unexpected_.push_back("folder 0 " + name + " answered " + reply);
    return;
  }
  // A body announces the folder it opened.
  char command[64];
  std::snprintf(command, sizeof command, "event 0 0x%04X folder", kObjectStored);
  if (control(command) == "ok") ++events_sent_["folder"];
  std::printf("opened folder %s (handle %s)\n", name.c_str(), reply.substr(3).c_str());
}

// The cable comes out while a shoot waits for its shot.
void Session::unplug_during_shoot() {
  ++unplugs_;
  const Reply r =
      ask(R"("cmd": "shoot", "timeout_s": 10, "dir": )" + json_text(dir_.string()), 10, [this] {
        // The release is made; its event comes after the card write.
        std::this_thread::sleep_for(80ms);
        unplugged_ = true;
        const std::string reply = control("unplug 0");
        if (reply != "ok") unexpected_.push_back("unplug 0 answered " + reply);
      });
  take_files(r);
  if (r.json.is_true("fired")) {
    ++shots_;
    ++releases_[Release::kShoot];
  }
  if (const auto error = error_of(r); error && !staged(*error)) unexpected(r, "shoot failed");
  std::printf("unplugged during a shoot: %s\n", r.line.c_str());
  // Requests fail while it is away.
  import(0);
  std::this_thread::sleep_for(300ms);
  const std::string replug = control("replug 0");
  std::printf("replugged: %s\n", replug.c_str());
  if (replug.rfind("ok ", 0) != 0) unexpected_.push_back("replug 0 answered " + replug);
  connect_until_ok();
}

// The cable comes out during an import that has shots to download.
void Session::unplug_during_import() {
  ++unplugs_;
  release(Release::kFire);
  release(Release::kButton);
  const Reply r =
      ask(R"("cmd": "import", "wait_s": 3, "dir": )" + json_text(dir_.string()), 3, [this] {
        // The first shot's events come after the card write; its
        // downloads follow.
        std::this_thread::sleep_for(310ms);
        unplugged_ = true;
        const std::string reply = control("unplug 0");
        if (reply != "ok") unexpected_.push_back("unplug 0 answered " + reply);
      });
  ++imports_;
  take_files(r);
  if (const auto error = error_of(r); error && !staged(*error)) unexpected(r, "import failed");
  const auto files = r.json.get("files");
  std::printf("unplugged during an import: %zu file(s) answered, %s\n",
              files ? files->items.size() : 0, error_of(r).value_or("no error").c_str());
  std::this_thread::sleep_for(300ms);
  const std::string replug = control("replug 0");
  std::printf("replugged: %s\n", replug.c_str());
  if (replug.rfind("ok ", 0) != 0) unexpected_.push_back("replug 0 answered " + replug);
  connect_until_ok();
}

// One download meets an I/O error partway through its data.
void Session::io_error_during_download() {
  release(Release::kFire);
  const std::string reply = control("set 0 fail_answer=4105:20000");
  if (reply != "ok") {
    unexpected_.push_back("set 0 fail_answer answered " + reply);
    return;
  }
  io_error_armed_ = true;
  import(3);
  std::printf("I/O error staged during a download: %s\n",
              io_errors_seen_ > 0 ? "the import answered it" : "not met yet");
}

void Session::sample(const char* label) {
  const long kb = rss_kb(service_);
  rss_.emplace_back(label, kb);
  host_rss_.emplace_back(label, rss_kb(host_.pid()));
  const double elapsed = std::chrono::duration<double>(Clock::now() - started_).count();
  std::printf("[%s] %.0f s: shots %ld, files %zu, imports %ld, pending %ld, service RSS %ld kB\n",
              label, elapsed, shots_, saved_.size(), imports_, pending_, kb);
  std::fflush(stdout);
}

const std::string& Session::object_digest(std::uint32_t handle) {
  const auto known = digests_.find(handle);
  if (known != digests_.end()) return known->second;
  const std::string reply = control("digest 0 " + std::to_string(handle));
  if (reply.rfind("ok ", 0) != 0 && reply != "error no such object") {
    unexpected_.push_back("digest 0 " + std::to_string(handle) + " answered " + reply);
  }
  // An object's bytes never change once stored.
  return digests_[handle] = reply.rfind("ok ", 0) == 0 ? reply.substr(3) : std::string();
}

// Matches each file not yet checked to the camera's object of its name and
// size whose bytes it holds.
void Session::check_files() {
  const std::vector<CameraObject> objects = parse_objects(control("objects 0"));
  std::map<std::pair<std::string, std::uint64_t>, std::vector<std::uint32_t>> by_name;
  for (const CameraObject& o : objects) by_name[{o.name, o.size}].push_back(o.handle);
  std::vector<std::uint8_t> data;
  for (Saved& s : saved_) {
    if (s.checked) continue;
    s.checked = true;
    std::ifstream in(s.path, std::ios::binary);
    if (!in) {
      ++corrupt_;
      corrupt_notes_.push_back(s.path + " (request " + std::to_string(s.request) +
                               "): not in the folder");
      continue;
    }
    data.assign(std::istreambuf_iterator<char>(in), {});
    std::optional<std::uint32_t> match;
    if (data.size() == s.bytes) {
      const auto it = by_name.find({s.camera_name, s.bytes});
      const std::string digest = std::to_string(data.size()) + ' ' + digest_text(byte_digest(data));
      if (it != by_name.end()) {
        for (const std::uint32_t handle : it->second) {
          if (object_digest(handle) == digest) {
            match = handle;
            break;
          }
        }
      }
    }
    if (!match) {
      ++corrupt_;
      corrupt_notes_.push_back(s.path + " (request " + std::to_string(s.request) + ", " +
                               std::to_string(data.size()) + " bytes, reported " +
                               std::to_string(s.bytes) + " as " + s.camera_name +
                               "): the bytes of no object of that name and size");
      kept_.insert(s.path);
      continue;
    }
    if (++landed_[*match] > 1) {
      std::printf("FAULT: object %u landed again as %s (request %ld)\n", *match, s.path.c_str(),
                  s.request);
    }
    recent_landed_.push_back(*match);
    if (recent_landed_.size() > 64) recent_landed_.erase(recent_landed_.begin());
    if (options_.keep) {
      kept_.insert(s.path);
    } else {
      std::error_code ec;
      fs::remove(s.path, ec);
    }
  }
}

int Session::run() {
  started_ = Clock::now();
  std::printf("files into %s\n", dir_.c_str());
  before_connect_ = parse_objects(control("objects 0"));
  connect_until_ok();
  for (int i = 0; i < 500 && service_ < 0; ++i) {
    if (const auto pid = bench::child_of(host_.pid()))
      service_ = *pid;
    else
      std::this_thread::sleep_for(10ms);
  }
  if (service_ < 0) {
    std::printf("the service's process was not found\n");
    return 1;
  }
  // The first import learns what the card holds.
  import(0);
  sample("0%");

  const long n = options_.shots;
  const long tenth = std::max(1L, n / 10);
  long next_sample = tenth;
  const std::vector<long> folders = {n / 4, 3 * n / 4};
  std::size_t folders_opened = 0;
  const long unplug_shoot = n / 3;
  const long unplug_import = 2 * n / 3;
  const long io_error = n / 2;
  bool io_error_staged = false;
  // A fixed sequence of release kinds: about 4 in 10 of the button, 35 in
  // 100 "fire" and the rest "shoot".
  std::uint32_t rng = 12345;
  const auto next_kind = [&rng] {
    rng = rng * 1103515245u + 12345u;
    const std::uint32_t r = (rng >> 16) % 100;
    return r < 40 ? Release::kButton : r < 75 ? Release::kFire : Release::kShoot;
  };
  const auto period = std::chrono::duration<double>(1.0 / options_.fps);
  const Clock::time_point loop_start = Clock::now();
  int folder_number = 101;
  while (shots_ < n) {
    const long i = shots_;
    const auto due = loop_start + std::chrono::duration_cast<Clock::duration>(period * i);
    // Imports until the next release is due; at least one between releases.
    bool imported = false;
    while (true) {
      const double left = std::chrono::duration<double>(due - Clock::now()).count();
      if (imported && left < 0.02) break;
      import(std::min(std::max(left, 0.0), 2.0));
      imported = true;
    }
    if (i > 0 && i % 10 == 0) noise(i);
    if (folders_opened < folders.size() && i >= folders[folders_opened]) {
      ++folders_opened;
      open_folder(std::to_string(folder_number++) + "_PANA");
    }
    if (unplugs_ == 0 && i >= unplug_shoot) {
      unplug_during_shoot();
    } else if (unplugs_ == 1 && i >= unplug_import) {
      unplug_during_import();
    } else if (!io_error_staged && i >= io_error) {
      io_error_staged = true;
      io_error_during_download();
    } else {
      release(next_kind());
    }
    if (shots_ >= next_sample && shots_ < n) {
      next_sample = (shots_ / tenth + 1) * tenth;
      check_files();
      sample((std::to_string(shots_ * 100 / n) + "%").c_str());
    }
  }
  // The last imports: until nothing is pending and nothing more comes.
  for (int round = 0; round < 1000; ++round) {
    const std::size_t before = saved_.size();
    import(2);
    if (pending_ == 0 && saved_.size() == before) break;
  }
  check_files();
  sample("100%");
  const int status = report();
  const Reply quit = ask(R"("cmd": "quit")");
  const auto exit_status = host_.wait(30s);
  if (error_of(quit) || exit_status != 0) {
    std::printf("FAULT: quit answered %s, the service ended with %d\n", quit.line.c_str(),
                exit_status.value_or(-1));
    return 1;
  }
  return status;
}

int Session::report() {
  const double elapsed = std::chrono::duration<double>(Clock::now() - started_).count();
  const std::vector<CameraObject> objects = parse_objects(control("objects 0"));
  std::set<std::uint32_t> old;
  for (const CameraObject& o : before_connect_) old.insert(o.handle);
  long stored = 0;
  long missing = 0;
  std::vector<std::string> missing_names;
  for (const CameraObject& o : objects) {
    if (!is_file(o) || old.count(o.handle)) continue;
    ++stored;
    if (!landed_.count(o.handle)) {
      ++missing;
      if (missing_names.size() < 20) {
        missing_names.push_back(std::to_string(o.handle) + ":" + o.name + ":" +
                                std::to_string(o.size));
      }
    }
  }
  long duplicates = reported_twice_;
  long old_landed = 0;
  for (const auto& [handle, count] : landed_) {
    duplicates += count - 1;
    if (old.count(handle)) ++old_landed;
  }
  // Anything else in the folder is a file no reply named.
  long strays = 0;
  std::vector<std::string> stray_names;
  for (const auto& e : fs::directory_iterator(dir_)) {
    if (kept_.count(e.path().string())) continue;
    ++strays;
    if (stray_names.size() < 20) stray_names.push_back(e.path().filename().string());
  }
  long rss_first = rss_.empty() ? -1 : rss_.front().second;
  long rss_max = -1;
  for (const auto& [label, kb] : rss_) rss_max = std::max(rss_max, kb);
  const long rss_last = rss_.empty() ? -1 : rss_.back().second;
  // Flat: after its first tenth (warm-up), the service grows by no more
  // than the slack.
  const long rss_base = rss_.size() > 1 ? rss_[1].second : rss_first;
  const bool rss_grew = rss_last > rss_base + std::max(kRssSlackKb, rss_base / 4);
  const std::string query = control("query 0");

  std::printf("\n==== long session: %ld shots asked at %.2f/s ====\n", options_.shots,
              options_.fps);
  std::printf("elapsed            %.1f s (%.2f shots/s)\n", elapsed, shots_ / elapsed);
  std::printf("shots              %ld (button %ld, fire %ld, shoot %ld)\n", shots_,
              releases_[Release::kButton], releases_[Release::kFire], releases_[Release::kShoot]);
  std::printf("camera             %s\n", camera_description(options_).c_str());
  std::printf("camera state       %s\n", query.c_str());
  std::printf("objects stored     %ld files since connect\n", stored);
  std::printf("files              %zu saved by %ld imports and %ld shoots\n", saved_.size(),
              imports_, releases_[Release::kShoot]);
  std::printf("shoots in doubt    %ld (their files left for import)\n", shoots_left_for_import_);
  std::printf("duplicates         %ld\n", duplicates);
  std::printf("missing            %ld\n", missing);
  for (const auto& m : missing_names) std::printf("  missing %s\n", m.c_str());
  std::printf("corrupt            %ld\n", corrupt_);
  for (std::size_t i = 0; i < corrupt_notes_.size() && i < 20; ++i)
    std::printf("  corrupt %s\n", corrupt_notes_[i].c_str());
  std::printf("stray files        %ld\n", strays);
  for (const auto& s : stray_names) std::printf("  stray %s\n", s.c_str());
  if (old_landed) std::printf("older than connect %ld landed\n", old_landed);
  std::printf("events injected   ");
  for (const auto& [kind, count] : events_sent_) std::printf(" %s: %ld;", kind.c_str(), count);
  std::printf("\nunknown handles    %ld answered as \"vanished before the download\"",
              unknown_reported_);
  std::printf("\nunplugs            %d (connect tries while away: %d)\n", unplugs_,
              reconnect_tries_);
  std::printf("I/O errors met     %d%s\n", io_errors_seen_,
              io_error_armed_ ? " (the staged one met no download)" : "");
  std::printf("unexpected         %zu\n", unexpected_.size());
  for (std::size_t i = 0; i < unexpected_.size() && i < 20; ++i)
    std::printf("  %s\n", unexpected_[i].c_str());
  for (const auto& [cmd, ms] : reply_ms_)
    std::printf("reply times        %s: %s\n", cmd.c_str(), spread_text(ms).c_str());
  std::printf("service RSS (kB)   first %ld, max %ld, last %ld%s\n", rss_first, rss_max, rss_last,
              rss_grew ? "  GREW" : "");
  std::printf("  samples:");
  for (const auto& [label, kb] : rss_) std::printf(" %s=%ld", label.c_str(), kb);
  std::printf("\n  host RSS (kB):");
  for (const auto& [label, kb] : host_rss_) std::printf(" %s=%ld", label.c_str(), kb);
  std::printf("\n");

  const bool scenario_done = !io_error_armed_ && unplugs_ == 2 && io_errors_seen_ == 1;
  if (!scenario_done) std::printf("the run did not stage all its faults\n");
  const bool ok = duplicates == 0 && missing == 0 && corrupt_ == 0 && strays == 0 &&
                  unexpected_.empty() && !rss_grew && scenario_done && old_landed == 0;
  std::printf("result             %s\n", ok ? "PASS" : "FAIL");
  std::fflush(stdout);
  return ok ? 0 : 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: tavro_e2e_long_session [--shots N] [--fps F] [--dir DIR] [--keep]\n"
               "                              [--real-body] [--camera ITEMS]\n");
  return 2;
}

}  // namespace
}  // namespace tavro::e2e

int main(int argc, char** argv) {
  using namespace tavro::e2e;
  Options options;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      const bool has_value = i + 1 < argc;
      if (a == "--shots" && has_value) {
        options.shots = std::stol(argv[++i]);
      } else if (a == "--fps" && has_value) {
        options.fps = std::stod(argv[++i]);
      } else if (a == "--dir" && has_value) {
        options.dir = argv[++i];
      } else if (a == "--keep") {
        options.keep = true;
      } else if (a == "--real-body") {
        options.real_body = true;
      } else if (a == "--camera" && has_value) {
        if (!options.camera_extra.empty()) options.camera_extra += ',';
        options.camera_extra += argv[++i];
      } else {
        return usage();
      }
    }
  } catch (const std::exception&) {
    return usage();
  }
  // Fewer shots leave no room for the faults the run stages.
  if (options.shots < 10 || !(options.fps > 0)) return usage();

  try {
    fs::create_directories(options.dir);
    std::string pattern = (fs::path(options.dir) / "long_session-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      return 1;
    }
    const fs::path dir = fs::canonical(pattern);
    int status = 0;
    {
      Session session(options, dir);
      status = session.run();
    }
    if (status == 0 && !options.keep) fs::remove_all(dir);
    return status;
  } catch (const std::exception& e) {
    std::printf("long session: %s\n", e.what());
    return 1;
  }
}
