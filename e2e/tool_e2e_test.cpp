// The driver tool as it ships, over the real libusb, against simulated
// cameras that the end-to-end host presents: tethering while the camera's
// own button is pressed (one shot at a time and in a burst), ended by Ctrl-C
// or by an unplugged cable; the camera chosen among two; and a bad --out
// that never takes a picture. Every file is compared byte for byte with the
// camera's object.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host_process.hpp"
#include "object_pattern.hpp"
#include "selftest_report.hpp"

namespace tavro::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr milliseconds kWait = 30s;  // only stops a hung run

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A camera's objects, by name: handle and size (the host's "objects").
struct Object {
  std::uint32_t handle = 0;
  std::uint64_t size = 0;
};

std::map<std::string, Object> objects_of(HostProcess& host, int camera) {
  const std::string listing = host.control("objects " + std::to_string(camera));
  std::map<std::string, Object> out;
  const std::regex entry(" ([0-9]+):([^: ]+):([0-9]+)");
  for (std::sregex_iterator it(listing.begin(), listing.end(), entry), end; it != end; ++it) {
    out[(*it)[2].str()] = {static_cast<std::uint32_t>(std::stoul((*it)[1].str())),
                           std::stoull((*it)[3].str())};
  }
  return out;
}

// A number of the host's "query" line ("releases", "sessions_opened").
long query(HostProcess& host, int camera, const std::string& key) {
  const std::string line = host.control("query " + std::to_string(camera));
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(" " + key + "=([0-9]+)"))) {
    ADD_FAILURE() << key << " not in " << line;
    return -1;
  }
  return std::stol(m[1].str());
}

// Waits until the program has written `text` on standard error.
bool said(HostProcess& host, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (host.error_output().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class TavroPtpE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavro_tool_e2e_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The file names `records` (tether --json lines) name, each checked to be
  // the camera's object of that name byte for byte and named once.
  std::set<std::string> check_records(const std::map<std::string, Object>& objects,
                                      const std::vector<std::string>& records) {
    std::set<std::string> names;
    const std::regex name_member(R"re("filename": "([^"]+)")re");
    for (const std::string& r : records) {
      std::smatch m;
      if (!std::regex_search(r, m, name_member)) {
        ADD_FAILURE() << "no filename in " << r;
        continue;
      }
      const std::string name = m[1].str();
      EXPECT_TRUE(names.insert(name).second) << "twice: " << name;
      EXPECT_THAT(r, Not(HasSubstr("camera_filename"))) << "nothing renamed";
      const auto it = objects.find(name);
      if (it == objects.end()) {
        ADD_FAILURE() << name << " is no object of the camera";
        continue;
      }
      EXPECT_TRUE(read_file(dir_ / name) ==
                  sim::object_pattern(it->second.handle, 0, it->second.size))
          << name;
    }
    return names;
  }

  std::set<std::string> on_disk() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }

  fs::path dir_;
};

// Fifty presses of the camera's button, each waited for, then a burst of
// ten presses back to back: every file lands once, whole, and nothing else
// is left in the folder; Ctrl-C then ends the tethering with status 0.
TEST_F(TavroPtpE2e, TetherSavesEveryButtonShotAndBurstOnce) {
  HostProcess host({"address=5,capture=raw+jpeg,capture_sizes=30001:8002"},
                   {TAVRO_PTP_BIN, "tether", dir_.string(), "--json"});
  ASSERT_TRUE(said(host, "Ctrl-C ends\n")) << host.error_output();
  std::vector<std::string> records;
  for (int shot = 0; shot < 50; ++shot) {
    ASSERT_EQ(host.control("press 0"), "ok");
    for (int file = 0; file < 2; ++file) {
      auto line = host.read_line(kWait);
      ASSERT_TRUE(line.has_value()) << "shot " << shot << ": " << host.error_output();
      records.push_back(*line);
    }
  }
  for (int shot = 0; shot < 10; ++shot) ASSERT_EQ(host.control("press 0"), "ok");
  for (int file = 0; file < 20; ++file) {
    auto line = host.read_line(kWait);
    ASSERT_TRUE(line.has_value()) << "burst file " << file << ": " << host.error_output();
    records.push_back(*line);
  }
  EXPECT_EQ(query(host, 0, "button_presses"), 60);
  const auto objects = objects_of(host, 0);
  ASSERT_EQ(host.control("signal INT"), "ok");
  EXPECT_EQ(host.wait(kWait), 0) << host.error_output();
  EXPECT_EQ(host.read_rest(kWait), "") << "no file after the last press";
  const std::set<std::string> names = check_records(objects, records);
  EXPECT_EQ(names.size(), 120u);
  EXPECT_EQ(on_disk(), names);
  EXPECT_THAT(host.error_output(), HasSubstr("Tethering ended: 120 files saved\n"));
}

// Ctrl-C while large files are on their way: the file being saved lands
// whole, the tethering ends with status 0, and the folder holds exactly the
// files reported, each the camera's bytes; no temporary is left.
TEST_F(TavroPtpE2e, TetherCtrlCEndsAfterTheCurrentFile) {
  HostProcess host({"address=5,capture=raw+jpeg,capture_sizes=12000001:3000002"},
                   {TAVRO_PTP_BIN, "tether", dir_.string(), "--json"});
  ASSERT_TRUE(said(host, "Ctrl-C ends\n")) << host.error_output();
  for (int shot = 0; shot < 10; ++shot) ASSERT_EQ(host.control("press 0"), "ok");
  const auto objects = objects_of(host, 0);
  std::vector<std::string> records;
  auto first = host.read_line(kWait);
  ASSERT_TRUE(first.has_value()) << host.error_output();
  records.push_back(*first);
  ASSERT_EQ(host.control("signal INT"), "ok");
  EXPECT_EQ(host.wait(kWait), 0) << host.error_output();
  for (std::optional<std::string> line; (line = host.read_line(kWait));) {
    records.push_back(*line);
  }
  const std::set<std::string> names = check_records(objects, records);
  EXPECT_EQ(on_disk(), names) << "only whole files, no temporary";
  // The shot being saved lands whole, its RAW and its JPEG; the files still
  // on the card are told.
  EXPECT_EQ(names.size() % 2, 0u) << "whole shots only";
  const std::regex ended(
      R"(Tethering ended: (\d+) files? saved(; (\d+) files? stays? on the camera's card)?\n)");
  std::smatch m;
  const std::string err = host.error_output();
  ASSERT_TRUE(std::regex_search(err, m, ended)) << err;
  EXPECT_EQ(std::stoul(m[1].str()), names.size());
  if (m[3].matched) {
    EXPECT_LE(names.size() + std::stoul(m[3].str()), 20u) << err;
  }
}

// With --no-wait the cable coming out ends the run: status 1 and why, the
// files saved before kept whole.
TEST_F(TavroPtpE2e, TetherEndsWhenTheCameraIsUnplugged) {
  HostProcess host({"address=5,capture=raw+jpeg,capture_sizes=30001:8002"},
                   {TAVRO_PTP_BIN, "tether", dir_.string(), "--json", "--no-wait"});
  ASSERT_TRUE(said(host, "Ctrl-C ends\n")) << host.error_output();
  ASSERT_EQ(host.control("press 0"), "ok");
  std::vector<std::string> records;
  for (int file = 0; file < 2; ++file) {
    auto line = host.read_line(kWait);
    ASSERT_TRUE(line.has_value()) << host.error_output();
    records.push_back(*line);
  }
  const std::set<std::string> names = check_records(objects_of(host, 0), records);
  ASSERT_EQ(host.control("unplug 0"), "ok");
  EXPECT_EQ(host.wait(kWait), 1) << host.error_output();
  EXPECT_THAT(host.error_output(),
              HasSubstr("tavro-ptp tether: Lost the camera: No such device (it may have been "
                        "disconnected); 2 files saved\n"));
  EXPECT_EQ(on_disk(), names);
}

// The cable comes out and goes back in: the tool waits for the same body by
// its USB serial, binds it at its new address and goes on. The shot whose
// files were still being written when the cable came out (stored, never
// announced), and the shots after, land once each, byte for byte.
TEST_F(TavroPtpE2e, TetherComesBackAfterAnUnplug) {
  // The late events are staged with a long event delay; the files
  // themselves are written at once (a described size from the start), as a
  // body writes them whatever becomes of their events.
  HostProcess host(
      {"address=5,serial=BODY-7,capture=raw+jpeg,capture_sizes=30001:8002,sized_while_writing"},
      {TAVRO_PTP_BIN, "tether", dir_.string(), "--json"});
  ASSERT_TRUE(said(host, "Ctrl-C ends\n")) << host.error_output();
  std::vector<std::string> records;
  const auto take = [&](int files) {
    for (int file = 0; file < files; ++file) {
      auto line = host.read_line(kWait);
      if (!line) return false;
      records.push_back(*line);
    }
    return true;
  };
  ASSERT_EQ(host.control("press 0"), "ok");
  ASSERT_TRUE(take(2)) << host.error_output();
  // A shot on the card whose object-stored events would come long after.
  ASSERT_EQ(host.control("set 0 event_delay_ms=60000"), "ok");
  ASSERT_EQ(host.control("press 0"), "ok");
  ASSERT_EQ(host.control("unplug 0"), "ok");
  ASSERT_TRUE(said(host,
                   "The camera was unplugged: waiting for BODY-7 to come back (Ctrl-C "
                   "ends)\n"))
      << host.error_output();
  ASSERT_EQ(host.control("set 0 event_delay_ms=0"), "ok");
  const std::string replugged = host.control("replug 0");
  ASSERT_TRUE(replugged.starts_with("ok ") && replugged != "ok 5")
      << "a new address: " << replugged;
  ASSERT_TRUE(take(2)) << "the shot stored as the cable came out: " << host.error_output();
  EXPECT_THAT(host.error_output(),
              HasSubstr("The camera is back: DC-S5M2 serial BODY-7; tethering goes on\n"));
  ASSERT_EQ(host.control("press 0"), "ok");
  ASSERT_TRUE(take(2)) << "a shot after the replug: " << host.error_output();
  const auto objects = objects_of(host, 0);
  ASSERT_EQ(host.control("signal INT"), "ok");
  EXPECT_EQ(host.wait(kWait), 0) << host.error_output();
  EXPECT_EQ(host.read_rest(kWait), "") << "every file once";
  const std::set<std::string> names = check_records(objects, records);
  EXPECT_EQ(names.size(), 6u);
  EXPECT_EQ(on_disk(), names);
  EXPECT_THAT(host.error_output(), HasSubstr("Tethering ended: 6 files saved\n"));
  EXPECT_THAT(host.error_output(), Not(HasSubstr("Lost the camera")));
}

// Two cameras: the chosen one takes the shot and its files are saved, byte
// for byte; the other is never released. The self-test names the camera it
// tests and leaves the other alone.
TEST_F(TavroPtpE2e, TheChosenCameraTakesTheShot) {
  const std::vector<std::string> cameras{
      "address=5,serial=CAM-A,device_serial=BODY-A,capture=raw+jpeg,capture_sizes=30001:8002",
      "address=6,serial=CAM-B,device_serial=BODY-B,capture=raw+jpeg,capture_sizes=50003:9004"};
  for (const std::vector<std::string>& choice : {std::vector<std::string>{"--serial", "CAM-B"},
                                                 std::vector<std::string>{"--address", "6"}}) {
    SCOPED_TRACE(choice[0]);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    std::vector<std::string> program{TAVRO_PTP_BIN, "capture-download",      "--wait", "0",
                                     "--out",       (dir_ / "shot").string()};
    program.insert(program.end(), choice.begin(), choice.end());
    HostProcess host(cameras, program, true);
    EXPECT_EQ(host.program_exit(kWait), 0) << host.error_output();
    EXPECT_EQ(query(host, 0, "releases"), 0);
    EXPECT_EQ(query(host, 1, "releases"), 1);
    const auto objects = objects_of(host, 1);
    ASSERT_TRUE(objects.count("P1000001.RW2") && objects.count("P1000001.JPG"));
    EXPECT_TRUE(read_file(dir_ / "shot.RW2") ==
                sim::object_pattern(objects.at("P1000001.RW2").handle, 0, 50003));
    EXPECT_TRUE(read_file(dir_ / "shot.JPG") ==
                sim::object_pattern(objects.at("P1000001.JPG").handle, 0, 9004));
    EXPECT_EQ(on_disk(), (std::set<std::string>{"shot.JPG", "shot.RW2"}));
  }

  HostProcess selftest(cameras, {TAVRO_PTP_BIN, "selftest", "--serial", "CAM-B"}, true);
  EXPECT_EQ(selftest.program_exit(kWait), 0) << selftest.error_output();
  EXPECT_EQ(selftest.read_rest(5s), test::selftest_report_of_a_working_camera());
  EXPECT_THAT(selftest.error_output(),
              HasSubstr(test::selftest_camera_record("DC-S5M2", "BODY-B") + "\n"));
  EXPECT_EQ(query(selftest, 0, "sessions_opened"), 0);
  EXPECT_EQ(query(selftest, 1, "releases"), 1);
}

// A bad --out is refused before the camera is touched: no session, no
// release, the card as it was; with --force the same file is replaced and
// the picture taken.
TEST_F(TavroPtpE2e, ABadOutNeverTakesAPicture) {
  std::ofstream(dir_ / "taken.rw2") << "earlier";
  fs::create_directory(dir_ / "folder");
  struct Case {
    const char* name;
    fs::path out;
    bool force;
  };
  for (const Case& c :
       {Case{"taken", dir_ / "taken.rw2", false}, Case{"folder", dir_ / "folder", true},
        Case{"missing folder", dir_ / "gone" / "x.rw2", false}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> program{TAVRO_PTP_BIN, "capture-download", "--wait", "0",
                                     "--out",       c.out.string()};
    if (c.force) program.emplace_back("--force");
    HostProcess host({"address=5"}, program, true);
    EXPECT_EQ(host.program_exit(kWait), 1);
    EXPECT_THAT(host.error_output(), HasSubstr("cannot write " + c.out.string() + ": "));
    EXPECT_EQ(query(host, 0, "sessions_opened"), 0);
    EXPECT_EQ(query(host, 0, "releases"), 0);
  }
  EXPECT_EQ(read_file(dir_ / "taken.rw2").size(), 7u);

  HostProcess forced({"address=5"},
                     {TAVRO_PTP_BIN, "capture-download", "--wait", "0", "--out",
                      (dir_ / "taken.rw2").string(), "--force"},
                     true);
  EXPECT_EQ(forced.program_exit(kWait), 0) << forced.error_output();
  EXPECT_EQ(query(forced, 0, "releases"), 1);
  const auto objects = objects_of(forced, 0);
  ASSERT_TRUE(objects.count("P1000001.RW2"));
  EXPECT_TRUE(
      read_file(dir_ / "taken.rw2") ==
      sim::object_pattern(objects.at("P1000001.RW2").handle, 0, objects.at("P1000001.RW2").size));
}

}  // namespace
}  // namespace tavro::e2e
