// "manual_check" against the simulated camera: the verdict in each exposure
// mode, what the probe writes and puts back, and a probe cut short.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "helper_sim_fixture.hpp"

namespace tavro::helper::session_test {
namespace {

using ::testing::DoubleEq;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

using sim::ExposureMode;

// ---- verdicts ----

struct Verdict {
  const char* name;
  // Applied to the camera before the helper connects, so the session starts out in the state under
  // test.
  std::function<void(sim::Camera&)> setup;
  const char* reply;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Verdict. Failures then show the case name instead of raw bytes.
void PrintTo(const Verdict& c, std::ostream* os) {
  *os << c.name;
}

class ManualCheckVerdict : public ::testing::TestWithParam<Verdict> {};

TEST_P(ManualCheckVerdict, Reply) {
  SimSession s;
  GetParam().setup(*s.camera);
  s.connect();
  // The reply is compared as text, so the order of its keys is part of what is checked, not just
  // their values.
  EXPECT_EQ(text(reply_fields(s.helper.manual_check())), GetParam().reply);
}

std::function<void(sim::Camera&)> mode(ExposureMode m) {
  // The mode is captured by value because the returned function is called long after this one has
  // ended.
  return [m](sim::Camera& c) { c.set_exposure_mode(m); };
}
std::function<void(sim::Camera&)> no_aperture(ExposureMode m) {
  return [m](sim::Camera& c) {
    c.set_exposure_mode(m);
    // An aperture that cannot be read is what the helper takes for a manual lens. It is then
    // reported as not controllable, in whatever mode the camera is.
    c.set_aperture_readable(false);
  };
}

// In these rows is_manual follows shutter_settable. Shutter and aperture both settable give "M",
// the aperture alone "A", neither "P/Auto". A settable shutter with an aperture that reads but
// does not move gives "M?" and aperture_unconfirmed, because shutter priority and a slow lens look
// the same from here. With a manual lens the aperture has no vote, so aperture priority ends as
// "P/Auto".
INSTANTIATE_TEST_SUITE_P(
    Cases, ManualCheckVerdict,
    ::testing::Values(
        Verdict{
            "manual", mode(ExposureMode::kManual),
            R"({"shutter_settable": true, "aperture_settable": true, "aperture_controllable": true, )"
            R"("auto_iso": false, "iso_settable": true, "is_manual": true, "mode_guess": "M"})"},
        Verdict{
            "aperture_priority", mode(ExposureMode::kAperturePriority),
            R"({"shutter_settable": false, "aperture_settable": true, "aperture_controllable": true, )"
            R"("auto_iso": false, "iso_settable": true, "is_manual": false, "mode_guess": "A"})"},
        Verdict{
            "shutter_priority", mode(ExposureMode::kShutterPriority),
            R"({"shutter_settable": true, "aperture_settable": false, "aperture_controllable": true, )"
            R"("auto_iso": false, "iso_settable": true, "is_manual": true, "mode_guess": "M?", )"
            R"("aperture_unconfirmed": true})"},
        Verdict{
            "program", mode(ExposureMode::kProgram),
            R"({"shutter_settable": false, "aperture_settable": false, "aperture_controllable": true, )"
            R"("auto_iso": false, "iso_settable": true, "is_manual": false, "mode_guess": "P/Auto"})"},
        Verdict{
            "manual_lens_in_manual", no_aperture(ExposureMode::kManual),
            R"({"shutter_settable": true, "aperture_settable": false, "aperture_controllable": false, )"
            R"("auto_iso": false, "iso_settable": true, "is_manual": true, "mode_guess": "M", )"
            R"("manual_lens": true})"},
        Verdict{
            "manual_lens_in_program", no_aperture(ExposureMode::kProgram),
            R"({"shutter_settable": false, "aperture_settable": false, "aperture_controllable": false, )"
            R"("auto_iso": false, "iso_settable": true, "is_manual": false, "mode_guess": "P/Auto", )"
            R"("manual_lens": true})"},
        Verdict{
            "manual_lens_in_aperture_priority", no_aperture(ExposureMode::kAperturePriority),
            R"({"shutter_settable": false, "aperture_settable": false, "aperture_controllable": false, )"
            R"("auto_iso": false, "iso_settable": true, "is_manual": false, "mode_guess": "P/Auto", )"
            R"("manual_lens": true})"},
        Verdict{
            "aperture_slower_than_six_reads",
            [](sim::Camera& c) { c.set_aperture_settle_reads(7); },
            R"({"shutter_settable": true, "aperture_settable": false, "aperture_controllable": true, )"
            R"("auto_iso": false, "iso_settable": true, "is_manual": true, "mode_guess": "M?", )"
            R"("aperture_unconfirmed": true})"},
        Verdict{
            "aperture_on_the_sixth_read", [](sim::Camera& c) { c.set_aperture_settle_reads(6); },
            R"({"shutter_settable": true, "aperture_settable": true, "aperture_controllable": true, )"
            R"("auto_iso": false, "iso_settable": true, "is_manual": true, "mode_guess": "M"})"},
        Verdict{
            "auto_iso_locked", [](sim::Camera& c) { c.set_auto_iso(true); },
            R"({"shutter_settable": true, "aperture_settable": true, "aperture_controllable": true, )"
            R"("auto_iso": true, "iso_settable": false, "is_manual": true, "mode_guess": "M"})"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(ManualCheck, ReplyLineThroughTheCommandLoop) {
  SimSession s;
  s.connect();
  // The command loop puts the id and "ok" in front and the verdict's fields on the same level, not
  // in a nested object.
  EXPECT_EQ(s.line(R"({"id": 5, "cmd": "manual_check"})"),
            R"({"id": 5, "ok": true, "shutter_settable": true, "aperture_settable": true, )"
            R"("aperture_controllable": true, "auto_iso": false, "iso_settable": true, )"
            R"("is_manual": true, "mode_guess": "M"})");
}

// ---- what the probe writes and puts back ----

TEST(ManualCheck, ProbesEachSettingAndPutsItBack) {
  SimSession s;  // M, ISO 400, f/8.0, 1/250 s
  s.connect_fresh();
  // The traffic shows raw units. The shutter is the denominator times 1000, so 500000 is 1/500 s,
  // and the aperture is in tenths, so 110 is f/11. A probe has to differ from the current value,
  // or reading it back would prove nothing.
  auto w = s.wire_of([&] { s.helper.manual_check(); });
  // Already at 1/250 s: probed with 1/500 s. Already at ISO 400: probed with 200.
  EXPECT_THAT(w,
              ElementsAre("get shutter", "set shutter 500000", "get shutter", "set shutter 250000",
                          "get aperture", "set aperture 110", "get aperture", "set aperture 80",
                          "get iso", "set iso 200", "get iso", "set iso 400"));
  // One pause belongs to each probing write, to let the camera settle before the read-back. The
  // three writes that put values back are not followed by one.
  EXPECT_THAT(s.sleeps, ElementsAre(DoubleEq(0.05), DoubleEq(0.05), DoubleEq(0.05)));
  EXPECT_EQ(s.camera->shutter(), 250000u);
  EXPECT_EQ(s.camera->aperture(), 80);
  EXPECT_EQ(s.camera->iso(), 400u);
}

TEST(ManualCheck, OtherStartingPointsGetTheUsualTargets) {
  SimSession s;
  // 1/125 s and ISO 800 differ from the usual targets of 1/250 s and ISO 400, so these can be
  // written as they are, without the alternatives of the test above.
  s.camera->set_shutter(125000);
  s.camera->set_iso(800);
  s.connect_fresh();
  auto w = s.wire_of([&] { s.helper.manual_check(); });
  EXPECT_THAT(w,
              ElementsAre("get shutter", "set shutter 250000", "get shutter", "set shutter 125000",
                          "get aperture", "set aperture 110", "get aperture", "set aperture 80",
                          "get iso", "set iso 400", "get iso", "set iso 800"));
}

// The shutter goes back as the exact raw value first read: exposures longer
// than 1 s and bulb read as numbers that the ladder would turn into another
// speed, and 1/1.3 s reads as 1.
class ManualCheckShutterRestore : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(ManualCheckShutterRestore, OneWriteOfTheRawValue) {
  const std::uint32_t raw = GetParam();
  SimSession s;
  s.camera->set_shutter(raw);
  s.connect_fresh();
  auto w = s.wire_of([&] { s.helper.manual_check(); });
  // Stops the test before the iterators below could run past the end of a shorter list.
  ASSERT_GE(w.size(), 5u);
  // The aperture read in fifth place shows that the shutter was put back with a single write. For
  // 2 s the value written is 2147485648, which is 0x800007D0.
  EXPECT_THAT(std::vector<std::string>(w.begin(), w.begin() + 5),
              ElementsAre("get shutter", "set shutter 250000", "get shutter",
                          "set shutter " + std::to_string(raw), "get aperture"));
  EXPECT_EQ(s.camera->shutter(), raw);
}

// With the top bit set the other bits are thousandths of a second: 0x7D0 is 2000, so 2 s, and
// 0xEA60 is 60000, so 60 s. Without it the value is a denominator times 1000, which makes 1300
// 1/1.3 s.
INSTANTIATE_TEST_SUITE_P(Cases, ManualCheckShutterRestore,
                         ::testing::Values(0x800007D0u /* 2 s */, 0x8000EA60u /* 60 s */,
                                           1300u /* 1/1.3 s */, 0xFFFFFFFFu /* bulb */),
                         [](const auto& test_info) { return "raw_" + std::to_string(test_info.param); });

TEST(ManualCheck, ReadingsOfZeroOrAbsentAreLeftAtTheProbe) {
  struct Case {
    std::uint32_t shutter;  // 0 reads as absent, 500 as 0
    std::uint32_t iso;      // reads as 0
  } cases[] = {{0, 0}, {500, 0}};
  // Neither case gives a first shutter or ISO reading that could be restored, so the write that
  // would put it back is missing from the traffic. The aperture is readable and does go back to
  // f/8.
  for (const auto& c : cases) {
    SimSession s;
    s.camera->set_shutter(c.shutter);
    s.camera->set_iso(c.iso);
    s.connect_fresh();
    json::Object reply;
    auto w = s.wire_of([&] { reply = reply_fields(s.helper.manual_check()); });
    EXPECT_THAT(w, ElementsAre("get shutter", "set shutter 250000", "get shutter", "get aperture",
                               "set aperture 110", "get aperture", "set aperture 80", "get iso",
                               "set iso 400", "get iso"))
        << c.shutter;
    // The verdict is still a full "M": whether a setting can be changed is judged from the
    // read-back after the probe, not from the first reading.
    EXPECT_EQ(
        text(reply),
        R"({"shutter_settable": true, "aperture_settable": true, "aperture_controllable": true, )"
        R"("auto_iso": false, "iso_settable": true, "is_manual": true, "mode_guess": "M"})");
    // The camera is left at the probing values, 1/250 s and ISO 400.
    EXPECT_EQ(s.camera->shutter(), 250000u);
    EXPECT_EQ(s.camera->iso(), 400u);
  }
}

TEST(ManualCheck, AutoIsoIsPutBackAsAuto) {
  SimSession s;
  // Here auto ISO is a value of the ISO setting that can be overwritten, so iso_settable stays
  // true. In the "auto_iso_locked" case above the camera holds on to it and iso_settable is false.
  s.camera->set_iso(ptp::PANASONIC_ISO_AUTO);
  s.connect_fresh();
  json::Object reply;
  auto w = s.wire_of([&] { reply = reply_fields(s.helper.manual_check()); });
  ASSERT_GE(w.size(), 4u);
  // The last write carries the raw auto value in decimal, not the 400 that was probed or a speed
  // from the ladder.
  EXPECT_THAT(std::vector<std::string>(w.end() - 4, w.end()),
              ElementsAre("get iso", "set iso 400", "get iso", "set iso 268435556"));
  EXPECT_EQ(s.camera->iso(), ptp::PANASONIC_ISO_AUTO);
  EXPECT_EQ(
      text(reply),
      R"({"shutter_settable": true, "aperture_settable": true, "aperture_controllable": true, )"
      R"("auto_iso": true, "iso_settable": true, "is_manual": true, "mode_guess": "M"})");
}

// The probing aperture is the stop nearest to 1.4 times the first reading,
// or to it divided by 1.4 from f/11 on.
TEST(ManualCheck, ApertureProbeValues) {
  struct Case {
    std::uint16_t first;  // tenths
    std::uint32_t probe;
  } cases[] = {{80, 110}, {110, 80}, {28, 40}, {320, 220}, {14, 20}, {100, 140}, {63, 90}};
  for (const auto& c : cases) {
    SimSession s;
    s.camera->set_aperture(c.first);
    s.connect_fresh();
    auto w = s.wire_of([&] { s.helper.manual_check(); });
    ASSERT_GE(w.size(), 8u);
    // The first four entries belong to the shutter probe, so the aperture steps start at index 4.
    EXPECT_THAT(std::vector<std::string>(w.begin() + 4, w.begin() + 8),
                ElementsAre("get aperture", "set aperture " + std::to_string(c.probe),
                            "get aperture", "set aperture " + std::to_string(c.first)))
        << "f/" << c.first / 10.0;
  }
}

TEST(ManualCheck, ApertureReadBackStopsWhenItMoves) {
  struct Case {
    int settle_reads;
    int reads_after_write;
  } cases[] = {{1, 1}, {3, 3}, {6, 6}, {9, 6}};
  for (const auto& c : cases) {
    SimSession s;
    s.camera->set_aperture_settle_reads(c.settle_reads);
    s.connect_fresh();
    auto w = s.wire_of([&] { s.helper.manual_check(); });
    auto reads = std::count(w.begin(), w.end(), "get aperture");
    // The extra one is the reading taken before the probe. A lens that settles on the third read
    // gives 4 reads and 5 pauses.
    EXPECT_EQ(reads, 1 + c.reads_after_write) << c.settle_reads;
    // One pause after the shutter write, one before each aperture read, one
    // after the ISO write.
    EXPECT_EQ(s.sleeps.size(), static_cast<std::size_t>(2 + c.reads_after_write)) << c.settle_reads;
    EXPECT_THAT(s.sleeps, Each(DoubleEq(0.05)));
  }
}

TEST(ManualCheck, FlatApertureReadingIsNotPutBack) {
  SimSession s;
  // 1.4 times 0 is still 0, and the stop probed is f/1.4, written as 14. Since 0 is no aperture to
  // go back to, the ISO probe follows straight after the read-back.
  s.camera->set_aperture(0);
  s.connect_fresh();
  auto w = s.wire_of([&] { s.helper.manual_check(); });
  ASSERT_GE(w.size(), 7u);
  EXPECT_THAT(std::vector<std::string>(w.begin() + 4, w.begin() + 7),
              ElementsAre("get aperture", "set aperture 14", "get aperture"));
  EXPECT_EQ(w[7], "get iso");
}

// ---- a probe cut short ----

TEST(ManualCheck, UnpluggedDuringTheApertureProbe) {
  SimSession s;
  s.connect();
  // The second pause is the first of the aperture read-back.
  int pauses = 0;
  // The first pause follows the shutter write. By the second the shutter is settled and the
  // probing aperture has been written, so the next read meets the missing device.
  s.helper.set_sleeper([&](double) {
    if (++pauses == 2) s.backend->detach(s.camera);
  });
  // What was learned before the error stays in the reply. The verdict becomes null, the reason
  // carries the USB error text, and the settings not yet judged are left out.
  EXPECT_EQ(text(reply_fields(s.helper.manual_check())),
            std::string(R"({"shutter_settable": true, "is_manual": null, "reason": ")") +
                usb::error_text(usb::kErrorNoDevice) + "\"}");
  // Nothing is put back after an error.
  EXPECT_EQ(s.camera->aperture(), 110);
}

TEST(ManualCheck, UsbFailureOnTheFirstRead) {
  SimSession s;
  s.connect();
  // One failing write stops the first command from going out, so no setting is known and the reply
  // holds just the null verdict and the reason. It is still "ok": a probe that fails is a result,
  // not a failed command.
  s.camera->fail_transfers(usb::kErrorIo, sim::Pipe::kBulkOut, 1);
  EXPECT_EQ(s.line(R"({"id": 6, "cmd": "manual_check"})"),
            std::string(R"({"id": 6, "ok": true, "is_manual": null, "reason": ")") +
                usb::error_text(usb::kErrorIo) + "\"}");
}

TEST(ManualCheck, WithoutACamera) {
  SimSession s;
  // A missing camera is answered in the same shape as a USB failure, so a client needs a single
  // check for a null is_manual.
  EXPECT_EQ(s.line(R"({"id": 7, "cmd": "manual_check"})"),
            R"({"id": 7, "ok": true, "is_manual": null, "reason": "No camera connected"})");
}

TEST(ManualCheck, LeavesTheExposureCacheAlone) {
  SimSession s;
  s.connect();
  // The first shot fills the cache with these settings. As the check restores what it probes,
  // cache and camera still agree, and the same shot again sends the release alone. A cache dropped
  // by the check would show up as extra writes.
  s.fire(R"({"iso": 800, "aperture": 5.6, "shutter_s": 0.004})");
  s.helper.manual_check();
  EXPECT_THAT(s.wire_of([&] { s.fire(R"({"iso": 800, "aperture": 5.6, "shutter_s": 0.004})"); }),
              ElementsAre("release"));
}

}  // namespace
}  // namespace tavro::helper::session_test
