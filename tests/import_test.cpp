// Every shot reaches the computer: "import" brings what the camera stored
// that no "shoot" took (the camera's own button, "fire" in all its forms),
// "shoot" takes its own release's objects and no others, neither replaces a
// file already in the folder, and "files" sees the open session's shots.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <regex>

#include "helper_sim_fixture.hpp"

namespace tavro::helper::session_test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::uint32_t kSlot1 = 0x00010001;
constexpr std::uint64_t kRawSize = 150'001;
constexpr std::uint64_t kJpegSize = 40'003;

class ImportTest : public ::testing::Test {
 protected:
  std::unique_ptr<SimSession> s = std::make_unique<SimSession>();
  fs::path dir;

  void SetUp() override {
    char tmpl[] = "/tmp/tavro_import_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    s->camera->set_capture_sizes(kRawSize, kJpegSize);
    s->camera->set_capture_format(sim::CaptureFormat::kRawJpeg);
  }
  void TearDown() override {
    s->helper.close();
    fs::remove_all(dir);
  }

  std::string request(const char* cmd, std::string_view extra = "") {
    std::string req =
        std::string(R"({"id": 1, "cmd": ")") + cmd + R"(", "dir": ")" + dir.string() + "\"";
    if (!extra.empty()) req += std::string(", ") + std::string(extra);
    return s->line(req + "}");
  }
  std::string shoot(std::string_view extra = "") { return request("shoot", extra); }
  std::string import(std::string_view extra = "") { return request("import", extra); }

  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::uint32_t handle_named(const std::string& name) const {
    for (const auto& e : s->camera->objects()) {
      if (e.name == name) return e.handle;
    }
    ADD_FAILURE() << "no object " << name;
    return 0;
  }

  void expect_same_bytes(const std::string& file, const std::string& camera_name) const {
    auto camera_bytes = s->camera->object_bytes(handle_named(camera_name));
    ASSERT_TRUE(camera_bytes.has_value());
    EXPECT_TRUE(read_file(dir / file) == *camera_bytes) << file;
  }

  // Waits (10 s at most) until the service has counted `n` stored objects.
  void wait_confirmed(std::int64_t n) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (s->helper.confirmation().confirmed < n && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(s->helper.confirmation().confirmed, n);
  }

  // A shot of the camera's own button.
  void press_button() { ASSERT_TRUE(s->camera->press_button()); }
};

TEST_F(ImportTest, FireThenShootAtOnceEachGetsItsOwnShot) {
  // The fire's objects are announced only after the shoot's release.
  s->camera->set_event_delay(std::chrono::milliseconds(400));
  s->connect();
  s->fire("{}");
  const std::string shot = shoot(R"("format": "raw")");
  EXPECT_THAT(filenames(shot), ElementsAre("P1000002.RW2")) << shot;
  EXPECT_THAT(shot, Not(HasSubstr("\"error\"")));
  expect_same_bytes("P1000002.RW2", "P1000002.RW2");
  // The fire's shot is left for import; the shoot's JPEG was passed over.
  const std::string imported = import();
  EXPECT_EQ(untimed(imported),
            R"({"id": 1, "ok": true, "files": [{"path": ")" + (dir / "P1000001.RW2").string() +
                R"(", "filename": "P1000001.RW2", "bytes": 150001, "format": "raw"}, )"
                R"({"path": ")" +
                (dir / "P1000001.JPG").string() +
                R"(", "filename": "P1000001.JPG", "bytes": 40003, "format": "jpeg"}], )"
                R"("pending": 0})");
  expect_same_bytes("P1000001.JPG", "P1000001.JPG");
  EXPECT_THAT(entries(), ElementsAre("P1000001.JPG", "P1000001.RW2", "P1000002.RW2"));
}

TEST_F(ImportTest, AShootThatTimedOutDoesNotHandItsLateShotToTheNext) {
  // Far later than the shoot waits, whatever the load on the machine.
  s->camera->set_event_delay(std::chrono::seconds(2));
  s->connect();
  EXPECT_THAT(shoot(R"("timeout_s": 0.05)"),
              HasSubstr(R"("error": "no object-stored event within 0.05 s")"));
  const std::string second = shoot();
  EXPECT_THAT(filenames(second), ElementsAre("P1000002.RW2", "P1000002.JPG")) << second;
  EXPECT_THAT(filenames(import()), ElementsAre("P1000001.RW2", "P1000001.JPG"));
}

// On a camera whose events name nothing, a shoot that gave up before its
// event leaves the next shoots whole: each finds its own shot, and the late
// one comes with import.
TEST_F(ImportTest, ABareEventCameraRecoversFromAShootThatTimedOut) {
  s->camera->set_stored_event_carries_handle(false);
  s->camera->set_event_delay(std::chrono::milliseconds(600));
  s->connect();
  EXPECT_THAT(shoot(R"("timeout_s": 0.05)"),
              HasSubstr(R"("error": "no object-stored event within 0.05 s")"));
  for (const char* stem : {"P1000002", "P1000003"}) {
    const std::string next = shoot();
    EXPECT_THAT(filenames(next),
                ElementsAre(std::string(stem) + ".RW2", std::string(stem) + ".JPG"))
        << next;
    EXPECT_THAT(next, Not(HasSubstr("\"error\""))) << next;
  }
  EXPECT_THAT(filenames(import()), ElementsAre("P1000001.RW2", "P1000001.JPG"));
}

// The camera's button pressed just before a shoot's release: its shot is
// announced first, and is not the shoot's. Nothing announced within the
// exposure is; once a store time is learned from a shot with nothing near
// it, nothing announced sooner than most of it is either. While neither
// tells, the shoot says so and leaves the files for import.
TEST_F(ImportTest, AShootNeverTakesTheButtonsShotAnnouncedJustAfterItsRelease) {
  using std::chrono::milliseconds;
  s->camera->set_event_delay(milliseconds(600));
  s->connect();
  EXPECT_THAT(filenames(import()), IsEmpty());  // what the card holds is learned
  press_button();
  std::this_thread::sleep_for(milliseconds(300));
  const std::string slow = shoot(R"("shutter_s": 0.5)");  // the button's shot comes 0.3 s in
  EXPECT_THAT(filenames(slow), IsEmpty()) << slow;
  EXPECT_THAT(slow, HasSubstr("cannot yet be told from its shots: the files are left for import"));
  EXPECT_THAT(filenames(import()),
              ElementsAre("P1000001.RW2", "P1000001.JPG", "P1000002.RW2", "P1000002.JPG"));

  // A shot with nothing near it teaches the store time.
  EXPECT_THAT(shoot(), HasSubstr("left for import"));
  std::this_thread::sleep_for(milliseconds(1300));
  press_button();
  std::this_thread::sleep_for(milliseconds(400));
  const std::string own = shoot();  // the button's shot comes 0.2 s after the release
  EXPECT_THAT(filenames(own), ElementsAre("P1000005.RW2", "P1000005.JPG")) << own;
  EXPECT_THAT(own, Not(HasSubstr("\"error\""))) << own;
  expect_same_bytes("P1000005.JPG", "P1000005.JPG");
  EXPECT_THAT(filenames(import()),
              ElementsAre("P1000003.RW2", "P1000003.JPG", "P1000004.RW2", "P1000004.JPG"));
}

TEST_F(ImportTest, AFileAlreadyInTheFolderIsKeptAndTheNewOneSuffixed) {
  { std::ofstream(dir / "P1000001.RW2") << "14 bytes here."; }
  s->connect();
  const std::string reply = shoot(R"("format": "raw")");
  EXPECT_THAT(reply, HasSubstr(R"("filename": "P1000001-1.RW2", "bytes": 150001, "format": "raw", )"
                               R"("camera_filename": "P1000001.RW2"})"));
  EXPECT_EQ(fs::file_size(dir / "P1000001.RW2"), 14u);
  expect_same_bytes("P1000001-1.RW2", "P1000001.RW2");
}

// A name of the shot already taken in the folder: the whole shot takes one
// suffix, so that its RAW and its JPEG keep one stem.
TEST_F(ImportTest, AShotTakesOneSuffixForAllItsFiles) {
  for (const char* taken : {"P1000001.RW2", "P1000001.JPG"}) {
    SCOPED_TRACE(taken);
    TearDown();
    s = std::make_unique<SimSession>();
    SetUp();
    { std::ofstream(dir / taken) << "14 bytes here."; }
    s->connect();
    // Both files announced before either is saved: the shot's names are
    // chosen knowing both.
    s->fire("{}");
    wait_confirmed(2);
    const std::string shot = import();
    EXPECT_THAT(filenames(shot), ElementsAre("P1000001-1.RW2", "P1000001-1.JPG")) << shot;
    EXPECT_EQ(fs::file_size(dir / taken), 14u);
    expect_same_bytes("P1000001-1.RW2", "P1000001.RW2");
    expect_same_bytes("P1000001-1.JPG", "P1000001.JPG");
  }
}

TEST_F(ImportTest, ABurstOfAHundredFramesComesInFourImportsOfThirty) {
  s->camera->set_capture_format(sim::CaptureFormat::kRaw);
  s->camera->set_capture_sizes(2000, 500);
  s->camera->set_drive_mode(1);
  s->camera->set_burst_frames(100);
  s->connect();
  s->fire(R"({"hold_s": 1})");
  wait_confirmed(100);
  std::vector<std::string> all;
  const int expect_files[] = {30, 30, 30, 10};
  const int expect_pending[] = {70, 40, 10, 0};
  for (int call = 0; call < 4; ++call) {
    SCOPED_TRACE(call);
    const std::string reply = import(R"("limit": 30, "wait_s": 2)");
    auto names = filenames(reply);
    EXPECT_EQ(names.size(), static_cast<std::size_t>(expect_files[call])) << reply;
    EXPECT_THAT(reply, HasSubstr(fmt::format(R"("pending": {}}})", expect_pending[call])));
    all.insert(all.end(), names.begin(), names.end());
  }
  ASSERT_EQ(all.size(), 100u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i], fmt::format("P{:07}.RW2", 1000001 + i));  // in the order stored
  }
  expect_same_bytes("P1000100.RW2", "P1000100.RW2");
}

TEST_F(ImportTest, AButtonShotWhileAShootWaitsLandsOnceInOneOfTheTwoReplies) {
  s->camera->set_event_delay(std::chrono::milliseconds(200));
  s->connect();
  press_button();
  const std::string shot = shoot();
  wait_confirmed(4);  // both shots announced: the import waits on nothing
  const std::string imported = import();
  auto names = filenames(shot);
  auto more = filenames(imported);
  names.insert(names.end(), more.begin(), more.end());
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("P1000001.JPG", "P1000001.RW2", "P1000002.JPG", "P1000002.RW2"));
  EXPECT_THAT(entries(), ElementsAreArray(names));
}

TEST_F(ImportTest, ImportBringsButtonAndFireShotsInTheOrderStored) {
  s->connect();
  press_button();
  s->fire("{}");
  s->fire(R"({"bulb_s": 1})");
  wait_confirmed(6);  // every shot's events are in
  const std::string reply = import(R"("format": "jpeg")");
  EXPECT_THAT(filenames(reply), ElementsAre("P1000001.JPG", "P1000002.JPG", "P1000003.JPG"))
      << reply;
  EXPECT_THAT(reply, HasSubstr(R"("pending": 0})"));
  // The RAW files were passed over: they count as taken.
  EXPECT_THAT(filenames(import()), IsEmpty());
}

// Objects recorded out of the order stored (a shot whose events named
// nothing is found by comparing the folder, after a later shot's named
// events) still come in the order stored.
TEST_F(ImportTest, ObjectsFoundByTheFolderAfterLaterEventsComeInTheOrderStored) {
  s->connect();
  EXPECT_THAT(filenames(import()), IsEmpty());  // what the card holds is learned
  s->camera->set_stored_event_carries_handle(false);
  s->fire("{}");
  wait_confirmed(2);
  s->camera->set_stored_event_carries_handle(true);
  s->fire("{}");
  wait_confirmed(4);
  const std::string reply = import();
  EXPECT_THAT(filenames(reply),
              ElementsAre("P1000001.RW2", "P1000001.JPG", "P1000002.RW2", "P1000002.JPG"))
      << reply;
  EXPECT_THAT(reply, HasSubstr(R"("pending": 0})"));
}

TEST_F(ImportTest, NothingPendingAnswersAtOnceWithoutWaiting) {
  s->connect();
  EXPECT_EQ(import(), R"({"id": 1, "ok": true, "files": [], "pending": 0})");
}

TEST_F(ImportTest, BadFoldersFailBeforeAnythingIsTaken) {
  s->connect();
  s->fire("{}");
  const std::string missing = (dir / "nope").string();
  EXPECT_THAT(s->line(R"({"id": 1, "cmd": "import", "dir": ")" + missing + "\"}"),
              HasSubstr(R"("ok": false, "error": "dir )" + missing));
  EXPECT_THAT(
      s->line(R"({"id": 1, "cmd": "import", "dir": ")" + dir.string() + R"(", "limit": -1})"),
      HasSubstr(R"("ok": false)"));
  wait_confirmed(2);  // both files are announced: the import waits on nothing
  EXPECT_THAT(filenames(import()), ElementsAre("P1000001.RW2", "P1000001.JPG"));
}

TEST_F(ImportTest, AFailedDownloadLeavesItsObjectPendingAndNoFile) {
  s->connect();
  s->fire("{}");
  wait_confirmed(2);  // the events are in
  s->camera->refuse(ptp::PTP_OC_GetObject, ptp::PTP_RC_AccessDenied, std::nullopt, 1);
  const std::string failed = import();
  EXPECT_THAT(failed, HasSubstr(R"("pending": 1, "error": "download of P1000001.RW2 failed"})"));
  EXPECT_THAT(filenames(failed), ElementsAre("P1000001.JPG"));
  EXPECT_THAT(entries(), ElementsAre("P1000001.JPG"));
  EXPECT_THAT(filenames(import()), ElementsAre("P1000001.RW2"));
  expect_same_bytes("P1000001.RW2", "P1000001.RW2");
}

// An I/O error at each phase of the transactions that bring a file home:
// the request it happened in fails, nothing corrupt is saved, the stream is
// back in step for the next request, and the file stays pending until an
// import brings it whole.
TEST_F(ImportTest, AnIoErrorFailsOnlyItsRequestAndTheFileComesLaterWhole) {
  constexpr std::uint16_t kGetObject = ptp::PTP_OC_GetObject;
  constexpr std::uint64_t kRawContainer = kRawSize + 12;
  const std::vector<std::pair<const char*, std::function<void(sim::Camera&)>>> phases = {
      {"object information",
       [](sim::Camera& c) { c.fail_answer_read(ptp::PTP_OC_GetObjectInfo, 0); }},
      {"command", [](sim::Camera& c) { c.fail_command(kGetObject); }},
      {"first data packet", [](sim::Camera& c) { c.fail_answer_read(kGetObject, 0); }},
      {"middle of the data",
       [](sim::Camera& c) { c.fail_answer_read(kGetObject, kRawContainer / 2); }},
      {"last packet", [](sim::Camera& c) { c.fail_answer_read(kGetObject, kRawContainer - 1); }},
      {"response", [](sim::Camera& c) { c.fail_answer_read(kGetObject, kRawContainer); }},
  };
  for (const auto& [name, stage] : phases) {
    SCOPED_TRACE(name);
    TearDown();
    s = std::make_unique<SimSession>();
    SetUp();
    s->connect();
    s->fire("{}");
    wait_confirmed(2);
    stage(*s->camera);
    const std::string failed = import();
    EXPECT_THAT(failed, HasSubstr(R"("error": )")) << failed;
    EXPECT_THAT(filenames(failed), Not(Contains("P1000001.RW2"))) << failed;
    EXPECT_THAT(s->line(R"({"id": 2, "cmd": "status"})"),
                HasSubstr(R"("settings": {"iso": 400, "aperture": 8.0, "shutter_speed": 250}, )"
                          R"("battery": 80)"));
    std::string later = import();
    if (filenames(later).size() + filenames(failed).size() < 2) later += import();
    EXPECT_THAT(entries(), ElementsAre("P1000001.JPG", "P1000001.RW2")) << failed << later;
    EXPECT_THAT(later, HasSubstr(R"("pending": 0)")) << later;
    expect_same_bytes("P1000001.RW2", "P1000001.RW2");
    expect_same_bytes("P1000001.JPG", "P1000001.JPG");
  }
}

TEST_F(ImportTest, HostileEventsAreNeverTakenForShots) {
  s->camera->set_event_delay(std::chrono::milliseconds(100));
  const std::uint32_t old = s->camera->store_image(kSlot1, ptp::PTP_OFC_RAW, 77);
  s->connect();
  // The first request that needs the card learns what it held at connect.
  EXPECT_THAT(filenames(import()), IsEmpty());
  // An event for an object that was on the card before, one for a folder, one
  // for a handle the camera does not know, a duplicate and a bare event.
  const std::uint32_t folder = s->camera->dcim_subfolder(kSlot1);
  for (std::vector<std::uint32_t> params :
       std::vector<std::vector<std::uint32_t>>{{old}, {folder}, {0x7777}, {old}, {}}) {
    s->camera->queue_event(ptp::PANASONIC_EC_ObjectStored, params);
  }
  wait_confirmed(5);  // all announced before the release
  const std::string shot = shoot(R"("timeout_s": 5)");
  EXPECT_THAT(filenames(shot), ElementsAre("P1000002.RW2", "P1000002.JPG")) << shot;
  const std::string imported = import();
  EXPECT_THAT(filenames(imported), IsEmpty());
  EXPECT_THAT(imported,
              HasSubstr(R"("pending": 0, "error": "object 30583 vanished before the download"})"));
  // The next shot is in step.
  EXPECT_THAT(filenames(shoot()), ElementsAre("P1000003.RW2", "P1000003.JPG"));
}

TEST_F(ImportTest, AStopEndsTheWaitAtOnceAndSaysSo) {
  s->camera->set_event_delay(std::chrono::seconds(60));
  s->connect();
  bool stop = false;
  s->helper.set_interrupted([&] { return stop; });
  stop = true;
  EXPECT_THAT(shoot(), HasSubstr(R"("error": "stopped: a stop signal arrived"})"));
  EXPECT_THAT(import(R"("wait_s": 60)"),
              HasSubstr(R"("pending": 0, "error": "stopped: a stop signal arrived"})"));
}

// "connect" sends only its own transactions; what the card held is learned
// by the first request that needs it, and no shot stored in between is
// taken for the card's old contents or lost.
TEST_F(ImportTest, ConnectSendsItsOwnTransactionsAndShotsBeforeTheFirstLookLand) {
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "events name their objects" : "bare events");
    TearDown();
    s = std::make_unique<SimSession>();
    SetUp();
    s->camera->set_stored_event_carries_handle(named);
    s->camera->store_image(kSlot1, ptp::PTP_OFC_RAW, 77);  // P1000001.RW2, on the card before
    EXPECT_THAT(s->wire_of([&] { s->connect(); }),
                ElementsAre("open session", "device info", "battery", "get drive"));
    s->fire("{}");
    wait_confirmed(2);
    const std::string imported = import();
    EXPECT_THAT(filenames(imported), ElementsAre("P1000002.RW2", "P1000002.JPG")) << imported;
    EXPECT_THAT(imported, HasSubstr(R"("pending": 0})"));
    EXPECT_THAT(filenames(import()), IsEmpty());
  }
}

// The first look at the card comes while a release's shot is stored and its
// events are still on their way: the shot is of this session all the same.
// On a body that lists a new object at once, the shot is on the card then.
TEST_F(ImportTest, AShotOnItsWayAtTheFirstLookIsNotTakenForOneFromBefore) {
  for (const bool at_once : {false, true}) {
    SCOPED_TRACE(at_once ? "listed at once" : "listed in the next session");
    TearDown();
    s = std::make_unique<SimSession>();
    SetUp();
    s->camera->set_lists_new_objects_at_once(at_once);
    s->camera->set_event_delay(std::chrono::milliseconds(300));
    s->camera->store_image(kSlot1, ptp::PTP_OFC_RAW, 77);  // P1000001.RW2, on the card before
    s->connect();
    s->fire("{}");
    std::vector<std::string> names;
    for (int i = 0; i < 3 && names.size() < 2; ++i) {
      const auto got = filenames(import(R"("wait_s": 1)"));
      names.insert(names.end(), got.begin(), got.end());
    }
    EXPECT_THAT(names, ElementsAre("P1000002.RW2", "P1000002.JPG"));
  }
}

TEST_F(ImportTest, AStopEndsAnImportBetweenDownloadsAndTheRestStaysPending) {
  s->connect();
  s->fire("{}");
  wait_confirmed(2);
  int checks = 0;
  s->helper.set_interrupted([&] { return ++checks > 1; });  // after the first download
  const std::string stopped = import();
  EXPECT_THAT(filenames(stopped), ElementsAre("P1000001.RW2")) << stopped;
  EXPECT_THAT(stopped, HasSubstr(R"("pending": 1, "error": "stopped: a stop signal arrived"})"));
  EXPECT_THAT(entries(), ElementsAre("P1000001.RW2"));
  s->helper.set_interrupted({});
  EXPECT_THAT(filenames(import()), ElementsAre("P1000001.JPG"));
}

// An import's wait is bounded whatever the cadence: the first file, its
// pair's second, and nothing that follows keeps it waiting.
TEST_F(ImportTest, AnImportAtAPhotographersPaceRepliesWithTheFirstShot) {
  s->camera->set_write_time(std::chrono::milliseconds(300));
  s->camera->press_button_every(std::chrono::milliseconds(250));
  s->connect();
  auto reply = std::async(std::launch::async, [&] { return import(R"("wait_s": 5)"); });
  // The presses stop before the reply is waited for at the end, whatever
  // happened: a wait the cadence kept going then ends too.
  struct StopPresses {
    sim::Camera& camera;
    ~StopPresses() { camera.press_button_every(std::chrono::milliseconds(0)); }
  } stop_presses{*s->camera};
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the import was kept waiting by the camera's cadence";
  const std::string first = reply.get();
  const auto names = filenames(first);
  ASSERT_GE(names.size(), 2u) << first;
  EXPECT_EQ(names[0], "P1000001.RW2");
  EXPECT_EQ(names[1], "P1000001.JPG");
}

// Events that bring no file do not end the wait: the shot that follows them
// is what the import answers with.
TEST_F(ImportTest, EventsThatBringNoFileDoNotEndTheWait) {
  s->camera->set_event_delay(std::chrono::milliseconds(1500));
  s->connect();
  const std::uint32_t folder = s->camera->dcim_subfolder(kSlot1);
  s->camera->queue_event(ptp::PANASONIC_EC_ObjectStored, {0x7777},
                         std::chrono::milliseconds(100));  // a handle the camera does not know
  s->camera->queue_event(ptp::PANASONIC_EC_ObjectStored, {folder},
                         std::chrono::milliseconds(150));  // a folder
  s->camera->queue_event(ptp::PANASONIC_EC_ObjectStored, {},
                         std::chrono::milliseconds(200));  // naming nothing
  s->fire("{}");
  const std::string reply = import(R"("wait_s": 10)");
  EXPECT_THAT(filenames(reply), ElementsAre("P1000001.RW2", "P1000001.JPG")) << reply;
}

TEST_F(ImportTest, AfterAnUnplugShootAndImportFailAsEveryRequestDoes) {
  s->connect();
  s->fire("{}");
  wait_confirmed(2);
  s->backend->detach(s->camera);
  const std::string gone =
      R"({"id": 1, "ok": false, "error": ")" + usb::error_text(usb::kErrorNoDevice) + "\"}";
  EXPECT_EQ(import(), gone);
  EXPECT_EQ(import(R"("wait_s": 5)"), gone);
  EXPECT_THAT(shoot(), HasSubstr(R"("ok": false, )"));
  EXPECT_TRUE(entries().empty());
}

// A cable pulled and plugged in again: "connect" by USB serial finds the
// body wherever it sits now, keeps what was pending, and the shots stored
// while the cable was out come with the next import.
TEST_F(ImportTest, AReconnectToTheSameBodyKeepsWhatWasPendingAndFindsWhatCameMeanwhile) {
  sim::UsbIdentity identity;
  identity.serial = "BODY-1";
  TearDown();
  s = std::make_unique<SimSession>(ProfileProvider{}, identity);
  SetUp();
  s->connect();
  EXPECT_THAT(filenames(import()), IsEmpty());  // what the card holds is learned
  s->fire("{}");
  wait_confirmed(2);
  s->backend->detach(s->camera);
  EXPECT_THAT(import(), HasSubstr(R"("ok": false)"));
  ASSERT_TRUE(s->camera->press_button());  // while the cable is out
  identity.address = 9;
  s->backend->attach(s->camera, identity);
  EXPECT_THAT(s->line(R"({"id": 2, "cmd": "connect", "usb_serial": "BODY-1"})"),
              HasSubstr(R"("ok": true)"));
  const std::string imported = import();
  EXPECT_THAT(filenames(imported),
              ElementsAre("P1000001.RW2", "P1000001.JPG", "P1000002.RW2", "P1000002.JPG"))
      << imported;
  EXPECT_THAT(imported, HasSubstr(R"("pending": 0})"));
  expect_same_bytes("P1000002.JPG", "P1000002.JPG");
  EXPECT_THAT(s->line(R"({"id": 3, "cmd": "connect", "usb_serial": "NOPE"})"),
              HasSubstr(R"("error": "No Panasonic camera with USB serial NOPE found on USB")"));
}

// An answer that comes too late says nothing of the object: it is not
// reported vanished, and the next import brings it.
// Handles hold only within a PTP session. A camera that numbers its objects
// anew in every session (the service opens one anew for listings and on a
// reconnect) has what is pending found again by what each file is: nothing
// is lost, nothing taken comes twice, and the shots stored meanwhile come.
TEST_F(ImportTest, ACameraThatNumbersItsObjectsAnewEachSessionLosesAndRepeatsNothing) {
  sim::UsbIdentity identity;
  identity.serial = "BODY-2";
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "events name their objects" : "bare events");
    TearDown();
    s = std::make_unique<SimSession>(ProfileProvider{}, identity);
    SetUp();
    s->camera->set_stored_event_carries_handle(named);
    s->camera->set_renumber_on_open(true);
    s->camera->store_image(kSlot1, ptp::PTP_OFC_RAW, 77);  // P1000001.RW2, on the card before
    s->connect();
    EXPECT_THAT(filenames(import()), IsEmpty());
    s->fire("{}");
    wait_confirmed(2);
    EXPECT_THAT(filenames(import()), ElementsAre("P1000002.RW2", "P1000002.JPG"));
    s->fire("{}");
    wait_confirmed(4);
    // Listing opens the session anew: every handle moves.
    const std::string files = s->line(R"({"id": 2, "cmd": "files", "limit": 2})");
    EXPECT_THAT(filenames(files), ElementsAre("P1000003.JPG", "P1000003.RW2")) << files;
    const std::string pending = import();
    EXPECT_THAT(filenames(pending), ElementsAre("P1000003.RW2", "P1000003.JPG")) << pending;
    expect_same_bytes("P1000003.RW2", "P1000003.RW2");
    // A shot while the cable is out, and a reconnect: another numbering.
    s->fire("{}");
    wait_confirmed(6);
    s->backend->detach(s->camera);
    ASSERT_TRUE(s->camera->press_button());
    identity.address = 9;
    s->backend->attach(s->camera, identity);
    EXPECT_THAT(s->line(R"({"id": 3, "cmd": "connect", "usb_serial": "BODY-2"})"),
                HasSubstr(R"("ok": true)"));
    const std::string later = import();
    EXPECT_THAT(filenames(later),
                ElementsAre("P1000004.RW2", "P1000004.JPG", "P1000005.RW2", "P1000005.JPG"))
        << later;
    EXPECT_THAT(later, HasSubstr(R"("pending": 0})"));
    expect_same_bytes("P1000005.JPG", "P1000005.JPG");
    EXPECT_THAT(filenames(import()), IsEmpty());
    EXPECT_EQ(entries().size(), 8u);  // every file once
    identity.address = 5;
  }
}

// A USB error while the handles are checked after a new session fails that
// request only: the check is made again by the next, which finds the
// pending shot under its new handles.
TEST_F(ImportTest, AnIoErrorWhileCheckingTheHandlesLeavesTheCheckToTheNextRequest) {
  s->camera->set_renumber_on_open(true);
  s->connect();
  EXPECT_THAT(filenames(import()), IsEmpty());
  s->fire("{}");
  wait_confirmed(2);
  EXPECT_THAT(filenames(import()), ElementsAre("P1000001.RW2", "P1000001.JPG"));
  // A listing: the session is opened anew (and the camera's listing habit
  // learned), the handles checked.
  EXPECT_THAT(s->line(R"({"id": 2, "cmd": "files", "limit": 1})"), HasSubstr(R"("ok": true)"));
  s->fire("{}");
  wait_confirmed(4);
  s->camera->fail_command(ptp::PTP_OC_GetObjectInfo);  // the check's description
  EXPECT_THAT(s->line(R"({"id": 2, "cmd": "files", "limit": 2})"), HasSubstr(R"("ok": false)"));
  const std::string later = import();
  EXPECT_THAT(filenames(later), ElementsAre("P1000002.RW2", "P1000002.JPG")) << later;
  expect_same_bytes("P1000002.JPG", "P1000002.JPG");
  EXPECT_EQ(entries().size(), 4u);
}

TEST_F(ImportTest, AnObjectInformationAnsweredLateLeavesTheShotPending) {
  s->connect();
  EXPECT_THAT(filenames(import()), IsEmpty());  // what the card holds is learned
  s->fire("{}");
  wait_confirmed(2);
  s->camera->delay_answer(ptp::PTP_OC_GetObjectInfo, sim::Phase::kData,
                          std::chrono::milliseconds(7000));
  const std::string late = import();
  EXPECT_THAT(late, Not(HasSubstr("vanished"))) << late;
  EXPECT_THAT(late, HasSubstr(R"("pending": 2, "error": )")) << late;
  const std::string later = import();
  EXPECT_THAT(filenames(later), ElementsAre("P1000001.RW2", "P1000001.JPG")) << later;
  expect_same_bytes("P1000001.RW2", "P1000001.RW2");
}

// A body that lists a session's shots only from the next session on.
TEST_F(ImportTest, FilesAndLatestSeeTheOpenSessionsShotsWithOneSessionReopen) {
  s->camera->set_lists_new_objects_at_once(false);
  s->camera->store_image(kSlot1, ptp::PTP_OFC_RAW, 99);
  s->connect();
  shoot();
  const int sessions = s->camera->sessions_opened();
  const std::string files = s->line(R"({"id": 2, "cmd": "files", "limit": 3})");
  EXPECT_THAT(filenames(files), ElementsAre("P1000002.JPG", "P1000002.RW2", "P1000001.RW2"));
  EXPECT_EQ(s->camera->sessions_opened(), sessions + 1);
  EXPECT_EQ(s->backend->port_state(s->camera).resets, 0);
  // Nothing stored since: no further re-open.
  const std::string out = (dir / "latest.rw2").string();
  EXPECT_THAT(s->line(R"({"id": 3, "cmd": "download", "latest": "raw", "out": ")" + out + "\"}"),
              HasSubstr(R"("filename": "P1000002.RW2")"));
  EXPECT_EQ(s->camera->sessions_opened(), sessions + 1);
}

TEST_F(ImportTest, ARefusedSessionReopenFailsOnlyItsRequest) {
  s->camera->set_lists_new_objects_at_once(false);  // listing needs a new session
  s->connect();
  shoot();
  // The listing's refresh closes the session and the camera refuses the new
  // one: no session is left, and the driver knows it.
  s->camera->refuse(ptp::PTP_OC_OpenSession, 0x2002, std::nullopt, 1);
  EXPECT_THAT(s->line(R"({"id": 2, "cmd": "files", "limit": 3})"),
              HasSubstr(R"("ok": false, "error": "Failed to open session: 0x2002")"));
  EXPECT_FALSE(s->camera->session_open());
  // The next request opens a session again and is answered as usual.
  EXPECT_THAT(s->line(R"({"id": 3, "cmd": "status"})"),
              HasSubstr(R"("settings": {"iso": 400, "aperture": 8.0, "shutter_speed": 250}, )"
                        R"("battery": 80)"));
  EXPECT_TRUE(s->camera->session_open());
  EXPECT_THAT(filenames(s->line(R"({"id": 4, "cmd": "files", "limit": 2})")),
              ElementsAre("P1000001.JPG", "P1000001.RW2"));
  EXPECT_THAT(text(s->fire("{}")), HasSubstr(R"("fired": true)"));
}

TEST_F(ImportTest, AShootThatMetAnIoErrorLeavesTheNextShootWhole) {
  s->connect();
  // The RAW's download loses a transfer: that file fails, nothing corrupt is
  // saved, and it stays pending.
  s->camera->fail_answer_read(ptp::PTP_OC_GetObject, 70'000);
  const std::string failed = shoot();
  EXPECT_THAT(failed, HasSubstr(R"("error": )"));
  EXPECT_THAT(filenames(failed), Not(Contains("P1000001.RW2"))) << failed;
  EXPECT_THAT(s->line(R"({"id": 2, "cmd": "status"})"),
              HasSubstr(R"("settings": {"iso": 400, "aperture": 8.0, "shutter_speed": 250}, )"
                        R"("battery": 80)"));
  const std::string next = shoot();
  EXPECT_THAT(filenames(next), ElementsAre("P1000002.RW2", "P1000002.JPG")) << next;
  expect_same_bytes("P1000002.RW2", "P1000002.RW2");
  std::string imported = import();
  EXPECT_THAT(filenames(imported), Contains("P1000001.RW2")) << imported;
  EXPECT_THAT(imported, HasSubstr(R"("pending": 0)"));
  expect_same_bytes("P1000001.RW2", "P1000001.RW2");
  expect_same_bytes("P1000001.JPG", "P1000001.JPG");
}

TEST_F(ImportTest, ACameraThatListsAtOnceIsNeverReopened) {
  s->camera->set_lists_new_objects_at_once(true);
  s->connect();
  const int sessions = s->camera->sessions_opened();
  for (int i = 0; i < 3; ++i) {
    shoot();
    EXPECT_THAT(filenames(s->line(R"({"id": 2, "cmd": "files", "limit": 1})")),
                ElementsAre(fmt::format("P{:07}.JPG", 1000001 + i)));
  }
  EXPECT_EQ(s->camera->sessions_opened(), sessions);
}

}  // namespace
}  // namespace tavro::helper::session_test
