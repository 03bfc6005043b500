// "shoot" answers with its own release's files, whatever came before it:
// the camera's exposure mode and drive, events that come at once or name
// nothing, a refused setting, a shoot that gave up, a burst, a backlog of
// fires. Each row's shoots are checked against the camera's card: the files
// returned are the objects that shoot's release stored, byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "camera_description.hpp"
#include "helper_sim_fixture.hpp"

namespace tavro::helper::session_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// One request of a row. `own` shoots are checked against the card; the
// others (a fire, a shoot that gives up, a photographer's pause of `times`
// milliseconds) only prepare what follows.
struct Step {
  enum Kind { fire, shoot, own, reconnect, pause } kind;
  const char* fields = "";
  int times = 1;
};

struct Row {
  const char* name;
  const char* camera;  // the simulated body's description
  std::vector<Step> steps;
};

class OwnShotTest : public ::testing::TestWithParam<Row> {
 protected:
  std::unique_ptr<SimSession> s = std::make_unique<SimSession>();
  fs::path dir;

  void SetUp() override {
    char tmpl[] = "/tmp/tavro_own_shot_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    sim::apply_camera_settings(*s->camera, GetParam().camera);
    // A burst's frames are as many as its hold lasts.
    s->helper.set_sleeper(
        [](double sec) { std::this_thread::sleep_for(std::chrono::duration<double>(sec)); });
  }
  void TearDown() override {
    s->helper.close();
    fs::remove_all(dir);
  }

  std::string request(const char* cmd, std::string_view fields) {
    std::string req =
        std::string(R"({"id": 1, "cmd": ")") + cmd + R"(", "dir": ")" + dir.string() + "\"";
    if (!fields.empty()) req += std::string(", ") + std::string(fields);
    return s->line(req + "}");
  }

  std::set<std::uint32_t> card() const {
    std::set<std::uint32_t> handles;
    for (const auto& e : s->camera->objects()) handles.insert(e.handle);
    return handles;
  }

  // The shoot's reply names exactly the files its release stored, in the
  // order stored, and each saved file holds that object's bytes.
  void expect_own(const std::string& fields) {
    const std::set<std::uint32_t> before = card();
    const std::string reply = request("shoot", fields);
    std::vector<std::string> stored;
    std::vector<std::uint32_t> handles;
    for (const auto& e : s->camera->objects()) {
      if (before.count(e.handle) != 0 || e.format == ptp::PTP_OFC_Folder) continue;
      stored.push_back(e.name);
      handles.push_back(e.handle);
    }
    ASSERT_FALSE(stored.empty()) << "the release stored nothing: " << reply;
    EXPECT_EQ(filenames(reply), stored) << reply;
    EXPECT_THAT(reply, Not(HasSubstr("\"error\""))) << reply;
    for (std::size_t i = 0; i < handles.size(); ++i) {
      const auto bytes = s->camera->object_bytes(handles[i]);
      ASSERT_TRUE(bytes.has_value());
      const fs::path saved = dir / stored[i];
      EXPECT_TRUE(fs::exists(saved) && read_file(saved) == *bytes) << stored[i];
      fs::remove(saved);  // the next shoot of the row keeps the camera's name
    }
  }
};

TEST_P(OwnShotTest, EveryShootReturnsTheFilesItsReleaseStored) {
  s->connect();
  for (const Step& step : GetParam().steps) {
    for (int i = 0; i < step.times; ++i) {
      SCOPED_TRACE(::testing::Message() << "step " << step.fields << " #" << i);
      if (step.kind == Step::pause) {
        std::this_thread::sleep_for(std::chrono::milliseconds(step.times));
        break;
      }
      switch (step.kind) {
        case Step::fire:
          EXPECT_THAT(text(s->fire(std::string("{") + step.fields + "}")),
                      HasSubstr(R"("fired": true)"));
          break;
        case Step::shoot:
          request("shoot", step.fields);
          break;
        case Step::own:
          expect_own(step.fields);
          break;
        case Step::reconnect:
          s->connect();
          break;
        case Step::pause:
          break;
      }
      if (HasFatalFailure()) return;
    }
  }
}

const Row kRows[] = {
    // A shutter speed the body refuses in aperture priority: it exposes by
    // its own reading, and the speed asked for says nothing of when.
    {"RefusedShutterInAperturePriority",
     "typical,mode=aperture",
     {{Step::own, R"("shutter_s": 2, "timeout_s": 5)"}, {Step::own, R"("timeout_s": 5)", 2}}},
    {"RefusedLongShutterThenAReconnect",
     "typical,mode=aperture",
     {{Step::own, R"("shutter_s": 30, "timeout_s": 5)"},
      {Step::reconnect},
      {Step::own, R"("timeout_s": 5)", 2}}},
    // The shoot's shot is stored after the burst's frames, though announced
    // among them.
    {"AfterABurstInBurstDrive",
     "typical,drive=1",
     {{Step::fire, R"("hold_s": 0.5)"}, {Step::own, R"("timeout_s": 5)"}}},
    // Events that come at once, before a long exposure has ended.
    {"EventsAtOnceBeforeTheExposureEnded",
     "model=DC-S5M2,silence=0x1004",
     {{Step::own, R"("shutter_s": 0.1, "timeout_s": 5)", 2}}},
    // A shoot that gave up before its bare event came, which arrived before
    // the next shoot.
    {"BareEventsAfterAShootThatGaveUpAndAPause",
     "bare_stored_event,event_delay_ms=400",
     {{Step::shoot, R"("timeout_s": 0.1)"},
      {Step::pause, "", 500},
      {Step::own, R"("timeout_s": 5)"}}},
    // A body that writes each JPEG a while after its RAW, shots back to
    // back (once a shot showed that it stores pairs): the fire's JPEG is
    // announced after the shoot's RAW, and the shoot's own JPEG after that.
    {"JpegAnnouncedAfterTheNextShotsRaw",
     "capture=raw+jpeg,pair_gap_ms=400",
     {{Step::own, R"("timeout_s": 5)"}, {Step::fire}, {Step::own, R"("timeout_s": 5)"}}},
    {"JpegsAnnouncedAfterTheNextShotsRawOneAfterAnother",
     "capture=raw+jpeg,pair_gap_ms=400",
     {{Step::own, R"("timeout_s": 5)"}, {Step::fire, "", 2}, {Step::own, R"("timeout_s": 5)", 2}}},
    // A backlog of fires, never imported, does not make the shoot's own shot
    // doubtful or unrecordable.
    {"AfterMoreFiresThanReleasesAreKept",
     "capture=raw+jpeg,capture_sizes=2000:1000,free_objects=100000",
     {{Step::fire, "", 1100}, {Step::own, R"("timeout_s": 5)"}}},
    {"PastTheBoundOfPendingObjects",
     "capture=raw+jpeg,capture_sizes=2000:1000,free_objects=100000",
     {{Step::fire, "", 2100}, {Step::own, R"("timeout_s": 5)", 2}}},
};

INSTANTIATE_TEST_SUITE_P(Rows, OwnShotTest, ::testing::ValuesIn(kRows),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace tavro::helper::session_test
