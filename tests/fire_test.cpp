// "fire" against the simulated camera: what each form puts on the wire, the
// exposure cache, bad input in every field, and the reply in each form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "helper_sim_fixture.hpp"

namespace tavro::helper::session_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Events of stored shots are held back, so that every reply's count is 0.
struct FireSession : SimSession {
  FireSession() {
    camera->set_event_delay(std::chrono::hours(1));
    connect_fresh();
  }
};

// The reply without its first member, which must be a "latency_ms" double.
std::string without_latency(const json::Object& reply) {
  EXPECT_FALSE(reply.empty());
  if (reply.empty()) return "";
  EXPECT_EQ(reply[0].first, "latency_ms");
  EXPECT_TRUE(reply[0].second.is_double());
  EXPECT_GE(reply[0].second.as_double(), 0.0);
  return text(json::Object(reply.begin() + 1, reply.end()));
}

// ---- the three forms ----

struct Form {
  const char* name;
  std::function<void(sim::Camera&)> setup;
  const char* request;
  std::vector<std::string> wire;
  const char* reply;  // after "latency_ms"
  std::vector<double> sleeps;
};
void PrintTo(const Form& c, std::ostream* os) {
  *os << c.name;
}

class FireForm : public ::testing::TestWithParam<Form> {};

TEST_P(FireForm, WireReplyAndPauses) {
  FireSession s;
  GetParam().setup(*s.camera);
  json::Object reply;
  auto w = s.wire_of([&] { reply = s.fire(GetParam().request); });
  EXPECT_THAT(w, ElementsAreArray(GetParam().wire));
  EXPECT_EQ(without_latency(reply), GetParam().reply);
  EXPECT_THAT(s.sleeps, ElementsAreArray(GetParam().sleeps));
}

void nothing(sim::Camera&) {}
// f/8 is the only aperture the lens takes: other writes are refused.
void reject_aperture(sim::Camera& c) {
  c.restrict_values(ptp::PANASONIC_PROP_APERTURE, {80});
}
void aperture_priority(sim::Camera& c) {
  c.set_exposure_mode(sim::ExposureMode::kAperturePriority);
}
void auto_iso_locked(sim::Camera& c) {
  c.set_auto_iso(true);
}
void refuse_release(sim::Camera& c) {
  c.refuse(ptp::PANASONIC_OC_Capture, ptp::PTP_RC_DeviceBusy, ptp::PANASONIC_CAPTURE_SINGLE);
}
void silent_release(sim::Camera& c) {
  c.silence(ptp::PANASONIC_OC_Capture, ptp::PANASONIC_CAPTURE_SINGLE);
}
void refuse_bulb_start(sim::Camera& c) {
  c.refuse(ptp::PANASONIC_OC_Capture, ptp::PTP_RC_DeviceBusy, ptp::PANASONIC_CAPTURE_BULB_START);
}

constexpr const char* kShot = R"({"set_ok": true, "fired": true, "confirmed": 0})";
constexpr const char* kBurst = R"({"set_ok": true, "fired": true, "burst": true, "confirmed": 0})";
constexpr const char* kBulb = R"({"set_ok": true, "bulb": true, "confirmed": 0})";

INSTANTIATE_TEST_SUITE_P(
    Cases, FireForm,
    ::testing::Values(
        Form{"first_shot",
             nothing,
             R"({"iso": 400, "aperture": 5.6, "shutter_s": 0.004})",
             {"set iso 400", "set aperture 56", "set shutter 250000", "release"},
             kShot,
             {}},
        Form{"no_fields", nothing, "{}", {"release"}, kShot, {}},
        Form{"two_seconds",
             nothing,
             R"({"shutter_s": 2})",
             {"set shutter 2147485648", "release"},
             kShot,
             {}},
        Form{"auto_iso_any_case",
             nothing,
             R"({"iso": "AuTo"})",
             {"set iso 268435556", "release"},
             kShot,
             {}},
        Form{"refused_release",
             refuse_release,
             "{}",
             {"release"},
             R"({"set_ok": true, "fired": false, "confirmed": 0})",
             {}},
        Form{"unanswered_release",
             silent_release,
             "{}",
             {"release"},
             R"({"set_ok": true, "fired": false, "confirmed": 0})",
             {}},
        Form{"rejected_aperture",
             reject_aperture,
             R"({"aperture": 4.0, "shutter_s": 0.01})",
             {"set aperture 40", "set shutter 100000", "release"},
             R"({"set_ok": false, "fired": true, "confirmed": 0})",
             {}},
        Form{"rejected_shutter",
             aperture_priority,
             R"({"shutter_s": 0.01})",
             {"set shutter 100000", "release"},
             R"({"set_ok": false, "fired": true, "confirmed": 0})",
             {}},
        Form{"rejected_iso_alone_is_not_critical",
             auto_iso_locked,
             R"({"iso": 800})",
             {"set iso 800", "release"},
             kShot,
             {}},
        Form{"burst_wins_over_bulb",
             nothing,
             R"({"hold_s": 2, "bulb_s": 5, "iso": 800, "aperture": 4, "shutter_s": 0.01})",
             {"set iso 800", "set aperture 40", "set shutter 100000", "bulb start", "bulb stop"},
             kBurst,
             {2.0}},
        Form{"burst_with_nothing_to_set",
             nothing,
             R"({"hold_s": 1})",
             {"bulb start", "bulb stop"},
             kBurst,
             {1.0}},
        Form{"burst_with_refused_press",
             refuse_bulb_start,
             R"({"hold_s": 0.5})",
             {"bulb start", "bulb stop"},
             kBurst,
             {0.5}},
        Form{"burst_with_rejected_aperture",
             reject_aperture,
             R"({"hold_s": 1, "aperture": 4.0})",
             {"set aperture 40", "bulb start", "bulb stop"},
             R"({"set_ok": false, "fired": true, "burst": true, "confirmed": 0})",
             {1.0}},
        Form{"burst_leaves_bulb_unexamined",
             nothing,
             R"({"hold_s": 1, "bulb_s": "long"})",
             {"bulb start", "bulb stop"},
             kBurst,
             {1.0}},
        Form{"bulb_writes_iso_but_no_shutter",
             nothing,
             R"({"bulb_s": 30, "iso": 800, "shutter_s": 0.01})",
             {"set iso 800", "bulb start", "bulb stop"},
             kBulb,
             {30.0}},
        Form{"bulb_with_rejected_iso",
             auto_iso_locked,
             R"({"bulb_s": 30, "iso": 800, "shutter_s": 0.01})",
             {"set iso 800", "bulb start", "bulb stop"},
             kBulb,
             {30.0}},
        Form{"bulb_with_rejected_aperture",
             reject_aperture,
             R"({"bulb_s": 2, "aperture": "4"})",
             {"set aperture 40", "bulb start", "bulb stop"},
             kBulb,
             {2.0}},
        Form{"bulb_ignores_shutter_text",
             nothing,
             R"({"bulb_s": 1, "shutter_s": "fast"})",
             {"bulb start", "bulb stop"},
             kBulb,
             {1.0}},
        Form{"zero_hold_falls_to_bulb",
             nothing,
             R"({"hold_s": 0, "bulb_s": 2})",
             {"bulb start", "bulb stop"},
             kBulb,
             {2.0}}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(Fire, RepeatedIdenticalShotIsOneCommandAndOneResponse) {
  FireSession s;
  const char* req = R"({"iso": 400, "aperture": 5.6, "shutter_s": 0.004})";
  s.fire(req);
  for (int i = 0; i < 3; ++i) {
    s.camera->clear_record();
    auto reply = s.fire(req);
    auto r = s.camera->record();
    ASSERT_EQ(r.host.size(), 1u) << "shot " << i;
    EXPECT_EQ(r.host[0].type, ptp::PTP_USB_CONTAINER_COMMAND);
    EXPECT_EQ(r.host[0].code, ptp::PANASONIC_OC_Capture);
    EXPECT_THAT(r.host[0].params, ElementsAre(ptp::PANASONIC_CAPTURE_SINGLE));
    ASSERT_EQ(r.camera.size(), 1u);
    EXPECT_EQ(r.camera[0].type, ptp::PTP_USB_CONTAINER_RESPONSE);
    EXPECT_EQ(r.camera[0].code, ptp::PTP_RC_OK);
    EXPECT_EQ(r.bulk_writes, 1u);
    EXPECT_EQ(r.bulk_reads, 1u);
    EXPECT_EQ(without_latency(reply), kShot);
  }
}

TEST(Fire, HoldFormsSpanTheWholeHold) {
  // The real pause: "latency_ms" runs from the press to the release.
  struct Case {
    const char* request;
    double seconds;
  } cases[] = {{R"({"hold_s": 0.03})", 0.03}, {R"({"bulb_s": 0.03})", 0.03}};
  for (const auto& c : cases) {
    FireSession s;
    s.helper.set_sleeper(real_sleep);
    auto reply = s.fire(c.request);
    ASSERT_TRUE(reply[0].second.is_double());
    EXPECT_GE(reply[0].second.as_double(), c.seconds * 1000) << c.request;
  }
}

TEST(Fire, WithoutACameraFails) {
  SimSession s;
  for (const char* req : {R"({"id": 1, "cmd": "fire"})", R"({"id": 1, "cmd": "fire", "hold_s": 1})",
                          R"({"id": 1, "cmd": "fire", "bulb_s": 1, "iso": 400})"}) {
    EXPECT_EQ(s.line(req), R"({"id": 1, "ok": false, "error": "No camera connected"})") << req;
  }
  EXPECT_TRUE(s.sleeps.empty());
}

TEST(Fire, ReplyMembersInOrderThroughTheCommandLoop) {
  struct Case {
    const char* request;
    std::vector<std::string> keys;
  } cases[] = {
      {R"({"id": 1, "cmd": "fire"})", {"id", "ok", "latency_ms", "set_ok", "fired", "confirmed"}},
      {R"({"id": 2, "cmd": "fire", "hold_s": 1})",
       {"id", "ok", "latency_ms", "set_ok", "fired", "burst", "confirmed"}},
      {R"({"id": 3, "cmd": "fire", "bulb_s": 1})",
       {"id", "ok", "latency_ms", "set_ok", "bulb", "confirmed"}},
  };
  FireSession s;
  for (const auto& c : cases) {
    auto reply = J(s.line(c.request));
    ASSERT_TRUE(reply.is_object());
    std::vector<std::string> keys;
    for (const auto& [k, v] : reply.as_object()) keys.push_back(k);
    EXPECT_EQ(keys, c.keys) << c.request;
  }
}

// ---- a release armed for an instant ----

double epoch_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string at_member(double offset_s) {
  return fmt::format(R"("at": {:.6f})", epoch_now() + offset_s);
}

// The settings go out first; the release command reaches the camera no
// sooner than the instant, and the reply says when it went out, just before
// the confirmation members.
TEST(FireAt, SendsTheSettingsThenReleasesAtTheInstant) {
  struct Case {
    const char* form;
    std::vector<std::string> keys;
  } cases[] = {
      {R"("iso": 800, "shutter_s": 500)",
       {"id", "ok", "latency_ms", "set_ok", "fired", "released_at", "confirmed"}},
      {R"("hold_s": 0.01)",
       {"id", "ok", "latency_ms", "set_ok", "fired", "burst", "released_at", "confirmed"}},
      {R"("bulb_s": 0.01)",
       {"id", "ok", "latency_ms", "set_ok", "bulb", "released_at", "confirmed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    FireSession s;
    s.camera->clear_record();
    const double at = epoch_now() + 0.15;
    const auto reply = J(s.line(fmt::format(R"({{"id": 1, "cmd": "fire", {}, "at": {:.6f}}})",
                                            c.form, at)));
    ASSERT_TRUE(reply.is_object());
    std::vector<std::string> keys;
    for (const auto& [k, v] : reply.as_object()) keys.push_back(k);
    EXPECT_EQ(keys, c.keys);
    const double released_at = reply.find("released_at")->as_double();
    EXPECT_GE(released_at, at);
    // The release is the first command the camera received at or after the
    // instant; every one before it came earlier.
    const auto commands = s.camera->record().commands();
    ASSERT_FALSE(commands.empty());
    const auto at_point = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(at)));
    std::size_t first_after = commands.size();
    for (std::size_t i = 0; i < commands.size(); ++i) {
      if (commands[i].received >= at_point) {
        first_after = i;
        break;
      }
    }
    ASSERT_LT(first_after, commands.size());
    EXPECT_EQ(commands[first_after].code, ptp::PANASONIC_OC_Capture);
    if (std::string_view(c.form).find("iso") != std::string_view::npos) {
      EXPECT_GT(first_after, 0u) << "the settings were sent before the wait";
    }
  }
}

TEST(FireAt, AnInstantPastOrTooFarAheadFailsBeforeAnythingIsSent) {
  struct Case {
    std::string at;
    const char* error;
  } cases[] = {
      {at_member(-0.5), "the instant is already past"},
      {at_member(61), "more than 60 s ahead"},
      {R"("at": "soon")", R"(invalid value for \"at\": \"soon\")"},
      {R"("at": true)", R"(invalid value for \"at\": true)"},
  };
  FireSession s;
  for (const auto& c : cases) {
    for (const char* cmd : {"fire", "shoot"}) {
      SCOPED_TRACE(c.at + " " + cmd);
      s.camera->clear_record();
      const std::string reply = s.line(fmt::format(
          R"({{"id": 1, "cmd": "{}", "dir": "/tmp", "iso": 800, {}}})", cmd, c.at));
      EXPECT_THAT(reply, ::testing::HasSubstr(R"("ok": false)"));
      EXPECT_THAT(reply, ::testing::HasSubstr(c.error));
      EXPECT_TRUE(s.camera->record().host.empty());
    }
  }
}

TEST(FireAt, AStopWhileArmedReleasesNothing) {
  FireSession s;
  s.camera->clear_record();
  s.helper.set_interrupted([] { return true; });
  const std::string reply = s.line(
      fmt::format(R"({{"id": 1, "cmd": "fire", "iso": 800, {}}})", at_member(30)));
  EXPECT_THAT(reply, ::testing::HasSubstr("stopped: a stop signal arrived before the release"));
  EXPECT_EQ(s.camera->record().count(ptp::PTP_USB_CONTAINER_COMMAND, ptp::PANASONIC_OC_Capture),
            0u);
}

// ---- the exposure cache ----

struct CacheCase {
  const char* name;
  std::vector<const char*> before;  // requests that set the cache (some may fail)
  const char* request;
  std::vector<std::string> wire;  // what `request` then sends
};
void PrintTo(const CacheCase& c, std::ostream* os) {
  *os << c.name;
}

class FireCache : public ::testing::TestWithParam<CacheCase> {};

TEST_P(FireCache, SendsOnlyWhatDiffers) {
  FireSession s;
  for (const char* before : GetParam().before) {
    try {
      s.fire(before);
    } catch (const std::exception&) {
      // Some cases set the cache up with a request that fails on purpose.
    }
  }
  EXPECT_THAT(s.wire_of([&] { s.fire(GetParam().request); }), ElementsAreArray(GetParam().wire));
}

const std::vector<std::string> kRelease = {"release"};

INSTANTIATE_TEST_SUITE_P(
    Cases, FireCache,
    ::testing::Values(
        CacheCase{"same_again",
                  {R"({"iso": 400, "aperture": 5.6, "shutter_s": 0.004})"},
                  R"({"iso": 400, "aperture": 5.6, "shutter_s": 0.004})",
                  kRelease},
        CacheCase{"aperture_whole_equals_double",
                  {R"({"aperture": 8.0})"},
                  R"({"aperture": 8})",
                  kRelease},
        CacheCase{"iso_whole_equals_double", {R"({"iso": 200.0})"}, R"({"iso": 200})", kRelease},
        CacheCase{"iso_true_equals_one", {R"({"iso": true})"}, R"({"iso": 1})", kRelease},
        CacheCase{
            "aperture_one_equals_true", {R"({"aperture": 1})"}, R"({"aperture": true})", kRelease},
        CacheCase{"iso_text_differs_from_number",
                  {R"({"iso": 400})"},
                  R"({"iso": "400"})",
                  {"set iso 400", "release"}},
        CacheCase{"iso_number_differs_from_text",
                  {R"({"iso": "400"})"},
                  R"({"iso": 400})",
                  {"set iso 400", "release"}},
        CacheCase{"aperture_text_differs_from_number",
                  {R"({"aperture": 8})"},
                  R"({"aperture": "8"})",
                  {"set aperture 80", "release"}},
        CacheCase{"auto_case_matters",
                  {R"({"iso": "auto"})"},
                  R"({"iso": "AUTO"})",
                  {"set iso 268435556", "release"}},
        CacheCase{"auto_again", {R"({"iso": "auto"})"}, R"({"iso": "auto"})", kRelease},
        CacheCase{"missing_aperture_empties_it",
                  {R"({"aperture": 8.0})", "{}"},
                  R"({"aperture": 8.0})",
                  {"set aperture 80", "release"}},
        CacheCase{"null_aperture_empties_it",
                  {R"({"aperture": 8.0})", R"({"aperture": null})"},
                  R"({"aperture": 8.0})",
                  {"set aperture 80", "release"}},
        CacheCase{"missing_iso_and_shutter_keep_them",
                  {R"({"iso": 400, "shutter_s": 0.004})", "{}"},
                  R"({"iso": 400, "shutter_s": 0.004})",
                  kRelease},
        CacheCase{"nearby_shutter_resends",
                  {R"({"shutter_s": 0.004})"},
                  R"({"shutter_s": 0.0040000001})",
                  {"set shutter 250000", "release"}},
        CacheCase{"shutter_whole_equals_double",
                  {R"({"shutter_s": 2})"},
                  R"({"shutter_s": 2.0})",
                  kRelease},
        CacheCase{"changed_shutter_alone",
                  {R"({"iso": 400, "shutter_s": 0.004})"},
                  R"({"iso": 400, "shutter_s": 0.008})",
                  {"set shutter 125000", "release"}},
        CacheCase{"zero_shutter_keeps_it",
                  {R"({"shutter_s": 0.004})", R"({"shutter_s": 0})"},
                  R"({"shutter_s": 0.004})",
                  kRelease},
        CacheCase{"failed_conversion_keeps_it",
                  {R"({"iso": 400, "aperture": 4})",
                   R"({"iso": 800, "aperture": 5.6, "shutter_s": "x"})"},
                  R"({"iso": 400, "aperture": 4})",
                  kRelease},
        CacheCase{"failed_hold_keeps_it",
                  {R"({"iso": 400})", R"({"iso": 400, "hold_s": NaN})"},
                  R"({"iso": 400})",
                  kRelease},
        CacheCase{"burst_empties_it",
                  {R"({"iso": 400, "shutter_s": 0.004})", R"({"hold_s": 1})"},
                  R"({"iso": 400, "shutter_s": 0.004})",
                  {"set iso 400", "set shutter 250000", "release"}},
        CacheCase{"bulb_empties_it",
                  {R"({"iso": 400, "shutter_s": 0.004})", R"({"bulb_s": 1})"},
                  R"({"iso": 400, "shutter_s": 0.004})",
                  {"set iso 400", "set shutter 250000", "release"}},
        CacheCase{"bulb_failing_after_its_iso_keeps_the_cache",
                  {R"({"iso": 400})", R"({"bulb_s": 1, "iso": 800, "aperture": "x"})"},
                  R"({"iso": 400})",
                  kRelease}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(FireCacheRules, RefusedReleaseEmptiesTheCache) {
  FireSession s;
  const char* req = R"({"iso": 800, "aperture": 4.0, "shutter_s": 0.01})";
  s.fire(req);
  s.camera->refuse(ptp::PANASONIC_OC_Capture, ptp::PTP_RC_DeviceBusy, ptp::PANASONIC_CAPTURE_SINGLE,
                   1);
  json::Object refused;
  EXPECT_THAT(s.wire_of([&] { refused = s.fire(req); }), ElementsAre("release"));
  EXPECT_EQ(without_latency(refused), R"({"set_ok": true, "fired": false, "confirmed": 0})");
  EXPECT_THAT(s.wire_of([&] { s.fire(req); }),
              ElementsAre("set iso 800", "set aperture 40", "set shutter 100000", "release"));
}

TEST(FireCacheRules, RejectedApertureIsStillCached) {
  FireSession s;
  reject_aperture(*s.camera);
  const char* req = R"({"aperture": 4.0})";
  auto first = s.fire(req);
  EXPECT_EQ(without_latency(first), R"({"set_ok": false, "fired": true, "confirmed": 0})");
  json::Object second;
  EXPECT_THAT(s.wire_of([&] { second = s.fire(req); }), ElementsAre("release"));
  EXPECT_EQ(without_latency(second), kShot);
}

TEST(FireCacheRules, UsbErrorsAndTheCache) {
  // An error while settings are sent leaves the cache as it was ...
  {
    FireSession s;
    s.fire(R"({"iso": 400})");
    s.camera->fail_transfers(usb::kErrorIo, sim::Pipe::kBulkOut, 1);
    EXPECT_THROW(s.fire(R"({"iso": 800})"), std::exception);
    EXPECT_THAT(s.wire_of([&] { s.fire(R"({"iso": 400})"); }), ElementsAre("release"));
  }
  // ... an error of the release leaves it as the request updated it.
  {
    FireSession s;
    s.fire(R"({"aperture": 8.0})");
    s.camera->fail_transfers(usb::kErrorIo, sim::Pipe::kBulkOut, 1);
    EXPECT_THROW(s.fire("{}"), std::exception);
    EXPECT_THAT(s.wire_of([&] { s.fire(R"({"aperture": 8.0})"); }),
                ElementsAre("set aperture 80", "release"));
  }
}

// ---- bad input ----

struct BadInput {
  const char* name;
  std::string request;
  bool fails;
  std::vector<std::string> wire;  // what reached the camera, also on failure
  std::vector<double> sleeps;
};
void PrintTo(const BadInput& c, std::ostream* os) {
  *os << c.request;
}

class FireBadInput : public ::testing::TestWithParam<BadInput> {};

TEST_P(FireBadInput, ErrorOrWire) {
  FireSession s;
  bool failed = false;
  std::string error;
  auto w = s.wire_of([&] {
    try {
      s.fire(GetParam().request);
    } catch (const std::exception& e) {
      failed = true;
      error = e.what();
    }
  });
  EXPECT_EQ(failed, GetParam().fails) << GetParam().request << " -> " << error;
  if (failed) {
    EXPECT_FALSE(error.empty());
  }
  EXPECT_THAT(w, ElementsAreArray(GetParam().wire)) << GetParam().request;
  EXPECT_THAT(s.sleeps, ElementsAreArray(GetParam().sleeps)) << GetParam().request;
}

const std::string k400Digits(400, '9');

BadInput fails(const char* name, std::string request, std::vector<std::string> wire = {}) {
  return BadInput{name, std::move(request), true, std::move(wire), {}};
}
BadInput sends(const char* name, std::string request, std::vector<std::string> wire,
               std::vector<double> sleeps = {}) {
  return BadInput{name, std::move(request), false, std::move(wire), std::move(sleeps)};
}

const std::vector<std::string> kHold = {"bulb start", "bulb stop"};

INSTANTIATE_TEST_SUITE_P(
    Iso, FireBadInput,
    ::testing::Values(
        fails("word", R"({"iso": "abc"})"),
        sends("numeric_text", R"({"iso": "400"})", {"set iso 400", "release"}),
        sends("numeric_text_spaces", R"({"iso": " 800 "})", {"set iso 800", "release"}),
        fails("fraction_text", R"({"iso": "400.0"})"), fails("empty_text", R"({"iso": ""})"),
        fails("array", R"({"iso": [400]})"), fails("empty_array", R"({"iso": []})"),
        fails("object", R"({"iso": {"v": 400}})"),
        sends("true", R"({"iso": true})", {"set iso 50", "release"}),
        sends("false", R"({"iso": false})", {"set iso 0", "release"}),
        sends("null", R"({"iso": null})", kRelease),
        sends("fraction_truncates", R"({"iso": 199.9})", {"set iso 200", "release"}),
        fails("nan", R"({"iso": NaN})"), fails("infinity", R"({"iso": Infinity})"),
        fails("exponent_overflow", R"({"iso": 1e400})"), fails("negative", R"({"iso": -5})"),
        fails("huge", R"({"iso": )" + k400Digits + "}"),
        fails("negative_huge", R"({"iso": -)" + k400Digits + "}")),
    [](const auto& test_info) { return std::string(test_info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Aperture, FireBadInput,
    ::testing::Values(
        fails("word", R"({"aperture": "f8"})"),
        sends("numeric_text", R"({"aperture": "8"})", {"set aperture 80", "release"}),
        sends("numeric_text_fraction", R"({"aperture": " 5.65 "})", {"set aperture 56", "release"}),
        fails("empty_text", R"({"aperture": ""})"), fails("array", R"({"aperture": [8]})"),
        fails("object", R"({"aperture": {}})"),
        sends("true", R"({"aperture": true})", {"set aperture 10", "release"}),
        sends("false", R"({"aperture": false})", {"set aperture 0", "release"}),
        sends("null", R"({"aperture": null})", kRelease),
        sends("largest", R"({"aperture": 6553.5})", {"set aperture 65535", "release"}),
        fails("too_large", R"({"aperture": 6553.6})"), fails("nan", R"({"aperture": NaN})"),
        fails("nan_text", R"({"aperture": "nan"})"), fails("infinity", R"({"aperture": Infinity})"),
        fails("infinity_text", R"({"aperture": "inf"})"), fails("negative", R"({"aperture": -1})"),
        fails("huge", R"({"aperture": )" + k400Digits + "}")),
    [](const auto& test_info) { return std::string(test_info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Shutter, FireBadInput,
    ::testing::Values(fails("numeric_text", R"({"shutter_s": "0.004"})"),
                      fails("word", R"({"shutter_s": "fast"})"),
                      sends("empty_text", R"({"shutter_s": ""})", kRelease),
                      fails("array", R"({"shutter_s": [0.004]})"),
                      sends("empty_array", R"({"shutter_s": []})", kRelease),
                      fails("object", R"({"shutter_s": {"s": 1}})"),
                      sends("empty_object", R"({"shutter_s": {}})", kRelease),
                      sends("true", R"({"shutter_s": true})", {"set shutter 1000", "release"}),
                      sends("false", R"({"shutter_s": false})", kRelease),
                      sends("null", R"({"shutter_s": null})", kRelease),
                      sends("zero", R"({"shutter_s": 0})", kRelease),
                      sends("negative", R"({"shutter_s": -0.5})", kRelease),
                      sends("nan", R"({"shutter_s": NaN})", kRelease),
                      sends("minus_infinity", R"({"shutter_s": -Infinity})", kRelease),
                      sends("beyond_the_ladder", R"({"shutter_s": 100000})",
                            {"set shutter 2147543648", "release"}),
                      fails("infinity", R"({"shutter_s": Infinity})"),
                      fails("huge", R"({"shutter_s": )" + k400Digits + "}"),
                      sends("negative_huge", R"({"shutter_s": -)" + k400Digits + "}", kRelease),
                      fails("denormal", R"({"shutter_s": 1e-320})")),
    [](const auto& test_info) { return std::string(test_info.param.name); });

INSTANTIATE_TEST_SUITE_P(Hold, FireBadInput,
                         ::testing::Values(fails("numeric_text", R"({"hold_s": "2"})"),
                                           sends("empty_text", R"({"hold_s": ""})", kRelease),
                                           fails("array", R"({"hold_s": [1]})"),
                                           sends("empty_array", R"({"hold_s": []})", kRelease),
                                           fails("object", R"({"hold_s": {"s": 1}})"),
                                           sends("empty_object", R"({"hold_s": {}})", kRelease),
                                           sends("true", R"({"hold_s": true})", kHold, {1.0}),
                                           sends("false", R"({"hold_s": false})", kRelease),
                                           sends("null", R"({"hold_s": null})", kRelease),
                                           sends("negative", R"({"hold_s": -1})", kRelease),
                                           sends("fraction", R"({"hold_s": 0.25})", kHold, {0.25}),
                                           fails("nan", R"({"hold_s": NaN})"),
                                           fails("infinity", R"({"hold_s": Infinity})"),
                                           fails("minus_infinity", R"({"hold_s": -Infinity})"),
                                           fails("huge", R"({"hold_s": )" + k400Digits + "}"),
                                           fails("negative_huge",
                                                 R"({"hold_s": -)" + k400Digits + "}")),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

INSTANTIATE_TEST_SUITE_P(Bulb, FireBadInput,
                         ::testing::Values(fails("numeric_text", R"({"bulb_s": "30"})"),
                                           sends("empty_text", R"({"bulb_s": ""})", kRelease),
                                           fails("array", R"({"bulb_s": [1]})"),
                                           sends("empty_array", R"({"bulb_s": []})", kRelease),
                                           fails("object", R"({"bulb_s": {"s": 1}})"),
                                           sends("true", R"({"bulb_s": true})", kHold, {1.0}),
                                           sends("false", R"({"bulb_s": false})", kRelease),
                                           sends("null", R"({"bulb_s": null})", kRelease),
                                           sends("negative", R"({"bulb_s": -1})", kRelease),
                                           fails("nan", R"({"bulb_s": NaN})"),
                                           fails("infinity", R"({"bulb_s": Infinity})"),
                                           fails("huge", R"({"bulb_s": )" + k400Digits + "}"),
                                           fails("infinity_after_a_zero_hold",
                                                 R"({"hold_s": 0, "bulb_s": Infinity})")),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// A value that cannot be converted stops the single shot and the burst before
// anything is sent, whichever field it is in; the timed bulb converts each
// value just before writing it.
INSTANTIATE_TEST_SUITE_P(
    Mixed, FireBadInput,
    ::testing::Values(
        fails("shot_bad_aperture", R"({"iso": 400, "aperture": "abc", "shutter_s": 0.004})"),
        fails("shot_bad_shutter", R"({"iso": 400, "aperture": 5.6, "shutter_s": "0.004"})"),
        fails("shot_bad_iso_last", R"({"aperture": 5.6, "shutter_s": 0.004, "iso": "high"})"),
        fails("shot_nan_aperture", R"({"iso": 400, "aperture": NaN})"),
        fails("shot_infinite_shutter", R"({"iso": 400, "aperture": 5.6, "shutter_s": Infinity})"),
        fails("burst_bad_aperture", R"({"hold_s": 1, "iso": 400, "aperture": "abc"})"),
        fails("burst_bad_shutter", R"({"hold_s": 1, "iso": 400, "shutter_s": "x"})"),
        fails("burst_bad_iso", R"({"hold_s": 1, "aperture": 4, "iso": [800]})"),
        fails("burst_text_hold", R"({"iso": 400, "aperture": 5.6, "hold_s": "2"})"),
        fails("bulb_infinite", R"({"iso": 400, "bulb_s": Infinity})"),
        fails("bulb_bad_aperture_after_iso", R"({"bulb_s": 1, "iso": 800, "aperture": "abc"})",
              {"set iso 800"}),
        fails("bulb_bad_iso_first", R"({"bulb_s": 1, "iso": "abc", "aperture": 4})")),
    [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
}  // namespace tavro::helper::session_test
