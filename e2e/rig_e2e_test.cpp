// A rig of four bodies through the shipped service over the real libusb: four
// simulated RAW+JPEG cameras with their own serials, one tavro_helper process
// per camera, releases armed for one instant on all four at once ("fire" with
// "at") mixed with presses of the cameras' own buttons, and every file
// imported into one folder under each body's own name template. Nothing may
// collide, a shot's RAW and JPEG keep one stem, and every file holds its
// camera's bytes.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host_process.hpp"
#include "line_pipe.hpp"
#include "object_pattern.hpp"
#include "replies.hpp"

namespace tavro::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kReply = 30s;  // only stops a hung run

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

double epoch_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string local_date_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &local);
  return buf;
}

// The number after `"key": ` read as a double (number_member reads whole
// numbers), -1 when there is none.
double double_member(const std::string& line, const std::string& key) {
  std::string needle = "\"";
  needle.append(key).append("\": ");
  const std::size_t at = line.find(needle);
  if (at == std::string::npos) return -1;
  return std::strtod(line.c_str() + at + needle.size(), nullptr);
}

// Lines to and from one service over a pair of FIFOs, each reply within kReply.
using ServicePipe = bench::LinePipe;

struct Body {
  std::string usb_serial;
  std::string serial;  // the camera's own, in DeviceInfo
  std::uint64_t raw_bytes;
  std::uint64_t jpeg_bytes;
  std::string name;  // the file-name template its service is given
};

// Sizes differ between bodies, so that a file saved under another body's
// name cannot pass for its bytes (the cameras number their objects alike).
const std::vector<Body> kBodies = {
    {"RIG-A", "BODY-A", 30001, 8002, "{serial}_{name}.{ext}"},
    {"RIG-B", "BODY-B", 31003, 8104, "{serial}_{name}.{ext}"},
    {"RIG-C", "BODY-C", 32005, 8206, "{serial}_{name}.{ext}"},
    {"RIG-D", "BODY-D", 33007, 8308, "{date}-{n:4}-{serial}.{ext}"},
};

// A file an import reply says was saved.
struct Saved {
  std::string path;
  std::string filename;
  std::string camera_filename;
  std::uint64_t bytes = 0;
};

std::vector<Saved> saved_files(const std::string& reply) {
  static const std::regex entry(
      R"re(\{"path": "([^"]+)", "filename": "([^"]+)", "bytes": ([0-9]+), "format": "[a-z]+"(, "camera_filename": "([^"]+)")?\})re");
  std::vector<Saved> out;
  for (std::sregex_iterator it(reply.begin(), reply.end(), entry), end; it != end; ++it) {
    Saved s;
    s.path = (*it)[1].str();
    s.filename = (*it)[2].str();
    s.bytes = std::stoull((*it)[3].str());
    s.camera_filename = (*it)[5].matched ? (*it)[5].str() : s.filename;
    out.push_back(std::move(s));
  }
  return out;
}

std::string stem_of(const std::string& name) {
  return name.substr(0, name.rfind('.'));
}

class RigE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavro_rig_e2e_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ / "shots";
    fs::create_directory(dir_);
  }
  void TearDown() override {
    for (auto& s : services_) {
      try {
        s->write_line(R"({"cmd": "quit"})");
      } catch (const std::exception&) {
        // Gone already; the host ends what is left.
      }
    }
    services_.clear();
    if (host_) host_->wait(kReply);
    host_.reset();
    fs::remove_all(root_);
  }

  // The host with the four cameras and a shell under it that starts one
  // service per camera, each on its own pair of FIFOs.
  void start() {
    std::vector<std::string> cameras;
    for (std::size_t i = 0; i < kBodies.size(); ++i) {
      const Body& b = kBodies[i];
      cameras.push_back("address=" + std::to_string(5 + i) + ",serial=" + b.usb_serial +
                        ",device_serial=" + b.serial +
                        ",capture=raw+jpeg,capture_sizes=" + std::to_string(b.raw_bytes) + ":" +
                        std::to_string(b.jpeg_bytes) + ",event_delay_ms=40");
      for (const char* side : {"in", "out"}) {
        const fs::path p = root_ / (side + std::to_string(i));
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
      }
    }
    const std::string script = "i=0; while [ $i -lt " + std::to_string(kBodies.size()) +
                               " ]; do \"$0\" <\"$1/in$i\" >\"$1/out$i\" & i=$((i+1)); done; wait";
    host_ = std::make_unique<HostProcess>(
        cameras,
        std::vector<std::string>{"/bin/sh", "-c", script, TAVRO_HELPER_BIN, root_.string()});
    for (std::size_t i = 0; i < kBodies.size(); ++i) {
      const fs::path in = root_ / ("in" + std::to_string(i));
      const fs::path out = root_ / ("out" + std::to_string(i));
      auto lines = ServicePipe::open_fifos(in, out, Clock::now() + kReply, kReply);
      ASSERT_TRUE(lines) << "service " << i << " did not start: " << host_->error_output();
      services_.push_back(std::make_unique<ServicePipe>(std::move(*lines)));
    }
  }

  ServicePipe& service(std::size_t i) { return *services_[i]; }

  // Each camera's count of release commands and the time of the latest: when
  // the camera received it (`query` "received") or when the write carrying it
  // was submitted to the host ("submitted").
  std::vector<CommandTimes> releases(const std::string& query) {
    const std::string reply = host_->control(query + " 0x9404");
    auto times = command_times(reply);
    EXPECT_TRUE(times && times->size() == kBodies.size()) << reply;
    if (!times) times.emplace();
    times->resize(kBodies.size());
    return std::move(*times);
  }

  // The image files of camera i, by name: handle and size.
  std::map<std::string, std::pair<std::uint32_t, std::uint64_t>> images_of(std::size_t i) {
    const std::string listing = host_->control("objects " + std::to_string(i));
    static const std::regex entry(" ([0-9]+):([^: ]+\\.(RW2|JPG)):([0-9]+)");
    std::map<std::string, std::pair<std::uint32_t, std::uint64_t>> out;
    for (std::sregex_iterator it(listing.begin(), listing.end(), entry), end; it != end; ++it) {
      out[(*it)[2].str()] = {static_cast<std::uint32_t>(std::stoul((*it)[1].str())),
                             std::stoull((*it)[4].str())};
    }
    return out;
  }

  fs::path root_;
  fs::path dir_;
  std::unique_ptr<HostProcess> host_;
  std::vector<std::unique_ptr<ServicePipe>> services_;
};

TEST_F(RigE2e, FourBodiesArmedForOneInstantImportIntoOneFolderUnderTheirOwnNames) {
  start();
  ASSERT_EQ(services_.size(), kBodies.size());
  const std::string date_before = local_date_now();
  for (std::size_t i = 0; i < kBodies.size(); ++i) {
    const std::string reply = service(i).request(R"({"id": 1, "cmd": "connect", "usb_serial": ")" +
                                                 kBodies[i].usb_serial + "\"}");
    ASSERT_THAT(reply, ::testing::HasSubstr(R"("serial": ")" + kBodies[i].serial + "\""));
    // The service learns what the card held at connect with its first
    // import; made now, before the first shot, as a rig host does once.
    // (An import made first while a shot is on its way is the next test's.)
    EXPECT_EQ(service(i).request(R"({"id": 1, "cmd": "import", "dir": ")" + dir_.string() + "\"}"),
              R"({"id": 1, "ok": true, "files": [], "pending": 0})");
  }

  // Five releases armed for one instant on all four bodies; the cameras'
  // own buttons pressed on the way, some while the services wait to release.
  constexpr int kArmed = 5;
  const std::map<int, std::vector<std::size_t>> presses_in_round = {
      {0, {1}}, {1, {3}}, {2, {0, 2}}, {4, {3}}};
  std::vector<int> presses(kBodies.size(), 0);
  std::vector<double> spreads_ms;
  for (int round = 0; round < kArmed; ++round) {
    const double at = epoch_now() + 0.15;
    char line[96];
    std::snprintf(line, sizeof line, R"({"id": %d, "cmd": "fire", "at": %.6f})", 10 + round, at);
    for (std::size_t i = 0; i < kBodies.size(); ++i) service(i).write_line(line);
    if (const auto p = presses_in_round.find(round); p != presses_in_round.end()) {
      for (const std::size_t i : p->second) {
        EXPECT_EQ(host_->control("press " + std::to_string(i)), "ok");
        ++presses[i];
      }
    }
    for (std::size_t i = 0; i < kBodies.size(); ++i) {
      const std::string reply = service(i).read_line();
      EXPECT_THAT(reply, ::testing::HasSubstr(R"("ok": true)")) << reply;
      EXPECT_THAT(reply, ::testing::HasSubstr(R"("fired": true)")) << reply;
      // The release went out at the instant or after it, never before
      // ("at" went with microseconds, released_at comes as a double).
      EXPECT_GE(double_member(reply, "released_at"), at - 1e-6) << reply;
    }
    const auto received = releases("received");
    const auto submitted = releases("submitted");
    double first = 0, last = 0;
    for (std::size_t i = 0; i < received.size(); ++i) {
      EXPECT_EQ(received[i].count, round + 1) << "camera " << i;
      EXPECT_GE(received[i].seconds, at - 1e-6) << "camera " << i;
      // The submission reached the host after the instant, and before the
      // camera had the command: umockdev reads the URB and then its buffer
      // out of the service between the two, a round trip to it each.
      EXPECT_EQ(submitted[i].count, round + 1) << "camera " << i;
      EXPECT_GE(submitted[i].seconds, at - 1e-6) << "camera " << i;
      EXPECT_LT(submitted[i].seconds, received[i].seconds) << "camera " << i;
      first = i == 0 ? received[i].seconds : std::min(first, received[i].seconds);
      last = i == 0 ? received[i].seconds : std::max(last, received[i].seconds);
    }
    spreads_ms.push_back((last - first) * 1e3);
  }
  // Information only: how far apart the four cameras received their
  // releases. Never asserted; bench/release_spread.cpp measures it.
  std::string spreads;
  for (const double s : spreads_ms) spreads += " " + std::to_string(s);
  std::printf("release spread at the four cameras, ms:%s\n", spreads.c_str());
  RecordProperty("release_spread_ms", spreads);

  // A last press on one body after the armed releases.
  EXPECT_EQ(host_->control("press 2"), "ok");
  ++presses[2];

  // Every service imports into the one folder under its template until its
  // camera's every image is in.
  std::map<std::string, std::size_t> body_of_path;
  std::vector<std::vector<Saved>> saved(kBodies.size());
  for (std::size_t i = 0; i < kBodies.size(); ++i) {
    const std::size_t want = 2 * static_cast<std::size_t>(kArmed + presses[i]);
    ASSERT_EQ(images_of(i).size(), want) << "camera " << i;
    const std::string import = R"({"id": 2, "cmd": "import", "dir": ")" + dir_.string() +
                               R"(", "name": ")" + kBodies[i].name + "\"";
    const std::string request = import + R"(, "wait_s": 1})";
    const auto deadline = Clock::now() + kReply;
    while (saved[i].size() < want && Clock::now() < deadline) {
      const std::string reply = service(i).request(request);
      ASSERT_THAT(reply, ::testing::HasSubstr(R"("ok": true)")) << reply;
      EXPECT_THAT(reply, ::testing::Not(::testing::HasSubstr(R"("error")"))) << reply;
      for (Saved& s : saved_files(reply)) {
        EXPECT_TRUE(body_of_path.emplace(s.path, i).second) << "saved twice: " << s.path;
        saved[i].push_back(std::move(s));
      }
    }
    EXPECT_EQ(saved[i].size(), want) << "camera " << i;
    // Nothing left: no file, none pending.
    const std::string rest = service(i).request(import + "}");
    EXPECT_THAT(rest, ::testing::EndsWith(R"("files": [], "pending": 0})")) << rest;
  }
  const std::string date_after = local_date_now();

  // The folder holds exactly the files the replies name.
  std::set<std::string> on_disk;
  for (const auto& e : fs::directory_iterator(dir_)) on_disk.insert(e.path().string());
  std::set<std::string> reported;
  for (const auto& [path, body] : body_of_path) reported.insert(path);
  EXPECT_EQ(on_disk, reported);

  const std::regex dated(R"(([0-9]{8})-([0-9]{4})-BODY-D\.(RW2|JPG))");
  for (std::size_t i = 0; i < kBodies.size(); ++i) {
    SCOPED_TRACE("camera " + std::to_string(i));
    const auto images = images_of(i);
    std::set<std::string> camera_names;
    std::map<std::string, std::string> saved_stem_of_shot;  // camera stem -> saved stem
    std::set<std::string> shot_numbers;
    for (const Saved& s : saved[i]) {
      EXPECT_EQ(fs::path(s.path).parent_path(), dir_);
      EXPECT_EQ(fs::path(s.path).filename().string(), s.filename);
      EXPECT_TRUE(camera_names.insert(s.camera_filename).second) << s.camera_filename;
      // Named by the body's own template, with no suffix.
      if (kBodies[i].name == "{serial}_{name}.{ext}") {
        EXPECT_EQ(s.filename, kBodies[i].serial + "_" + s.camera_filename);
      } else {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(s.filename, m, dated)) << s.filename;
        EXPECT_TRUE(m[1].str() == date_before || m[1].str() == date_after) << s.filename;
        EXPECT_EQ(m[3].str(), s.camera_filename.substr(s.camera_filename.rfind('.') + 1));
        shot_numbers.insert(m[2].str());
      }
      // A shot's RAW and JPEG keep one stem, and no two shots share one.
      const auto [it, fresh] =
          saved_stem_of_shot.emplace(stem_of(s.camera_filename), stem_of(s.filename));
      if (!fresh) {
        EXPECT_EQ(it->second, stem_of(s.filename)) << s.camera_filename;
      }
      // Byte for byte the camera's object.
      const auto object = images.find(s.camera_filename);
      ASSERT_NE(object, images.end()) << s.camera_filename;
      EXPECT_EQ(s.bytes, object->second.second);
      EXPECT_TRUE(read_file(s.path) ==
                  sim::object_pattern(object->second.first, 0, object->second.second))
          << s.path;
    }
    std::set<std::string> saved_stems;
    for (const auto& [shot, stem] : saved_stem_of_shot) {
      EXPECT_TRUE(saved_stems.insert(stem).second) << "two shots named " << stem;
    }
    EXPECT_EQ(camera_names.size(), images.size());
    for (const auto& [name, object] : images) {
      EXPECT_TRUE(camera_names.count(name)) << name << " was not imported";
    }
    if (!shot_numbers.empty()) {
      // Numbered 1, 2, ... in the order saved, a number per shot.
      std::set<std::string> want;
      for (std::size_t n = 1; n <= saved_stem_of_shot.size(); ++n) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%04zu", n);
        want.insert(buf);
      }
      EXPECT_EQ(shot_numbers, want);
    }
  }
}

// A rig host imports as soon as its releases are answered, while the
// cameras still write the shots and their events are on their way. When that
// import is the service's first after connect (the one that learns what the
// card held before), the shot on its way must not pass for one of those: an
// earlier shot is announced first, the second is released, and the import
// follows at once. Every file of both shots must land.
//
// Without an earlier shot, the release still owed a shot tells the same.
TEST(RigImportE2e, TheFirstImportTakesNoShotOnItsWayForOneFromBeforeConnect) {
  struct Case {
    const char* name;
    const char* first;   // "fire", "press" or nothing
    const char* second;  // "fire", "fire at" or "press"
  } cases[] = {
      {"two fires", "fire", "fire"},
      {"a press, then a release armed for an instant", "press", "fire at"},
      {"two presses", "press", "press"},
      {"one fire", nullptr, "fire"},
      {"one release armed for an instant", nullptr, "fire at"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char tmpl[] = "/tmp/tavro_rig_import_e2e_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    struct Removed {
      fs::path path;
      ~Removed() {
        std::error_code ec;
        fs::remove_all(path, ec);
      }
    } const removed{dir};
    // The events follow a shot by 300 ms: the import below starts well
    // before the second shot's arrive.
    HostProcess host({"address=5,capture=raw+jpeg,capture_sizes=30001:8002,event_delay_ms=300"},
                     {TAVRO_HELPER_BIN});
    const auto ask = [&](const std::string& line) {
      return host.request(line, kReply).value_or("<no reply>");
    };
    const auto release = [&](const std::string& how) {
      if (how == "press") {
        EXPECT_EQ(host.control("press 0"), "ok");
        return;
      }
      std::string line = R"({"cmd": "fire")";
      if (how == "fire at") {
        char at[48];
        std::snprintf(at, sizeof at, R"(, "at": %.6f)", epoch_now() + 0.05);
        line += at;
      }
      EXPECT_THAT(ask(line + "}"), ::testing::HasSubstr(R"("ok": true)"));
    };
    ASSERT_THAT(ask(R"({"cmd": "connect"})"), ::testing::HasSubstr(R"("ok": true)"));
    std::vector<std::string> expected;
    if (c.first != nullptr) {
      release(c.first);
      // The first shot announced: both its events delivered.
      const auto deadline = Clock::now() + kReply;
      while (host.control("query 0").find(" pending_events=0 events_delivered=2 ") ==
                 std::string::npos &&
             Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
      }
      expected = {"P1000001.JPG", "P1000001.RW2"};
    }
    release(c.second);
    const std::string stem = c.first != nullptr ? "P1000002" : "P1000001";
    expected.push_back(stem + ".JPG");
    expected.push_back(stem + ".RW2");
    std::set<std::string> names;
    const std::string import =
        R"({"cmd": "import", "dir": ")" + dir.string() + R"(", "wait_s": 1})";
    // A few imports: a shot announced stays pending until one saves it.
    for (int i = 0; i < 4 && names.size() < expected.size(); ++i) {
      const std::string reply = ask(import);
      EXPECT_THAT(reply, ::testing::HasSubstr(R"("ok": true)"));
      for (const Saved& f : saved_files(reply)) names.insert(f.filename);
    }
    EXPECT_THAT(names, ::testing::ElementsAreArray(expected));
    ask(R"({"cmd": "quit"})");
    host.wait(kReply);
  }
}

}  // namespace
}  // namespace tavro::e2e
