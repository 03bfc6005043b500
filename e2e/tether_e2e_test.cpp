// Tethering through the shipped service over the real libusb: a shot's files
// land in a folder, found through the camera's object-stored events or, for
// a camera whose events carry no handle, through its newest folder; single
// downloads. Files are compared byte for byte with the camera's objects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "host_process.hpp"
#include "object_pattern.hpp"
#include "replies.hpp"

namespace tavro::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr milliseconds kReply = 30s;  // only stops a hung run

std::string untimed(const std::string& line) {
  static const std::regex times(R"re("(latency_ms|ms_to_files|ms|confirm_age_s)": [-0-9.e+]+)re");
  return std::regex_replace(line, times, "\"$1\": T");
}

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class TetherE2e : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavro_tether_e2e_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (host_) {
      host_->request(R"({"cmd": "quit"})", kReply);
      host_->wait(kReply);
    }
    fs::remove_all(dir_);
  }

  void start(const std::string& camera) {
    host_ = std::make_unique<HostProcess>(std::vector<std::string>{camera},
                                          std::vector<std::string>{TAVRO_HELPER_BIN});
  }
  std::string ask(const std::string& line) {
    auto reply = host_->request(line, kReply);
    EXPECT_TRUE(reply.has_value()) << line << "; stderr: " << host_->error_output();
    return reply.value_or("<no reply>");
  }

  // The handle of the camera's object of that name, from the host.
  long long handle_of(const std::string& name) {
    const std::string objects = host_->control("objects 0");
    const std::regex entry(" ([0-9]+):" + name + ":");
    std::smatch m;
    if (!std::regex_search(objects, m, entry)) {
      ADD_FAILURE() << name << " not in " << objects;
      return -1;
    }
    return std::stoll(m[1].str());
  }

  void expect_camera_bytes(const std::string& name, std::uint64_t size) {
    const long long handle = handle_of(name);
    ASSERT_GE(handle, 0);
    const auto want = sim::object_pattern(static_cast<std::uint32_t>(handle), 0, size);
    EXPECT_TRUE(read_file(dir_ / name) == want) << name;
  }

  fs::path dir_;
  std::unique_ptr<HostProcess> host_;
};

TEST_P(TetherE2e, ShootSavesTheShotsFiles) {
  start(std::string("address=5,capture=raw+jpeg,capture_sizes=300001:80002,event_delay_ms=50") +
        GetParam());
  ask(R"({"cmd": "connect"})");
  const std::string reply = ask(R"({"id": 1, "cmd": "shoot", "dir": ")" + dir_.string() + "\"}");
  EXPECT_EQ(untimed(reply),
            R"({"id": 1, "ok": true, "latency_ms": T, "set_ok": true, "fired": true, )"
            R"("confirmed": 2, "confirm_age_s": T, "files": [{"path": ")" +
                (dir_ / "P1000001.RW2").string() +
                R"(", "filename": "P1000001.RW2", "bytes": 300001, "format": "raw"}, {"path": ")" +
                (dir_ / "P1000001.JPG").string() +
                R"(", "filename": "P1000001.JPG", "bytes": 80002, "format": "jpeg"}], )"
                R"("ms_to_files": T})");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("P1000001.JPG", "P1000001.RW2"));
  expect_camera_bytes("P1000001.RW2", 300001);
  expect_camera_bytes("P1000001.JPG", 80002);
}

// A camera at an even address has its endpoints where a DC-S1H has them
// (bulk-in 0x82, interrupt 0x83); another body places them as it says.
INSTANTIATE_TEST_SUITE_P(Events, TetherE2e,
                         ::testing::Values("", ",bare_stored_event", ",address=6",
                                           ",endpoints=0x03:0x84:0x85"),
                         [](const auto& test_info) {
                           const std::string param = test_info.param;
                           if (param.empty()) return std::string("WithHandle");
                           if (param == ",bare_stored_event") return std::string("WithoutHandle");
                           return std::string(param == ",address=6" ? "EndpointsOfADcS1H"
                                                                    : "EndpointsPlaced");
                         });

class TetherDownloadE2e : public TetherE2e {};

TEST_F(TetherDownloadE2e, DownloadLatestAndAMissingFolder) {
  start("address=5,image=123457");
  ask(R"({"cmd": "connect"})");
  const fs::path out = dir_ / "latest.jpg";
  EXPECT_EQ(untimed(ask(R"({"id": 2, "cmd": "download", "latest": "any", "out": ")" + out.string() +
                        "\"}")),
            R"({"id": 2, "ok": true, "path": ")" + out.string() +
                R"(", "filename": "P1000001.JPG", "bytes": 123457, "format": "jpeg", "ms": T})");
  const long long handle = handle_of("P1000001.JPG");
  EXPECT_TRUE(read_file(out) == sim::object_pattern(static_cast<std::uint32_t>(handle), 0, 123457));
  const fs::path missing = dir_ / "missing" / "x.jpg";
  EXPECT_EQ(
      ask(R"({"id": 3, "cmd": "download", "latest": "any", "out": ")" + missing.string() + "\"}"),
      R"({"id": 3, "ok": false, "error": ")" + missing.string() + ": No such file or directory\"}");
  EXPECT_THAT(ask(R"({"id": 4, "cmd": "hello"})"), HasSubstr(R"("commands": ["list", )"));
}

// The "filename" members of a reply, in order.
std::vector<std::string> filenames(const std::string& reply) {
  static const std::regex name(R"re("filename": "([^"]*)")re");
  std::vector<std::string> out;
  for (std::sregex_iterator it(reply.begin(), reply.end(), name), end; it != end; ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// The camera's name for its n-th image.
std::string fmt_name(std::size_t n, const char* ext = "JPG") {
  char buf[32];
  std::snprintf(buf, sizeof buf, "P100%04zu.%s", n, ext);
  return buf;
}

class ImportE2e : public TetherE2e {
 protected:
  std::string in_dir(const char* cmd, const std::string& extra = "") {
    return ask(std::string(R"({"id": 1, "cmd": ")") + cmd + R"(", "dir": ")" + dir_.string() +
               "\"" + (extra.empty() ? "" : ", " + extra) + "}");
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Asks "status" until the service has counted `n` stored objects, so that
  // an import then waits on nothing.
  void wait_confirmed(int n) {
    const std::string want = "\"confirmed\": " + std::to_string(n);
    const auto until = std::chrono::steady_clock::now() + kReply;
    std::string status;
    while (status.find(want) == std::string::npos && std::chrono::steady_clock::now() < until) {
      if (!status.empty()) std::this_thread::sleep_for(10ms);
      status = ask(R"({"cmd": "status"})");
    }
    EXPECT_THAT(status, HasSubstr(want));
  }
};

TEST_F(ImportE2e, FireThenShootEachGetItsOwnAndTheButtonShotIsImported) {
  // The fire's objects are announced only after the shoot's release.
  start("address=5,capture=raw+jpeg,capture_sizes=300001:80002,event_delay_ms=400");
  ask(R"({"cmd": "connect"})");
  ask(R"({"cmd": "fire"})");
  const std::string shot = in_dir("shoot", R"("format": "raw")");
  EXPECT_THAT(filenames(shot), ElementsAre("P1000002.RW2")) << shot;
  EXPECT_THAT(shot, Not(HasSubstr("\"error\"")));
  // The fire's shot is pending; a shot of the camera's own button follows.
  wait_confirmed(4);
  const std::string fired = in_dir("import");
  EXPECT_THAT(filenames(fired), ElementsAre("P1000001.RW2", "P1000001.JPG")) << fired;
  EXPECT_EQ(host_->control("press 0"), "ok");
  wait_confirmed(6);
  const std::string pressed = in_dir("import");
  EXPECT_THAT(filenames(pressed), ElementsAre("P1000003.RW2", "P1000003.JPG")) << pressed;
  EXPECT_THAT(pressed, HasSubstr(R"("pending": 0})"));
  for (const char* name : {"P1000001.RW2", "P1000002.RW2", "P1000003.RW2"}) {
    expect_camera_bytes(name, 300001);
  }
  expect_camera_bytes("P1000003.JPG", 80002);
  // The open session's shots are listed, after one re-open of the session.
  const std::string files = ask(R"({"id": 2, "cmd": "files", "limit": 2})");
  EXPECT_THAT(filenames(files), ElementsAre("P1000003.JPG", "P1000003.RW2")) << files;
  EXPECT_THAT(ask(R"({"id": 3, "cmd": "status"})"), HasSubstr(R"("confirmed": 6)"));
}

// Cameras with the habits of real bodies: handles whose upper bits tell the
// kind of object, files described with 0 bytes while they are written, a
// release answered Device Busy. Every file lands once, whole, in the order
// stored with each shot's RAW and JPEG side by side.
TEST_F(ImportE2e, CamerasWithRealBodiesHabitsLandEveryFileOnceInTheOrderStored) {
  struct Case {
    const char* what;
    const char* camera;
    const char* fault;  // staged before the shoot
  };
  const Case cases[] = {
      {"structured handles", "flat_handles=off", nullptr},
      {"0 bytes while written", "write_tail_ms=300", nullptr},
      {"a busy release", "event_delay_ms=20", "refuse=0x9404:0x2019::2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (host_) {
      host_->request(R"({"cmd": "quit"})", kReply);
      host_->wait(kReply);
    }
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    start(std::string("address=5,capture=raw+jpeg,capture_sizes=300001:80002,") + c.camera);
    ask(R"({"cmd": "connect"})");
    EXPECT_THAT(in_dir("import"), HasSubstr(R"("files": [], "pending": 0})"));
    for (int i = 0; i < 2; ++i)
      EXPECT_THAT(ask(R"({"cmd": "fire"})"), HasSubstr(R"("fired": true)"));
    wait_confirmed(4);
    const std::string fired = in_dir("import");
    EXPECT_THAT(filenames(fired),
                ElementsAre("P1000001.RW2", "P1000001.JPG", "P1000002.RW2", "P1000002.JPG"))
        << fired;
    EXPECT_THAT(fired, HasSubstr(R"("pending": 0})"));
    if (c.fault) {
      EXPECT_EQ(host_->control(std::string("set 0 ") + c.fault), "ok");
    }
    const std::string shot = in_dir("shoot", R"("timeout_s": 10)");
    EXPECT_THAT(filenames(shot), ElementsAre("P1000003.RW2", "P1000003.JPG")) << shot;
    for (const char* name : {"P1000001.RW2", "P1000002.RW2", "P1000003.RW2"}) {
      expect_camera_bytes(name, 300001);
    }
    for (const char* name : {"P1000001.JPG", "P1000002.JPG", "P1000003.JPG"}) {
      expect_camera_bytes(name, 80002);
    }
    const std::string files = ask(R"({"id": 2, "cmd": "files", "limit": 3})");
    EXPECT_THAT(filenames(files), ElementsAre("P1000003.JPG", "P1000003.RW2", "P1000002.JPG"))
        << files;
  }
}

// An unplug however the platform reports it (Linux: no device; macOS: an
// I/O error, or a cancel), then the same body back at a new address: every
// request answers as after any unplug, and the recovery path (list, connect
// by usb_serial, import) brings the shot that was pending.
TEST_F(ImportE2e, AnUnplugAsEachPlatformReportsItIsRecoveredFrom) {
  const std::string gone =
      R"x({"id": 1, "ok": false, "error": "No such device (it may have been disconnected)"})x";
  for (const char* error : {"no_device", "io", "cancelled"}) {
    SCOPED_TRACE(error);
    if (host_) {
      host_->request(R"({"cmd": "quit"})", kReply);
      host_->wait(kReply);
    }
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    start(std::string("address=5,serial=BODY-U,capture=raw+jpeg,capture_sizes=300001:80002,"
                      "unplug_error=") +
          error);
    ask(R"({"cmd": "connect"})");
    EXPECT_THAT(in_dir("import"), HasSubstr(R"("files": [], "pending": 0})"));
    EXPECT_THAT(ask(R"({"cmd": "fire"})"), HasSubstr(R"("fired": true)"));
    wait_confirmed(2);
    EXPECT_EQ(host_->control("unplug 0"), "ok");
    EXPECT_EQ(ask(R"({"id": 1, "cmd": "status"})"), gone);
    EXPECT_EQ(in_dir("import"), gone);
    EXPECT_EQ(ask(R"({"id": 1, "cmd": "fire"})"), gone);
    EXPECT_EQ(host_->control("replug 0"), "ok 6");
    EXPECT_THAT(ask(R"({"id": 2, "cmd": "list"})"),
                HasSubstr(R"("address": 6, "usb_serial": "BODY-U")"));
    EXPECT_THAT(ask(R"({"id": 3, "cmd": "connect", "usb_serial": "BODY-U"})"),
                HasSubstr(R"("ok": true)"));
    const std::string pending = in_dir("import");
    EXPECT_THAT(filenames(pending), ElementsAre("P1000001.RW2", "P1000001.JPG")) << pending;
    expect_camera_bytes("P1000001.RW2", 300001);
  }
}

TEST_F(ImportE2e, AFileAlreadyThereIsKeptAndAnUnplugLeavesNoPartialFile) {
  start("address=5,capture=raw,capture_sizes=3000001:1,event_delay_ms=20");
  { std::ofstream(dir_ / "P1000001.RW2") << "14 bytes here."; }
  ask(R"({"cmd": "connect"})");
  const std::string shot = in_dir("shoot");
  EXPECT_THAT(shot, HasSubstr(R"("filename": "P1000001-1.RW2", "bytes": 3000001, "format": "raw", )"
                              R"("camera_filename": "P1000001.RW2"})"));
  EXPECT_EQ(fs::file_size(dir_ / "P1000001.RW2"), 14u);
  ask(R"({"cmd": "fire"})");
  ask(R"({"id": 5, "cmd": "import", "dir": ")" + dir_.string() + R"(", "wait_s": 5, "limit": 0})");
  EXPECT_EQ(host_->control("unplug 0"), "ok");
  const std::string imported = in_dir("import");
  // The camera is gone: the import fails as every other request does.
  EXPECT_EQ(
      imported,
      R"x({"id": 1, "ok": false, "error": "No such device (it may have been disconnected)"})x");
  EXPECT_THAT(entries(), ElementsAre("P1000001-1.RW2", "P1000001.RW2"));
  // Still answering, once each.
  EXPECT_THAT(ask(R"({"id": 9, "cmd": "hello"})"), HasSubstr(R"("import", "quit"])"));
}

// "delete_after": the shot's files land whole and leave the card; a later
// import brings only the next shot, and "files" lists only what is left.
TEST_F(ImportE2e, DeleteAfterEmptiesTheCardOnceTheFilesLanded) {
  start("address=5,capture=raw+jpeg,capture_sizes=300001:80002,event_delay_ms=20");
  ask(R"({"cmd": "connect"})");
  ask(R"({"cmd": "fire"})");
  wait_confirmed(2);
  const long long raw = handle_of("P1000001.RW2");
  const long long jpeg = handle_of("P1000001.JPG");
  const std::string imported = in_dir("import", R"("delete_after": true)");
  EXPECT_THAT(imported, HasSubstr(R"("filename": "P1000001.RW2", "bytes": 300001, )"
                                  R"("format": "raw", "deleted": true})"));
  EXPECT_THAT(imported, HasSubstr(R"("filename": "P1000001.JPG", "bytes": 80002, )"
                                  R"("format": "jpeg", "deleted": true})"));
  EXPECT_THAT(host_->control("objects 0"), Not(HasSubstr("P1000001")));
  EXPECT_TRUE(read_file(dir_ / "P1000001.RW2") ==
              sim::object_pattern(static_cast<std::uint32_t>(raw), 0, 300001));
  EXPECT_TRUE(read_file(dir_ / "P1000001.JPG") ==
              sim::object_pattern(static_cast<std::uint32_t>(jpeg), 0, 80002));
  ask(R"({"cmd": "fire"})");
  wait_confirmed(4);
  EXPECT_THAT(filenames(in_dir("import")), ElementsAre("P1000002.RW2", "P1000002.JPG"));
  EXPECT_THAT(filenames(ask(R"({"id": 2, "cmd": "files"})")),
              ElementsAre("P1000002.JPG", "P1000002.RW2"));
}

// ---- bulk-in as hardware delivers it, through the real libusb ----

// Containers (header included) around a packet, around the driver's 64 KiB
// read, and a multiple of the packet size past it; each object is one of
// them less its header.
constexpr std::uint64_t kContainerSizes[] = {511, 512, 513, 65535, 65536, 65537, 512 * 300};

class PacketsE2e : public ImportE2e {};

TEST_P(PacketsE2e, ObjectsOfEveryBoundarySizeAreListedAndDownloadedWhole) {
  std::string camera = std::string("address=5") + GetParam();
  for (const std::uint64_t total : kContainerSizes)
    camera += ",image=" + std::to_string(total - 12);
  start(camera);
  EXPECT_THAT(ask(R"({"cmd": "connect"})"), HasSubstr(R"("model": "DC-S5M2")"));
  const std::string listed = ask(R"({"id": 1, "cmd": "files"})");
  EXPECT_EQ(filenames(listed).size(), std::size(kContainerSizes)) << listed;
  for (std::size_t i = 0; i < std::size(kContainerSizes); ++i) {
    const std::uint64_t size = kContainerSizes[i] - 12;
    const std::string name = fmt_name(i + 1);
    SCOPED_TRACE(name + ", " + std::to_string(size) + " bytes");
    EXPECT_THAT(listed, HasSubstr(R"("filename": ")" + name + R"(", "bytes": )" +
                                  std::to_string(size) + ","));
    const long long handle = handle_of(name);
    const fs::path out = dir_ / name;
    const std::string reply = ask(R"({"id": 2, "cmd": "download", "handle": )" +
                                  std::to_string(handle) + R"(, "out": ")" + out.string() + "\"}");
    EXPECT_THAT(reply, HasSubstr(R"("bytes": )" + std::to_string(size) + ","));
    expect_camera_bytes(name, size);
    EXPECT_THAT(ask(R"({"id": 3, "cmd": "status"})"),
                HasSubstr(R"("settings": {"iso": 400, "aperture": 8.0, "shutter_speed": 250})"));
  }
}

TEST_P(PacketsE2e, AFolderWhoseListingFillsExactly64KiBIsListed) {
  // 16,380 handles and their count: a data container of exactly 65,536 bytes.
  start(std::string("address=5,images=16380:10") + GetParam());
  ask(R"({"cmd": "connect"})");
  const std::string listed = ask(R"({"id": 1, "cmd": "files", "limit": 2})");
  EXPECT_THAT(filenames(listed), ElementsAre("P1006380.JPG", "P1006379.JPG")) << listed;
  EXPECT_THAT(ask(R"({"id": 2, "cmd": "status"})"), HasSubstr(R"("battery": 80)"));
}

INSTANTIATE_TEST_SUITE_P(Speeds, PacketsE2e, ::testing::Values("", ",packet_size=64"),
                         [](const auto& test_info) {
                           return std::string(*test_info.param ? "FullSpeed" : "HighSpeed");
                         });

// An I/O error reaches the service through libusb as a transfer's error
// status, at each phase of a download: the import it happened in fails,
// nothing corrupt is saved, the next request is in step and a later import
// brings the file whole.
TEST_F(ImportE2e, AnIoErrorAtEachPhaseFailsOnlyItsImport) {
  constexpr std::uint64_t kRaw = 300001;
  const std::uint64_t container = kRaw + 12;
  const std::vector<std::pair<const char*, std::string>> phases = {
      {"object information", "fail_answer=4104:0"},
      {"command", "fail_command=4105"},
      {"first data packet", "fail_answer=4105:0"},
      {"middle of the data", "fail_answer=4105:" + std::to_string(container / 2)},
      {"last packet", "fail_answer=4105:" + std::to_string(container - 1)},
      {"response", "fail_answer=4105:" + std::to_string(container)},
  };
  start("address=5,capture=raw,capture_sizes=300001:1");
  ask(R"({"cmd": "connect"})");
  // The first request that needs the card learns what it held at connect.
  EXPECT_THAT(in_dir("import"), HasSubstr(R"("files": [], "pending": 0})"));
  int shot = 0;
  for (const auto& [name, fault] : phases) {
    SCOPED_TRACE(name);
    ++shot;
    EXPECT_THAT(ask(R"({"cmd": "fire"})"), HasSubstr(R"("fired": true)"));
    wait_confirmed(shot);  // the shot's event is in before the fault is staged
    EXPECT_EQ(host_->control("set 0 " + fault), "ok");
    const std::string failed = in_dir("import");
    EXPECT_THAT(failed, HasSubstr(R"("files": [], "pending": 1, "error": )")) << failed;
    EXPECT_THAT(failed, HasSubstr("Input/Output Error")) << failed;
    EXPECT_THAT(ask(R"({"id": 2, "cmd": "status"})"),
                HasSubstr(R"("settings": {"iso": 400, "aperture": 8.0, "shutter_speed": 250}, )"
                          R"("battery": 80)"));
    const std::string later = in_dir("import");
    const std::string file = fmt_name(shot, "RW2");
    EXPECT_THAT(filenames(later), ElementsAre(file)) << later;
    EXPECT_THAT(later, HasSubstr(R"("pending": 0)"));
    expect_camera_bytes(file, kRaw);
  }
  // Nothing but whole files in the folder: no temporaries left behind.
  EXPECT_EQ(entries().size(), phases.size());
}

// A photographer's pace: the button every second. Each import replies with
// the shot that came (its wait is not drawn out by the next frames), and
// over the imports every shot lands once.
TEST_F(ImportE2e, AtAShotASecondEachImportRepliesWithItsShotAndNoneTwice) {
  start("address=5,capture=raw+jpeg,capture_sizes=200001:50002,button_every_ms=1000");
  ask(R"({"cmd": "connect"})");
  std::vector<std::string> landed;
  for (int i = 0; i < 4; ++i) {
    const std::string reply = in_dir("import", R"("wait_s": 5)");
    const auto names = filenames(reply);
    EXPECT_GE(names.size(), 2u) << reply;
    landed.insert(landed.end(), names.begin(), names.end());
  }
  std::vector<std::string> sorted = landed;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  EXPECT_EQ(entries(), sorted);
  for (const std::string& name : landed) {
    expect_camera_bytes(name, name.ends_with(".RW2") ? 200001 : 50002);
  }
}

// The camera's button pressed just before a shoot's release: its shot, not
// the shoot's, is announced first. Until the camera's store time is known
// the shoot cannot tell them apart, says so and leaves both for import;
// once known, it takes its own.
TEST_F(ImportE2e, AShootNeverTakesTheButtonsShotAnnouncedAfterItsRelease) {
  start("address=5,capture=raw+jpeg,capture_sizes=200001:50002,event_delay_ms=600");
  ask(R"({"cmd": "connect"})");
  EXPECT_THAT(in_dir("import"), HasSubstr(R"("files": [], "pending": 0})"));
  EXPECT_EQ(host_->control("press 0"), "ok");
  std::this_thread::sleep_for(300ms);
  const std::string slow = in_dir("shoot", R"("shutter_s": 0.5)");
  EXPECT_THAT(filenames(slow), ::testing::IsEmpty()) << slow;
  EXPECT_THAT(slow, HasSubstr("the files are left for import")) << slow;
  EXPECT_THAT(filenames(in_dir("import")),
              ElementsAre("P1000001.RW2", "P1000001.JPG", "P1000002.RW2", "P1000002.JPG"));
  EXPECT_THAT(in_dir("shoot"), HasSubstr("left for import"));  // a shot with nothing near it
  std::this_thread::sleep_for(1300ms);
  EXPECT_EQ(host_->control("press 0"), "ok");
  std::this_thread::sleep_for(400ms);
  const std::string own = in_dir("shoot");
  EXPECT_THAT(filenames(own), ElementsAre("P1000005.RW2", "P1000005.JPG")) << own;
  EXPECT_THAT(own, Not(HasSubstr("\"error\""))) << own;
  expect_camera_bytes("P1000005.RW2", 200001);
  EXPECT_THAT(filenames(in_dir("import")),
              ElementsAre("P1000003.RW2", "P1000003.JPG", "P1000004.RW2", "P1000004.JPG"));
}

}  // namespace
}  // namespace tavro::e2e
