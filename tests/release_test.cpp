// Shutter release (single, bulb start, bulb stop), bulb mode, the timed bulb
// and settings-then-release sequences, and live-view frame extraction.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sim_fixture.hpp"

namespace tavro::test {
namespace {

class ReleaseTest : public SimCameraTest {
 public:
  // Each command as (operation, first parameter).
  std::vector<std::pair<std::uint16_t, std::uint32_t>> steps() const {
    std::vector<std::pair<std::uint16_t, std::uint32_t>> out;
    for (const auto& c : commands()) out.emplace_back(c.code, c.params.empty() ? 0 : c.params[0]);
    return out;
  }
  void refuse_release(std::uint32_t sub_code) {
    camera->refuse(PANASONIC_OC_Capture, 0x2019, sub_code);
  }
};

using Step = std::pair<std::uint16_t, std::uint32_t>;
const Step kSetIso{PANASONIC_OC_SetPropertyValue, PANASONIC_PROP_ISO};
const Step kSetAperture{PANASONIC_OC_SetPropertyValue, PANASONIC_PROP_APERTURE};
const Step kSetShutter{PANASONIC_OC_SetPropertyValue, PANASONIC_PROP_SHUTTER};
const Step kCapture{PANASONIC_OC_Capture, PANASONIC_CAPTURE_SINGLE};
const Step kBulbStart{PANASONIC_OC_Capture, PANASONIC_CAPTURE_BULB_START};
const Step kBulbStop{PANASONIC_OC_Capture, PANASONIC_CAPTURE_BULB_STOP};

TEST_F(ReleaseTest, ReleaseCommandsAnswerAndLog) {
  struct Op {
    const char* name;
    std::function<bool(TavroPTP&)> run;
    std::uint32_t sub_code;
    std::string ok, refused, no_response;
  };
  const std::vector<Op> ops = {
      {"capture", [](TavroPTP& c) { return c.capture(); }, PANASONIC_CAPTURE_SINGLE,
       "INFO:Capture triggered successfully", "ERROR:Capture failed: ", "ERROR:Capture timeout"},
      {"bulb_start", [](TavroPTP& c) { return c.bulb_start(); }, PANASONIC_CAPTURE_BULB_START,
       "INFO:Bulb exposure started (shutter open)", "ERROR:Bulb start failed: ", "ERROR:Timeout"},
      {"bulb_stop", [](TavroPTP& c) { return c.bulb_stop(); }, PANASONIC_CAPTURE_BULB_STOP,
       "INFO:Bulb exposure stopped (shutter closed)", "ERROR:Bulb stop failed: ", "ERROR:Timeout"},
  };
  enum Expect { kOk, kRefused, kNoResponse };
  struct Reply {
    const char* name;
    std::optional<Bytes> chunk;  // nullopt: silence
    Expect expect;
    std::string code_text;
  };
  const std::vector<Reply> replies = {
      {"accepted", response(PTP_RC_OK, 0), kOk, ""},
      {"busy", response(0x2019, 0), kRefused, "0x2019"},
      {"small code", response(0x00ff, 0), kRefused, "0x00ff"},
      {"code 0", response(0, 0), kNoResponse, ""},
      {"short read", Bytes{0x0c, 0, 0, 0, 3, 0, 1, 0x20}, kNoResponse, ""},
      {"silence", std::nullopt, kNoResponse, ""},
  };
  // A transaction that ended without a response container leaves the pipe
  // to be drained (one short read) before the next command.
  bool drain_due = false;
  for (const auto& op : ops) {
    for (const auto& r : replies) {
      SCOPED_TRACE(std::string(op.name) + ", " + r.name);
      camera->clear_refusals();
      if (r.chunk) {
        // An answer carries its command's transaction ID.
        Bytes chunk = *r.chunk;
        const std::uint32_t tid = cam.transaction_id() + 1;
        for (std::size_t i = 0; i < 4 && 8 + i < chunk.size(); ++i) {
          chunk[8 + i] = static_cast<std::uint8_t>(tid >> (8 * i));
        }
        camera->script_reply({chunk}, PANASONIC_OC_Capture);
      } else {
        camera->silence(PANASONIC_OC_Capture);
      }
      camera->clear_record();
      log.clear();
      EXPECT_EQ(op.run(cam), r.expect == kOk);
      const std::string line = r.expect == kOk        ? op.ok
                               : r.expect == kRefused ? op.refused + r.code_text
                                                      : op.no_response;
      EXPECT_EQ(log.lines(), std::vector<std::string>{line});
      // One command, one response read, nothing else.
      auto host = camera->record().host;
      ASSERT_EQ(host.size(), 1u);
      EXPECT_EQ(host[0].size, 16u);
      EXPECT_EQ(host[0].code, PANASONIC_OC_Capture);
      EXPECT_EQ(host[0].params, std::vector<std::uint32_t>{op.sub_code});
      EXPECT_EQ(camera->record().read_timeouts_ms,
                drain_due ? (std::vector<std::optional<unsigned>>{2u, 3000u})
                          : (std::vector<std::optional<unsigned>>{3000u}));
      EXPECT_TRUE(pauses.empty());
      drain_due = !r.chunk || r.chunk->size() < 12;
    }
  }
}

TEST_F(ReleaseTest, BulbModeWritesTheBulbShutterValue) {
  camera->set_shutter(250000);
  EXPECT_TRUE(cam.set_bulb_mode());
  EXPECT_EQ(camera->shutter(), 0xFFFFFFFFu);
  EXPECT_EQ(steps(), std::vector<Step>{kSetShutter});

  camera->refuse(PANASONIC_OC_SetPropertyValue, 0x2019, PANASONIC_PROP_SHUTTER);
  EXPECT_FALSE(cam.set_bulb_mode());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO:Camera set to BULB mode",
                                                   "ERROR:Failed to set BULB mode"}));
}

TEST_F(ReleaseTest, LiveViewFrameIsFromTheFirstStartMarkerToTheFirstEndMarkerAfterIt) {
  struct Case {
    const char* name;
    Bytes payload;
    std::optional<Bytes> frame;
  };
  const std::vector<Case> cases = {
      {"header and trailer bytes around the frame",
       {0x00, 0x11, 0xFF, 0xD8, 1, 2, 3, 0xFF, 0xD9, 0x22, 0x33},
       Bytes{0xFF, 0xD8, 1, 2, 3, 0xFF, 0xD9}},
      {"two end markers: cut at the first",
       {0xFF, 0xD8, 5, 0xFF, 0xD9, 6, 0xFF, 0xD9},
       Bytes{0xFF, 0xD8, 5, 0xFF, 0xD9}},
      {"markers only", {0xFF, 0xD8, 0xFF, 0xD9}, Bytes{0xFF, 0xD8, 0xFF, 0xD9}},
      {"the end marker is a byte pair",
       {0xFF, 0xFF, 0xD8, 0xD9, 0xFF, 0xD9},
       Bytes{0xFF, 0xD8, 0xD9, 0xFF, 0xD9}},
      {"end marker only before the start", {0xFF, 0xD9, 1, 0xFF, 0xD8, 2}, std::nullopt},
      {"no start marker", {1, 2, 3, 0xFF, 0xD9}, std::nullopt},
      {"no end marker after the start", {0xFF, 0xD8, 1, 2}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    camera->set_live_view_frame(c.payload);
    camera->clear_record();
    EXPECT_EQ(cam.get_live_view_frame(), c.frame);
    auto host = camera->record().host;
    ASSERT_EQ(host.size(), 1u);
    EXPECT_EQ(host[0].size, 12u);
    EXPECT_EQ(host[0].code, PANASONIC_OC_GetLiveViewFrame);
    EXPECT_EQ(camera->record().read_timeouts_ms,
              (std::vector<std::optional<unsigned>>{2000u, 5000u}));
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ReleaseTest, LiveViewFrameOverOneReadComesWholeAndLeavesTheLinkInStep) {
  Bytes payload = pattern(100000);
  for (auto& b : payload) b &= 0x7F;  // no stray markers
  payload[10] = 0xFF;
  payload[11] = 0xD8;
  payload[99990] = 0xFF;
  payload[99991] = 0xD9;
  camera->set_live_view_frame(payload);
  auto frame = cam.get_live_view_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), 99982u);
  EXPECT_TRUE(std::equal(frame->begin(), frame->end(), payload.begin() + 10));
  EXPECT_TRUE(cam.capture());
}

TEST_F(ReleaseTest, LiveViewIgnoresTheResponseCode) {
  const Bytes frame = {0xFF, 0xD8, 7, 0xFF, 0xD9};
  camera->script_reply({data_container(PANASONIC_OC_GetLiveViewFrame, next_tid(), frame),
                        response(0x2019, next_tid())},
                       PANASONIC_OC_GetLiveViewFrame);
  EXPECT_EQ(cam.get_live_view_frame(), frame);
}

TEST_F(ReleaseTest, LiveViewWithoutAFrameIsAbsent) {
  camera->silence(PANASONIC_OC_GetLiveViewFrame);
  EXPECT_EQ(cam.get_live_view_frame(), std::nullopt);
  camera->clear_refusals();
  camera->refuse(PANASONIC_OC_GetLiveViewFrame, 0x2019);
  EXPECT_EQ(cam.get_live_view_frame(), std::nullopt);
}

TEST_F(ReleaseTest, TimedBulbSetsBulbPausesExposesAndStops) {
  EXPECT_TRUE(cam.bulb_capture(2.5, 400, 8.0));
  EXPECT_EQ(steps(),
            (std::vector<Step>{kSetIso, kSetAperture, kSetShutter, kBulbStart, kBulbStop}));
  EXPECT_EQ(pauses, (std::vector<double>{0.1, 2.5}));
  EXPECT_EQ(log.lines_from_info(),
            (std::vector<std::string>{
                "INFO:ISO set to 400", "INFO:Aperture set to f/8.0", "INFO:Camera set to BULB mode",
                "INFO:Bulb exposure started (shutter open)", "INFO:Exposing for 2.5 seconds...",
                "INFO:Bulb exposure stopped (shutter closed)"}));
  EXPECT_FALSE(camera->bulb_open());
}

TEST_F(ReleaseTest, TimedBulbStopsWhereAStepFails) {
  struct Case {
    const char* name;
    std::function<void(ReleaseTest&)> arm;
    bool result;
    std::vector<Step> steps;
    std::vector<double> pauses;
  };
  const std::vector<Case> cases = {
      {"iso refused: no matter",
       [](ReleaseTest& t) {
         t.camera->refuse(PANASONIC_OC_SetPropertyValue, 0x2019, PANASONIC_PROP_ISO);
       },
       true,
       {kSetIso, kSetShutter, kBulbStart, kBulbStop},
       {0.1, 1.5}},
      {"bulb mode refused",
       [](ReleaseTest& t) {
         t.camera->refuse(PANASONIC_OC_SetPropertyValue, 0x2019, PANASONIC_PROP_SHUTTER);
       },
       false,
       {kSetIso, kSetShutter},
       {}},
      {"bulb start refused: no stop",
       [](ReleaseTest& t) { t.refuse_release(PANASONIC_CAPTURE_BULB_START); },
       false,
       {kSetIso, kSetShutter, kBulbStart},
       {0.1}},
      {"bulb stop refused",
       [](ReleaseTest& t) { t.refuse_release(PANASONIC_CAPTURE_BULB_STOP); },
       false,
       {kSetIso, kSetShutter, kBulbStart, kBulbStop},
       {0.1, 1.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    camera->clear_refusals();
    c.arm(*this);
    camera->clear_record();
    pauses.clear();
    EXPECT_EQ(cam.bulb_capture(1.5, 400), c.result);
    EXPECT_EQ(steps(), c.steps);
    EXPECT_EQ(pauses, c.pauses);
  }
}

TEST_F(ReleaseTest, TimedBulbLeavesTheStopUnsentWhenTheLinkFailsDuringTheExposure) {
  cam.set_sleeper([this](double s) {
    pauses.push_back(s);
    if (pauses.size() == 2)
      camera->fail_transfers(usb::kErrorNoDevice, sim::Pipe::kAny, sim::kForever);
  });
  EXPECT_THROW(cam.bulb_capture(30), usb::UsbError);
  camera->clear_transfer_failures();
  EXPECT_EQ(steps(), (std::vector<Step>{kSetShutter, kBulbStart}));
}

TEST_F(ReleaseTest, SettingsThenRelease) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> refused_props;
    bool refuse_capture;
    bool result;
    std::vector<Step> steps;
    std::vector<double> pauses;
  };
  const std::vector<Case> cases = {
      {"all accepted", {}, false, true, {kSetIso, kSetAperture, kSetShutter, kCapture}, {0.1}},
      {"rejected iso still releases",
       {PANASONIC_PROP_ISO},
       false,
       true,
       {kSetIso, kSetAperture, kSetShutter, kCapture},
       {0.1}},
      {"rejected aperture: no release",
       {PANASONIC_PROP_APERTURE},
       false,
       false,
       {kSetIso, kSetAperture, kSetShutter},
       {}},
      {"rejected shutter: no release",
       {PANASONIC_PROP_SHUTTER},
       false,
       false,
       {kSetIso, kSetAperture, kSetShutter},
       {}},
      {"refused release", {}, true, false, {kSetIso, kSetAperture, kSetShutter, kCapture}, {0.1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    camera->clear_refusals();
    for (auto prop : c.refused_props) {
      camera->refuse(PANASONIC_OC_SetPropertyValue, 0x2019, prop);
    }
    if (c.refuse_capture) refuse_release(PANASONIC_CAPTURE_SINGLE);
    camera->clear_record();
    pauses.clear();
    EXPECT_EQ(cam.capture_with_settings(800, 5.6, 125), c.result);
    EXPECT_EQ(steps(), c.steps);
    EXPECT_EQ(pauses, c.pauses);
  }
}

TEST_F(ReleaseTest, SettingsThenReleaseWithNothingToSetOnlyReleases) {
  EXPECT_TRUE(cam.capture_with_settings());
  EXPECT_EQ(steps(), std::vector<Step>{kCapture});
  EXPECT_EQ(pauses, std::vector<double>{0.1});
}

}  // namespace
}  // namespace tavro::test
