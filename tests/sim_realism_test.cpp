// The simulated body's real-camera behaviour, each knob set through its
// description key and seen through the service: the card write after the
// exposure, the battery drain, the burst length of a hold, the limits of the
// body and the lens, a full card, and the cable coming out after some shots
// or at a time. The default camera keeps none of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "camera_description.hpp"
#include "helper_sim_fixture.hpp"
#include "run_program.hpp"
#include "sim_fixture.hpp"

namespace tavro::helper::session_test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// A session whose camera takes a description's camera keys, with a camera
// clock that only the service's pauses move: a hold of 2 s is 2 s to the
// camera, and a staged unplug time passes when the test says so.
struct RealismSession : SimSession {
  Clock::time_point base = Clock::now();
  // Read by the listener's thread too, through the camera's unplug check.
  std::atomic<std::int64_t> elapsed_us{0};

  explicit RealismSession(const std::string& keys) {
    if (!keys.empty()) sim::apply_camera_settings(*camera, keys);
    camera->set_clock([this] { return base + std::chrono::microseconds(elapsed_us.load()); });
    helper.set_sleeper([this](double s) { advance(s); });
  }
  // The listener outlives these members (it stops with the base's Helper):
  // it must not call the test clock after they are gone.
  ~RealismSession() { camera->set_clock({}); }
  RealismSession(const RealismSession&) = delete;
  RealismSession& operator=(const RealismSession&) = delete;

  void advance(double seconds) { elapsed_us += std::llround(seconds * 1e6); }

  // The response codes the camera answered SetPropertyValue with.
  std::vector<std::uint16_t> write_answers() const {
    std::vector<std::uint16_t> codes;
    const sim::Record r = camera->record();
    // Pair the responses with the write commands by transaction ID.
    std::set<std::uint32_t> writes;
    for (const auto& c : r.host) {
      if (c.type == ptp::PTP_USB_CONTAINER_COMMAND && c.code == ptp::PANASONIC_OC_SetPropertyValue)
        writes.insert(c.transaction_id);
    }
    for (const auto& c : r.camera) {
      if (c.type == ptp::PTP_USB_CONTAINER_RESPONSE && writes.count(c.transaction_id))
        codes.push_back(c.code);
    }
    return codes;
  }

  std::size_t images() const {
    std::size_t n = 0;
    for (const auto& o : camera->objects()) n += o.format != ptp::PTP_OFC_Folder;
    return n;
  }
};

// ---- event delay: the exposure time plus the card write ----

struct DelayCase {
  const char* name;
  const char* keys;
  const char* request;
  std::chrono::milliseconds delay;  // from the release to the object-stored event
};
void PrintTo(const DelayCase& c, std::ostream* os) {
  *os << c.name;
}

class EventDelay : public ::testing::TestWithParam<DelayCase> {};

// The write times are long enough that no event comes due while the test
// runs: the listener leaves them queued and their due time can be read.
TEST_P(EventDelay, FollowsTheExposureAndTheWriteTime) {
  const DelayCase& c = GetParam();
  RealismSession s(c.keys);
  s.connect();
  const auto before = Clock::now();
  const json::Object reply = s.fire(c.request);
  const auto after = Clock::now();
  EXPECT_THAT(text(reply), HasSubstr(R"("set_ok": true, )"));
  EXPECT_THAT(text(reply), HasSubstr(R"(true, "confirmed": 0})"));
  const auto due = s.camera->next_event_due();
  ASSERT_TRUE(due.has_value());
  EXPECT_GE(*due, before + c.delay);
  EXPECT_LE(*due, after + c.delay);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EventDelay,
    ::testing::Values(DelayCase{"Short", "write_ms=600000", R"({"shutter_s": 0.004})",
                                std::chrono::milliseconds(600004)},
                      DelayCase{"HalfSecond", "write_ms=600000", R"({"shutter_s": 0.5})",
                                std::chrono::milliseconds(600500)},
                      DelayCase{"TwoSeconds", "write_ms=600000", R"({"shutter_s": 2})",
                                std::chrono::milliseconds(602000)},
                      DelayCase{"ThirtySeconds", "write_ms=600000", R"({"shutter_s": 30})",
                                std::chrono::milliseconds(630000)},
                      // A fixed delay wins over the write time, whatever the key order.
                      DelayCase{"FixedDelayWins", "event_delay_ms=700000,write_ms=600000",
                                R"({"shutter_s": 30})", std::chrono::milliseconds(700000)},
                      DelayCase{"FixedDelayWinsAfter", "write_ms=600000,event_delay_ms=700000",
                                R"({"shutter_s": 2})", std::chrono::milliseconds(700000)},
                      // A hold's exposure is over at the stop: only the write remains.
                      DelayCase{"Bulb", "write_ms=600000", R"({"bulb_s": 30})",
                                std::chrono::milliseconds(600000)}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(EventDelayDefault, TheDefaultCameraConfirmsAtOnce) {
  RealismSession s("");
  s.connect();
  s.fire(R"({"shutter_s": 30})");
  EXPECT_TRUE(eventually([&] { return s.helper.confirmation().age_s.has_value(); }));
}

// ---- battery drain ----

struct DrainCase {
  const char* name;
  const char* keys;
  std::vector<const char*> requests;
  int battery;  // what "status" reports afterwards
};
void PrintTo(const DrainCase& c, std::ostream* os) {
  *os << c.name;
}

class BatteryDrain : public ::testing::TestWithParam<DrainCase> {};

TEST_P(BatteryDrain, StatusReportsTheLevelLeft) {
  const DrainCase& c = GetParam();
  RealismSession s(c.keys);
  s.connect();
  for (const char* request : c.requests) s.fire(request);
  EXPECT_THAT(s.line(R"({"id": 1, "cmd": "status"})"),
              HasSubstr("\"battery\": " + std::to_string(c.battery) + ","));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BatteryDrain,
    ::testing::Values(
        DrainCase{"NoDrainByDefault", "battery=80", {"{}", "{}", "{}"}, 80},
        DrainCase{"WholePercentPerShot", "battery=80,battery_drain=1", {"{}", "{}", "{}"}, 77},
        // Fractions add up: three half-percent shots take one whole percent.
        DrainCase{"FractionsAddUp", "battery=80,battery_drain=0.5", {"{}", "{}", "{}"}, 79},
        DrainCase{"NeverBelowZero", "battery=2,battery_drain=1.5", {"{}", "{}", "{}", "{}"}, 0},
        // A RAW+JPEG shot is one frame; each frame of a burst drains.
        DrainCase{"PerFrameNotPerFile", "capture=raw+jpeg,battery_drain=1", {"{}", "{}"}, 78},
        DrainCase{
            "BurstFrames", "drive=1,burst_frames=5,battery_drain=1", {R"({"hold_s": 1})"}, 75},
        // A refused release stores nothing and costs nothing.
        DrainCase{"RefusedReleaseFree", "battery_drain=1,refuse=0x9404:0x2019", {"{}", "{}"}, 80}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// ---- burst rate ----

struct BurstCase {
  const char* name;
  const char* keys;
  const char* request;
  std::size_t frames;
};
void PrintTo(const BurstCase& c, std::ostream* os) {
  *os << c.name;
}

class BurstRate : public ::testing::TestWithParam<BurstCase> {};

TEST_P(BurstRate, AHoldStoresTheFramesItsLengthGives) {
  const BurstCase& c = GetParam();
  RealismSession s(c.keys);
  s.connect();
  const json::Object reply = s.fire(c.request);
  EXPECT_THAT(text(reply), HasSubstr(R"("fired": true, "burst": true)"));
  EXPECT_EQ(s.images(), c.frames);
  // Every frame is confirmed to the service.
  EXPECT_TRUE(eventually([&] {
    return s.helper.confirmation().confirmed == static_cast<std::int64_t>(c.frames);
  })) << s.helper.confirmation().confirmed;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BurstRate,
    ::testing::Values(
        BurstCase{"TenPerSecondForTwo", "drive=1,burst_fps=10", R"({"hold_s": 2})", 20},
        BurstCase{"ThirtyPerSecond", "drive=1,burst_fps=30", R"({"hold_s": 1.5})", 45},
        BurstCase{"ShortHoldIsOneFrame", "drive=1,burst_fps=10", R"({"hold_s": 0.01})", 1},
        BurstCase{"FixedCountWithoutRate", "drive=1,burst_frames=8", R"({"hold_s": 2})", 8},
        BurstCase{"RateWinsOverCount", "drive=1,burst_frames=8,burst_fps=5", R"({"hold_s": 3})",
                  15},
        BurstCase{"SingleDriveOneFrame", "drive=0,burst_fps=10", R"({"hold_s": 2})", 1},
        // The card takes what it has room for.
        BurstCase{"CardRoomLimits", "drive=1,burst_fps=10,free_objects=6", R"({"hold_s": 2})", 6}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// The frames of a burst reach the card one after another, at the rate they
// were taken, behind the write time.
TEST(BurstRate, FramesAreConfirmedAtTheRateTheyWereTaken) {
  RealismSession s("drive=1,burst_fps=4,write_ms=600000");
  s.connect();
  const auto before = Clock::now();
  s.fire(R"({"hold_s": 1})");
  const auto after = Clock::now();
  EXPECT_EQ(s.images(), 4u);
  // The first frame's event is the earliest: the write time after the stop.
  const auto due = s.camera->next_event_due();
  ASSERT_TRUE(due.has_value());
  EXPECT_GE(*due, before + std::chrono::milliseconds(600000));
  EXPECT_LE(*due, after + std::chrono::milliseconds(600000));
  EXPECT_EQ(s.camera->pending_events(), 4u);
}

// ---- ranges of the body and the lens ----

struct RangeCase {
  const char* name;
  const char* keys;
  const char* request;
  const char* reply;  // after "latency_ms"... up to "fired"
  std::vector<std::uint16_t> answers;
  const char* log;  // the driver's error line for a refusal, or "" for none
};
void PrintTo(const RangeCase& c, std::ostream* os) {
  *os << c.name;
}

class Ranges : public ::testing::TestWithParam<RangeCase> {};

constexpr std::uint16_t kOk = ptp::PTP_RC_OK;
constexpr std::uint16_t kInvalid = ptp::PTP_RC_InvalidDevicePropValue;

TEST_P(Ranges, AWriteOutsideIsRefusedAndReported) {
  const RangeCase& c = GetParam();
  RealismSession s(c.keys);
  s.connect();
  s.camera->clear_record();
  test::LogCapture log;
  const json::Object reply = s.fire(c.request);
  EXPECT_THAT(text(reply), HasSubstr(c.reply));
  EXPECT_EQ(s.write_answers(), c.answers);
  if (*c.log) {
    EXPECT_THAT(log.lines(), Contains(c.log));
  } else {
    EXPECT_THAT(log.lines(), Not(Contains(HasSubstr("Failed"))));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Ranges,
    ::testing::Values(RangeCase{"ApertureBelowTheLens",
                                "aperture_range=2.8:22",
                                R"({"aperture": 0.5})",
                                R"("set_ok": false, "fired": true)",
                                {kInvalid},
                                "ERROR:Failed to set aperture to f/0.5"},
                      RangeCase{"ApertureAboveTheLens",
                                "aperture_range=2.8:22",
                                R"({"aperture": 32})",
                                R"("set_ok": false, "fired": true)",
                                {kInvalid},
                                "ERROR:Failed to set aperture to f/32.0"},
                      RangeCase{"ApertureAtBothEnds",
                                "aperture_range=2.8:22",
                                R"({"aperture": 2.8})",
                                R"("set_ok": true, "fired": true)",
                                {kOk},
                                ""},
                      RangeCase{"ApertureTop",
                                "aperture_range=2.8:22",
                                R"({"aperture": 22})",
                                R"("set_ok": true, "fired": true)",
                                {kOk},
                                ""},
                      // A refused ISO alone leaves "set_ok" true, as for any ISO refusal.
                      RangeCase{"IsoAboveTheBody",
                                "iso_range=100:51200",
                                R"({"iso": 1000000})",
                                R"("set_ok": true, "fired": true)",
                                {kInvalid},
                                "ERROR:Failed to set ISO to 1000000"},
                      RangeCase{"IsoBelowTheBody",
                                "iso_range=100:51200",
                                R"({"iso": 50})",
                                R"("set_ok": true, "fired": true)",
                                {kInvalid},
                                "ERROR:Failed to set ISO to 50"},
                      RangeCase{"IsoAutoPasses",
                                "iso_range=100:51200",
                                R"({"iso": "auto"})",
                                R"("set_ok": true, "fired": true)",
                                {kOk},
                                ""},
                      RangeCase{"ShutterFasterThanTheBody",
                                "shutter_range=1/4000:30",
                                R"({"shutter_s": 0.000125})",
                                R"("set_ok": false, "fired": true)",
                                {kInvalid},
                                "ERROR:Failed to set shutter speed to 1/8000s"},
                      RangeCase{"ShutterSlowerThanTheBody",
                                "shutter_range=1/4000:30",
                                R"({"shutter_s": 60})",
                                R"("set_ok": false, "fired": true)",
                                {kInvalid},
                                "ERROR:Failed to set shutter speed to 60.0s"},
                      RangeCase{"ShutterAtTheEnds",
                                "shutter_range=1/4000:30",
                                R"({"shutter_s": 30})",
                                R"("set_ok": true, "fired": true)",
                                {kOk},
                                ""},
                      RangeCase{"ShutterFastestEnd",
                                "shutter_range=1/4000:30",
                                R"({"shutter_s": 0.00025})",
                                R"("set_ok": true, "fired": true)",
                                {kOk},
                                ""},
                      // One refusal does not stop the settings after it.
                      RangeCase{"OnlyTheOutsideValueRefused",
                                "iso_range=100:51200,aperture_range=2.8:22",
                                R"({"iso": 200, "aperture": 1.4, "shutter_s": 0.004})",
                                R"("set_ok": false, "fired": true)",
                                {kOk, kInvalid, kOk},
                                "ERROR:Failed to set critical exposure settings: aperture"},
                      // The default camera takes anything the table encodes.
                      RangeCase{"NoRangeByDefault",
                                "",
                                R"({"iso": 1000000, "aperture": 0.5})",
                                R"("set_ok": true, "fired": true)",
                                {kOk, kOk},
                                ""}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(RangesLeaveTheCamera, ARefusedValueIsNotTaken) {
  RealismSession s("iso_range=100:51200,aperture_range=2.8:22,shutter_range=1/8000:60");
  s.connect();
  s.fire(R"({"iso": 1000000, "aperture": 0.5, "shutter_s": 0.00001})");
  EXPECT_EQ(s.camera->iso(), 400u);
  EXPECT_EQ(s.camera->aperture(), 80);
  // 1/100000 s snaps to 1/8000 s, which the body has.
  EXPECT_EQ(s.camera->shutter(), 8000000u);
  EXPECT_THAT(s.line(R"({"id": 2, "cmd": "status"})"),
              HasSubstr(R"("settings": {"iso": 400, "aperture": 8.0, "shutter_speed": 8000})"));
}

// ---- a full card ----

TEST(CardFull, TheReleaseIsRefusedAndStorageShowsNoRoom) {
  RealismSession s("card_full");
  s.connect();
  test::LogCapture log;
  EXPECT_THAT(text(s.fire("{}")), HasSubstr(R"("set_ok": true, "fired": false)"));
  EXPECT_THAT(log.lines(), Contains("ERROR:Capture failed: 0x200c"));
  EXPECT_EQ(s.line(R"({"id": 3, "cmd": "storage"})"),
            R"({"id": 3, "ok": true, "free_bytes": 0, "storages": 1})");
  EXPECT_EQ(s.images(), 0u);
}

// ---- staged unplugs ----

// What the service answers once the camera is gone: every request that
// needs it fails, "list" finds nothing, and the service answers on.
void expect_gone(RealismSession& s) {
  const std::string gone = usb::error_text(usb::kErrorNoDevice);
  EXPECT_EQ(s.line(R"({"id": 10, "cmd": "status"})"),
            R"({"id": 10, "ok": false, "error": ")" + gone + "\"}");
  EXPECT_EQ(s.line(R"({"id": 11, "cmd": "fire"})"),
            R"({"id": 11, "ok": false, "error": ")" + gone + "\"}");
  EXPECT_EQ(s.line(R"({"id": 12, "cmd": "storage"})"),
            R"({"id": 12, "ok": true, "free_bytes": null, "error": ")" + gone + "\"}");
  EXPECT_EQ(s.line(R"({"id": 13, "cmd": "connect"})"),
            R"({"id": 13, "ok": false, "error": "No Panasonic camera found on USB"})");
}

struct UnplugCase {
  const char* name;
  const char* keys;
  std::vector<const char*> requests;  // all answered as if nothing happened
};
void PrintTo(const UnplugCase& c, std::ostream* os) {
  *os << c.name;
}

class UnplugAfterShots : public ::testing::TestWithParam<UnplugCase> {};

TEST_P(UnplugAfterShots, TheLastShotIsAnsweredThenTheCameraIsGone) {
  const UnplugCase& c = GetParam();
  RealismSession s(c.keys);
  s.connect();
  for (std::size_t i = 0; i < c.requests.size(); ++i) {
    EXPECT_THAT(text(s.fire(c.requests[i])), HasSubstr(R"("fired": true)")) << c.requests[i];
    if (i + 1 < c.requests.size()) {
      EXPECT_FALSE(s.camera->disconnected()) << "after shot " << i;
    }
  }
  EXPECT_TRUE(s.camera->disconnected());
  expect_gone(s);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnplugAfterShots,
    ::testing::Values(UnplugCase{"AfterOne", "unplug_after_shots=1", {"{}"}},
                      UnplugCase{"AfterThree", "unplug_after_shots=3", {"{}", "{}", "{}"}},
                      // A hold is one shot, however many frames it stores.
                      UnplugCase{"AHoldIsOneShot",
                                 "drive=1,burst_frames=5,unplug_after_shots=2",
                                 {R"({"hold_s": 1})", "{}"}}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(UnplugAfterShotsCount, ShotsBeforeTheLastLeaveTheCameraThere) {
  RealismSession s("unplug_after_shots=3");
  s.connect();
  s.fire("{}");
  s.fire("{}");
  EXPECT_FALSE(s.camera->disconnected());
  EXPECT_THAT(s.line(R"({"id": 1, "cmd": "status"})"), HasSubstr(R"("ok": true)"));
  s.fire("{}");
  EXPECT_TRUE(s.camera->disconnected());
}

TEST(UnplugAtTime, CountedFromTheFirstSessionOpening) {
  RealismSession s("unplug_at_ms=5000");
  s.advance(60);  // before "connect" the clock does not run for it
  s.connect();
  EXPECT_THAT(s.line(R"({"id": 1, "cmd": "status"})"), HasSubstr(R"("ok": true)"));
  s.advance(4.999);
  EXPECT_THAT(s.line(R"({"id": 2, "cmd": "status"})"), HasSubstr(R"("ok": true)"));
  EXPECT_FALSE(s.camera->disconnected());
  s.advance(0.001);
  EXPECT_TRUE(s.camera->disconnected());
  expect_gone(s);
  EXPECT_EQ(s.line(R"({"id": 14, "cmd": "list"})"), R"({"id": 14, "ok": true, "devices": []})");
}

// A hold that the unplug time falls into: the stop finds the camera gone.
TEST(UnplugAtTime, DuringAHoldTheStopFails) {
  RealismSession s("unplug_at_ms=1000");
  s.connect();
  EXPECT_THROW(s.fire(R"({"hold_s": 2})"), std::exception);
  expect_gone(s);
}

// Without a test clock the time passes for real.
TEST(UnplugAtTime, OnTheRealClock) {
  SimSession s;
  // Long enough that the session is open before the cable goes, however
  // loaded the machine; short enough to wait for.
  sim::apply_camera_settings(*s.camera, "unplug_at_ms=1000");
  s.connect();
  EXPECT_TRUE(eventually([&] { return s.camera->disconnected(); }));
  EXPECT_EQ(s.line(R"({"id": 1, "cmd": "status"})"),
            R"({"id": 1, "ok": false, "error": ")" + usb::error_text(usb::kErrorNoDevice) + "\"}");
}

// ---- the built-in camera of the programs ----

TEST(BuiltInCamera, TheServiceCameraHasTheLimitsOfATypicalBody) {
  const auto run = test::run_program(TAVRO_HELPER_BIN, {"--simulated-camera"},
                                     "{\"id\": 1, \"cmd\": \"connect\"}\n"
                                     "{\"id\": 2, \"cmd\": \"fire\", \"aperture\": 0.5}\n"
                                     "{\"id\": 3, \"cmd\": \"fire\", \"aperture\": 5.6}\n");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_THAT(run.out, HasSubstr(R"({"id": 2, "ok": true, "latency_ms": )"));
  EXPECT_THAT(run.out, HasSubstr(R"("set_ok": false, "fired": true)"));
  EXPECT_THAT(run.out, HasSubstr(R"("set_ok": true, "fired": true)"));
  EXPECT_THAT(run.err, HasSubstr("Failed to set aperture to f/0.5"));
}

TEST(BuiltInCamera, TheToolCameraRefusesAnApertureTheLensLacks) {
  const auto bad =
      test::run_program(TAVRO_PTP_BIN, {"settings", "--aperture", "0.5", "--simulated-camera"});
  EXPECT_EQ(bad.exit_code, 1) << bad.out << bad.err;
  const auto good =
      test::run_program(TAVRO_PTP_BIN, {"settings", "--aperture", "4", "--simulated-camera"});
  EXPECT_EQ(good.exit_code, 0) << good.out << good.err;
}

// The service, the tool and the self-test serve one built-in camera: the
// service's card holds the two earlier files the tool lists.
TEST(BuiltInCamera, TheServiceSeesTheEarlierFilesOnItsCard) {
  const auto run = test::run_program(TAVRO_HELPER_BIN, {"--simulated-camera"},
                                     "{\"id\": 1, \"cmd\": \"connect\"}\n"
                                     "{\"id\": 2, \"cmd\": \"files\"}\n");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_THAT(run.out, HasSubstr(R"({"id": 2, "ok": true, "files": [)"
                                 R"({"handle": )" +
                                 std::to_string(sim::kBuiltinJpegHandle) +
                                 R"(, "filename": "P1000002.JPG", )"
                                 R"("bytes": 400000, "format": "jpeg", "storage": 65537}, )"
                                 R"({"handle": )" +
                                 std::to_string(sim::kBuiltinFirstImageHandle) +
                                 R"(, "filename": "P1000001.RW2", )"
                                 R"("bytes": 1200000, "format": "raw", "storage": 65537}]})"));
}

// ---- the programs' described cameras ----

// A description file's cameras as the programs serve them: a silent
// operation holds the reply for the host's whole time-out (here the test's
// clock takes the wait), and each camera has its own serial number.
TEST(ProgramCameras, ASilenceCostsItsTimeOutsAndEachCameraHasItsOwnSerial) {
  char dir[] = "/tmp/tavro_program_cameras_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/silent.cameras";
  std::ofstream(file) << "silence=0x1004\nsilence=0x9404\n";
  std::atomic<std::int64_t> waited_ms{0};
  const auto backend = sim::backend_from_camera_file(file);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(backend->real_time_timeouts());
  backend->set_timeout_sleeper([&](std::chrono::milliseconds ms) { waited_ms += ms.count(); });
  Helper helper(backend);
  helper.set_sleeper([](double) {});
  const auto line = [&](std::string_view request) {
    std::string reply;
    handle_line(helper, *backend, request, reply);
    return reply;
  };

  EXPECT_THAT(line(R"({"id": 1, "cmd": "connect", "address": 5})"),
              HasSubstr(R"("serial": "SIM0001")"));
  std::int64_t before = waited_ms;
  EXPECT_EQ(line(R"({"id": 2, "cmd": "storage"})"),
            R"({"id": 2, "ok": true, "free_bytes": 0, "storages": 0})");
  EXPECT_EQ(waited_ms - before, 10000) << "5 s for the storage IDs, 5 s for the response";

  EXPECT_THAT(line(R"({"id": 3, "cmd": "connect", "address": 6})"),
              HasSubstr(R"("serial": "SIM0002")"));
  before = waited_ms;
  EXPECT_THAT(line(R"({"id": 4, "cmd": "fire"})"), HasSubstr(R"("fired": false)"));
  EXPECT_EQ(waited_ms - before, 3000) << "the release's time-out";
}

// The flag that gives a described camera the built-in camera's behaviour.
TEST(TypicalFlag, AppliesTheBuiltInSettings) {
  RealismSession s("typical");
  s.connect();
  EXPECT_THAT(text(s.fire(R"({"aperture": 0.5})")), HasSubstr(R"("set_ok": false)"));
  // The first shot's events are taken before the second shot is fired.
  ASSERT_TRUE(eventually([&] { return s.camera->pending_events() == 0; }));
  const auto before = Clock::now();
  s.fire(R"({"aperture": 4, "shutter_s": 2})");
  const auto after = Clock::now();
  // 2 s exposure and the typical 300 ms write.
  const std::optional<Clock::time_point> due = s.camera->next_event_due();
  ASSERT_TRUE(due);
  EXPECT_GE(*due, before + std::chrono::milliseconds(2300));
  EXPECT_LE(*due, after + std::chrono::milliseconds(2300));
}

}  // namespace
}  // namespace tavro::helper::session_test
