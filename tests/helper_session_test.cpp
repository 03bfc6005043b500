// The camera session: "connect", "status" and close against the simulated
// camera, their replies byte for byte, and what each puts on the wire.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "helper_sim_fixture.hpp"

namespace tavro::helper::session_test {
namespace {

using ::testing::ElementsAre;

// Compares the whole line, so the order of the members and the spacing count as well as the
// values. No setter runs first: battery 80 and drive mode 0 are what the simulated camera starts
// with.
TEST(HelperConnect, ReplyLineByteForByte) {
  SimSession s;
  EXPECT_EQ(s.line(R"({"id": 1, "cmd": "connect"})"),
            R"({"id": 1, "ok": true, "model": "DC-S5M2", "serial": "SIM0001", )"
            R"("device_version": "1.0", "battery": 80, "drive_mode": 0})");
}

TEST(HelperConnect, AsksInOrderForSessionInfoBatteryAndDriveAndNothingElse) {
  SimSession s;
  // ElementsAre fixes both order and number, so one more query during "connect" fails the test
  // even if the reply stays the same.
  auto w = s.wire_of([&] { s.connect(); });
  // What the card holds is learned by the first request that needs it.
  EXPECT_THAT(w, ElementsAre("open session", "device info", "battery", "get drive"));
  EXPECT_TRUE(s.camera->session_open());
}

TEST(HelperConnect, BurstDriveAndOddTextsReachTheReply) {
  SimSession s;
  auto info = s.camera->device_info();
  info.model = "S5\xc2\xb5";  // U+00B5: written as an escape, the line stays ASCII
  info.serial_number = "";
  // The quote inside the version must come back escaped as \" or the reply would no longer be
  // valid JSON.
  info.device_version = "2.1\"x";
  s.camera->set_device_info(info);
  s.camera->set_drive_mode(1);
  s.camera->set_battery(7);
  // The id is a string here and a number elsewhere; the reply has to repeat it in the type it came
  // in.
  EXPECT_EQ(s.line(R"({"id": "c", "cmd": "connect"})"),
            R"({"id": "c", "ok": true, "model": "S5\u00b5", "serial": "", )"
            R"("device_version": "2.1\"x", "battery": 7, "drive_mode": 1})");
}

// A query the camera refuses leaves its own fields null; "connect" succeeds.
struct Unavailable {
  const char* name;
  std::uint16_t op;
  // Battery and drive mode are read through operations that serve many properties, so the
  // parameter narrows the refusal to one of them. Device info has an operation of its own and
  // needs no parameter.
  std::optional<std::uint32_t> param;
  const char* fields;  // the reply after "ok"
};
void PrintTo(const Unavailable& c, std::ostream* os) {
  *os << c.name;
}

class HelperConnectUnavailable : public ::testing::TestWithParam<Unavailable> {};

TEST_P(HelperConnectUnavailable, FieldGoesNull) {
  SimSession s;
  // The refusal must be in place before the request, because the queries run inside "connect"
  // itself.
  s.camera->refuse(GetParam().op, ptp::PTP_RC_OperationNotSupported, GetParam().param);
  EXPECT_EQ(s.line(R"({"id": 2, "cmd": "connect"})"),
            std::string(R"({"id": 2, "ok": true, )") + GetParam().fields + "}");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HelperConnectUnavailable,
    ::testing::Values(
        Unavailable{
            "device_info", ptp::PTP_OC_GetDeviceInfo, std::nullopt,
            R"("model": null, "serial": null, "device_version": null, "battery": 80, "drive_mode": 0)"},
        Unavailable{
            "battery", ptp::PTP_OC_GetDevicePropValue, ptp::PTP_DPC_BatteryLevel,
            R"("model": "DC-S5M2", "serial": "SIM0001", "device_version": "1.0", "battery": null, "drive_mode": 0)"},
        Unavailable{
            "drive_mode", ptp::PANASONIC_OC_GetPropertyValue, ptp::PANASONIC_PROP_DRIVE_MODE,
            R"("model": "DC-S5M2", "serial": "SIM0001", "device_version": "1.0", "battery": 80, "drive_mode": null)"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// Two lengths on either side of the limit: 4 bytes make all three texts null, while 8 bytes make
// them empty strings. Battery and drive mode come from separate queries and keep their values in
// both cases.
TEST(HelperConnect, CutDeviceInfoGivesNullOrEmptyTexts) {
  // Under 8 bytes there is no record at all; 8 bytes give a record whose
  // texts all lie past the end of the data.
  struct Case {
    sim::Bytes dataset;
    const char* reply;
  } cases[] = {
      {{0x64, 0x00, 0x1C, 0x00},
       R"({"model": null, "serial": null, "device_version": null, "battery": 80, "drive_mode": 0})"},
      {{0x64, 0x00, 0x1C, 0x00, 0x00, 0x00, 0x6E, 0x00},
       R"({"model": "", "serial": "", "device_version": "", "battery": 80, "drive_mode": 0})"},
  };
  for (const auto& c : cases) {
    // A new session for each data set, so that no binding or open session carries over from the
    // case before.
    SimSession s;
    s.camera->set_device_info_raw(c.dataset);
    EXPECT_EQ(text(s.connect()), c.reply) << c.dataset.size() << " bytes";
  }
}

TEST(HelperConnect, FailuresReachTheReplyWithTheDriverText) {
  {
    SimSession s;
    // With the device gone from the bus, the search itself finds nothing, so this failure comes
    // before any session is attempted.
    s.backend->detach(s.camera);
    EXPECT_EQ(s.line(R"({"id": 3, "cmd": "connect"})"),
              R"({"id": 3, "ok": false, "error": "No Panasonic camera found on USB"})");
  }
  {
    SimSession s;
    // The camera answers, but with an error: its response code 0x2002 appears in the reply text.
    s.camera->refuse(ptp::PTP_OC_OpenSession, ptp::PTP_RC_GeneralError);
    EXPECT_EQ(s.line(R"({"id": 4, "cmd": "connect"})"),
              R"({"id": 4, "ok": false, "error": "Failed to open session: 0x2002"})");
  }
  {
    SimSession s;
    // Here no answer comes at all, which must end in an error reply and not in a request that
    // hangs.
    s.camera->silence(ptp::PTP_OC_OpenSession);
    EXPECT_EQ(s.line(R"({"id": 5, "cmd": "connect"})"),
              R"({"id": 5, "ok": false, "error": "Timeout"})");
  }
}

TEST(HelperConnect, SessionAlreadyOpenCountsAsSuccess) {
  SimSession s;
  s.connect();  // its session is never closed
  // Drops what the first "connect" recorded, so that the first answer read below belongs to the
  // second OpenSession.
  s.camera->clear_record();
  EXPECT_EQ(s.line(R"({"id": 6, "cmd": "connect"})"),
            R"({"id": 6, "ok": true, "model": "DC-S5M2", "serial": "SIM0001", )"
            R"("device_version": "1.0", "battery": 80, "drive_mode": 0})");
  auto answers = s.camera->record().camera;
  // The next check indexes the first answer, which must exist.
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers[0].code, ptp::PTP_RC_SessionAlreadyOpen);
}

// "address" and "bus" in every JSON type. The camera sits at bus 1, address 5.
struct Selector {
  const char* name;
  const char* members;  // inside the request object
  bool binds;
  // Null in the binding cases, where it is not read, and in failing cases whose wording the test
  // leaves open.
  const char* error;  // checked exactly when given; otherwise any non-empty text
};
void PrintTo(const Selector& c, std::ostream* os) {
  *os << c.name;
}

class HelperConnectSelector : public ::testing::TestWithParam<Selector> {};

TEST_P(HelperConnectSelector, BindsOrFailsWithoutTouchingTheCamera) {
  SimSession s;
  std::string req = std::string(R"({"id": 9, "cmd": "connect")") + GetParam().members + "}";
  std::string reply;
  // An exception from converting an odd value would end the service's request without a reply, so
  // it counts as a failure here. The reply then stays empty and the checks below stop the test.
  EXPECT_NO_THROW(reply = s.line(req));
  auto parsed = J(reply);
  ASSERT_TRUE(parsed.is_object()) << reply;
  // The pointer is dereferenced in both branches, so a reply without "ok" has to end the test
  // here.
  ASSERT_NE(parsed.find("ok"), nullptr) << reply;
  if (GetParam().binds) {
    EXPECT_TRUE(parsed.find("ok")->as_bool()) << reply;
    EXPECT_TRUE(s.camera->session_open());
  } else {
    EXPECT_FALSE(parsed.find("ok")->as_bool()) << reply;
    ASSERT_NE(parsed.find("error"), nullptr);
    if (GetParam().error) {
      EXPECT_EQ(parsed.find("error")->as_string(), GetParam().error);
    } else {
      EXPECT_FALSE(parsed.find("error")->as_string().empty());
    }
    EXPECT_TRUE(s.camera->record().host.empty()) << "a refused selector reached the camera";
    // A refused selector must also leave the USB device unopened, which the empty record of sent
    // messages alone would not show.
    EXPECT_EQ(s.backend->port_state(s.camera).open_handles, 0);
  }
}

constexpr const char* kNotFound = "No Panasonic camera found on USB";
// 400 digits lie beyond the range of a double, whose largest value has 309 digits. Such an integer
// must still be handled as an address that matches no camera.
const std::string kHuge(400, '9');
// Selector stores a bare pointer, so these strings live at namespace scope; the c_str() of a
// temporary would dangle by the time the test runs.
const std::string kAddrHuge = R"(, "address": )" + kHuge;
const std::string kAddrNegHuge = R"(, "address": -)" + kHuge;
// The address matches the simulated camera, so the bus alone decides the outcome.
const std::string kBusHuge = R"(, "address": 5, "bus": )" + kHuge;

// Numbers are cut to integers, so 5.9 binds address 5, while text must be a whole number: " 5 "
// passes and "5.0" fails. A bus without an address has no effect, so bus 7 still binds the camera
// on bus 1. A value that converts but fits no device gives the "not found" text; one that cannot
// be converted, such as NaN, 1e400 or an array, gives an error of its own.
INSTANTIATE_TEST_SUITE_P(
    Cases, HelperConnectSelector,
    ::testing::Values(
        Selector{"none", "", true, nullptr},
        Selector{"nulls", R"(, "address": null, "bus": null)", true, nullptr},
        Selector{"address", R"(, "address": 5)", true, nullptr},
        Selector{"address_and_bus", R"(, "address": 5, "bus": 1)", true, nullptr},
        Selector{"address_double", R"(, "address": 5.0)", true, nullptr},
        Selector{"address_fraction_truncates", R"(, "address": 5.9)", true, nullptr},
        Selector{"address_text", R"(, "address": "5")", true, nullptr},
        Selector{"address_text_spaces", R"(, "address": " 5 ", "bus": "1")", true, nullptr},
        Selector{"bus_alone_is_ignored", R"(, "bus": 7)", true, nullptr},
        Selector{"other_address", R"(, "address": 6)", false, kNotFound},
        Selector{"other_bus", R"(, "address": 5, "bus": 2)", false, kNotFound},
        Selector{"address_true", R"(, "address": true)", false, kNotFound},
        Selector{"address_false", R"(, "address": false)", false, kNotFound},
        Selector{"address_negative", R"(, "address": -5)", false, kNotFound},
        Selector{"address_huge", kAddrHuge.c_str(), false, kNotFound},
        Selector{"address_negative_huge", kAddrNegHuge.c_str(), false, kNotFound},
        Selector{"bus_huge", kBusHuge.c_str(), false, kNotFound},
        Selector{"address_fraction_text", R"(, "address": "5.0")", false, nullptr},
        Selector{"address_word", R"(, "address": "five")", false, nullptr},
        Selector{"address_empty_text", R"(, "address": "")", false, nullptr},
        Selector{"address_array", R"(, "address": [5])", false, nullptr},
        Selector{"address_object", R"(, "address": {"a": 5})", false, nullptr},
        Selector{"address_nan", R"(, "address": NaN)", false, nullptr},
        Selector{"address_infinity", R"(, "address": Infinity)", false, nullptr},
        Selector{"address_exponent_overflow", R"(, "address": 1e400)", false, nullptr},
        Selector{"bus_word", R"(, "address": 5, "bus": "one")", false, nullptr},
        Selector{"bus_array", R"(, "address": 5, "bus": [])", false, nullptr},
        Selector{"bus_nan", R"(, "address": 5, "bus": NaN)", false, nullptr}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(HelperConnect, ReconnectToTheSameCameraSucceedsAndHoldsOneClaim) {
  SimSession s;
  // The second and third rounds bind while a binding already exists, the case in which an old
  // handle or claim could be left behind.
  for (int i = 0; i < 3; ++i) {
    auto r = s.line(R"({"id": 1, "cmd": "connect", "address": 5, "bus": 1})");
    ASSERT_THAT(r, ::testing::StartsWith(R"({"id": 1, "ok": true)")) << "connect #" << i;
    auto port = s.backend->port_state(s.camera);
    EXPECT_EQ(port.open_handles, 1) << "connect #" << i;
    EXPECT_EQ(port.claimed_interfaces.size(), 1u) << "connect #" << i;
  }
  // The earlier sessions were never closed: the camera answers the later
  // OpenSession calls with "already open", which counts as success.
  EXPECT_EQ(s.camera->record().count(ptp::PTP_USB_CONTAINER_COMMAND, ptp::PTP_OC_CloseSession), 0u);
}

// A new "connect" must forget which settings were written before, since the camera may have
// changed in the meantime. Without that, the second identical "fire" would send just the release,
// as the status test on the same cache shows.
TEST(HelperConnect, ClearsTheExposureCache) {
  SimSession s;
  s.connect();
  s.fire(R"({"iso": 800, "aperture": 5.6, "shutter_s": 0.004})");
  s.connect();
  auto w = s.wire_of([&] { s.fire(R"({"iso": 800, "aperture": 5.6, "shutter_s": 0.004})"); });
  // Settings travel as scaled integers: f/5.6 is sent as 56, in tenths, and 0.004 s as 250000,
  // which is 1 / 0.004 = 250 times 1000.
  EXPECT_THAT(w, ElementsAre("set iso 800", "set aperture 56", "set shutter 250000", "release"));
}

// ---- status ----

TEST(HelperStatus, ReplyLineByteForByte) {
  SimSession s;
  s.connect();
  // The camera holds scaled values and the reply undoes the scale: aperture 40 reads 4.0, and
  // shutter 125000 divided by 1000 reads 125.
  s.camera->set_iso(800);
  s.camera->set_aperture(40);
  s.camera->set_shutter(125000);
  EXPECT_EQ(
      s.line(R"({"id": 7, "cmd": "status"})"),
      R"({"id": 7, "ok": true, "settings": {"iso": 800, "aperture": 4.0, "shutter_speed": 125}, )"
      R"("battery": 80, "confirmed": 0})");
}

TEST(HelperStatus, AsksIsoApertureShutterThenBattery) {
  SimSession s;
  s.connect_fresh();
  // Calls the method directly instead of sending a line, since what counts here is the traffic and
  // not the reply text.
  auto w = s.wire_of([&] { s.helper.status(); });
  EXPECT_THAT(w, ElementsAre("get iso", "get aperture", "get shutter", "battery"));
}

// Readings as the camera holds them; long exposures and bulb read through the
// plain rule, which hosts rely on.
struct Reading {
  const char* name;
  std::function<void(sim::Camera&)> setup;
  const char* settings;
};
void PrintTo(const Reading& c, std::ostream* os) {
  *os << c.name;
}

class HelperStatusReading : public ::testing::TestWithParam<Reading> {};

TEST_P(HelperStatusReading, SettingsObject) {
  SimSession s;
  s.connect();
  // Runs after "connect", so the reading must come from the camera at the time of "status" and not
  // from anything kept since the connection.
  GetParam().setup(*s.camera);
  auto r = fields(s.helper.status());
  // The checks below index the first field, so an empty result has to stop the test.
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r[0].first, "settings");
  // Compared as written JSON, which tells 8.0 from 8 and also fixes the order of the keys.
  EXPECT_EQ(json::to_string(r[0].second), GetParam().settings);
}

// The plain rule divides the raw shutter value by 1000 and drops the fraction: 1300 reads 1. For
// two seconds the raw value is 0x800007D0, the top bit plus 2000, or 2147485648, which reads
// 2147485. A raw value of 0 gives null, and so does a property that the camera will not report,
// without disturbing the other two.
INSTANTIATE_TEST_SUITE_P(
    Cases, HelperStatusReading,
    ::testing::Values(
        Reading{"defaults", [](sim::Camera&) {},
                R"({"iso": 400, "aperture": 8.0, "shutter_speed": 250})"},
        Reading{"auto_iso", [](sim::Camera& c) { c.set_iso(ptp::PANASONIC_ISO_AUTO); },
                R"({"iso": "auto", "aperture": 8.0, "shutter_speed": 250})"},
        Reading{"two_seconds", [](sim::Camera& c) { c.set_shutter(0x800007D0); },
                R"({"iso": 400, "aperture": 8.0, "shutter_speed": 2147485})"},
        Reading{"bulb", [](sim::Camera& c) { c.set_shutter(ptp::PANASONIC_SHUTTER_BULB); },
                R"({"iso": 400, "aperture": 8.0, "shutter_speed": 4294967})"},
        Reading{"one_point_three", [](sim::Camera& c) { c.set_shutter(1300); },
                R"({"iso": 400, "aperture": 8.0, "shutter_speed": 1})"},
        Reading{"f_five_point_six", [](sim::Camera& c) { c.set_aperture(56); },
                R"({"iso": 400, "aperture": 5.6, "shutter_speed": 250})"},
        Reading{"lens_without_aperture", [](sim::Camera& c) { c.set_aperture_readable(false); },
                R"({"iso": 400, "aperture": null, "shutter_speed": 250})"},
        Reading{"shutter_zero", [](sim::Camera& c) { c.set_shutter(0); },
                R"({"iso": 400, "aperture": 8.0, "shutter_speed": null})"},
        Reading{"iso_refused",
                [](sim::Camera& c) {
                  // The three settings share this operation, so the refusal names the ISO
                  // property; without it aperture and shutter would be refused too.
                  c.refuse(ptp::PANASONIC_OC_GetPropertyValue, ptp::PTP_RC_DeviceBusy,
                           ptp::PANASONIC_PROP_ISO);
                },
                R"({"iso": null, "aperture": 8.0, "shutter_speed": 250})"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(HelperStatus, BatteryRefusedIsNullAndStatusSucceeds) {
  SimSession s;
  s.connect();
  // Set after "connect", which reads the battery as well, so that this refusal is met by "status".
  s.camera->refuse(ptp::PTP_OC_GetDevicePropValue, ptp::PTP_RC_DeviceBusy,
                   ptp::PTP_DPC_BatteryLevel);
  EXPECT_EQ(
      s.line(R"({"id": 8, "cmd": "status"})"),
      R"({"id": 8, "ok": true, "settings": {"iso": 400, "aperture": 8.0, "shutter_speed": 250}, )"
      R"("battery": null, "confirmed": 0})");
}

// The counterpart of a refused query: a refusal is an answer from the camera and costs one field,
// while a lost device leaves nobody to answer, so the whole request fails.
TEST(HelperStatus, UsbFailureFailsTheRequest) {
  SimSession s;
  s.connect();
  s.backend->detach(s.camera);
  // The expected text is taken from the USB layer for the same error code, so the test checks that
  // it is passed on unchanged, whatever its wording.
  EXPECT_EQ(s.line(R"({"id": 9, "cmd": "status"})"),
            std::string(R"({"id": 9, "ok": false, "error": ")") +
                usb::error_text(usb::kErrorNoDevice) + "\"}");
}

TEST(HelperStatus, WithoutACameraFails) {
  SimSession s;
  EXPECT_EQ(s.line(R"({"id": 10, "cmd": "status"})"),
            R"({"id": 10, "ok": false, "error": "No camera connected"})");
  // A connect that failed before binding leaves no camera to ask either.
  s.line(R"({"cmd": "connect", "address": 99})");
  EXPECT_EQ(s.line(R"({"id": 11, "cmd": "status"})"),
            R"({"id": 11, "ok": false, "error": "No camera connected"})");
  // Covers both status requests and the failed "connect" between them: none of the three may send
  // anything to the camera.
  EXPECT_TRUE(s.camera->record().host.empty());
}

// The same two shots as in the test that reconnects between them, but with "status" in between.
// Reading the settings must not make the next shot write them again.
TEST(HelperStatus, LeavesTheExposureCacheAlone) {
  SimSession s;
  s.connect();
  s.fire(R"({"iso": 800, "aperture": 5.6, "shutter_s": 0.004})");
  s.helper.status();
  auto w = s.wire_of([&] { s.fire(R"({"iso": 800, "aperture": 5.6, "shutter_s": 0.004})"); });
  // All three values equal those last written, so the release is the only thing left to send.
  EXPECT_THAT(w, ElementsAre("release"));
}

// ---- close ----

TEST(HelperClose, ClosesTheSessionAndLetsGoOfTheDevice) {
  SimSession s;
  // The record is compared whole after the close, so it must hold nothing from the connection by
  // then.
  s.connect_fresh();
  s.helper.close();
  EXPECT_THAT(wire(s.camera->record()), ElementsAre("close session"));
  EXPECT_FALSE(s.camera->session_open());
  auto port = s.backend->port_state(s.camera);
  // Closing the session is not enough: the handle and the interface claim must go too, or another
  // program could not take over the camera.
  EXPECT_EQ(port.open_handles, 0);
  EXPECT_TRUE(port.claimed_interfaces.empty());
}

// An opening the camera did not agree to still owes its CloseSession: a
// camera that opened a session whose answer was lost, or that refused only
// this attempt, is left clean by "quit". A request in between opens the
// session again, and fails or works as the camera answers.
TEST(HelperClose, QuitAfterAFailedOpeningClosesTheSession) {
  struct Case {
    const char* name;
    // Prepares the fault, or the session left open, before the first request is sent.
    std::function<void(SimSession&)> arm;
    const char* connect_reply;
    const char* status_reply;
    // What the request between the failed "connect" and "quit" puts on the wire. It starts with
    // "open session" where the opening failed, and goes straight to the readings where 0x201E was
    // accepted as an open session.
    std::vector<std::string> status_wire;
  };
  // The last argument in "refused once" limits the refusal to one answer, so "connect" fails but
  // the opening that "status" makes succeeds and its readings follow. The plain refusal and the
  // silence last, so "status" fails there with the same error as "connect".
  const std::vector<Case> cases = {
      {"refused",
       [](SimSession& s) { s.camera->refuse(ptp::PTP_OC_OpenSession, 0x2002); },
       R"({"id": 1, "ok": false, "error": "Failed to open session: 0x2002"})",
       R"({"id": 2, "ok": false, "error": "Failed to open session: 0x2002"})",
       {"open session"}},
      {"unanswered",
       [](SimSession& s) { s.camera->silence(ptp::PTP_OC_OpenSession); },
       R"({"id": 1, "ok": false, "error": "Timeout"})",
       R"({"id": 2, "ok": false, "error": "Timeout"})",
       {"open session"}},
      {"refused once",
       [](SimSession& s) { s.camera->refuse(ptp::PTP_OC_OpenSession, 0x2002, {}, 1); },
       R"({"id": 1, "ok": false, "error": "Failed to open session: 0x2002"})",
       R"({"id": 2, "ok": true, "settings": {"iso": 400, "aperture": 8.0, )"
       R"("shutter_speed": 250}, "battery": 80, "confirmed": 0})",
       {"open session", "get iso", "get aperture", "get shutter", "battery"}},
      // An earlier driver's session, never closed: the camera answers 0x201E.
      {"already open (0x201E)",
       [](SimSession& s) { s.connect(); },
       R"({"id": 1, "ok": true, "model": "DC-S5M2", "serial": "SIM0001", )"
       R"("device_version": "1.0", "battery": 80, "drive_mode": 0})",
       R"({"id": 2, "ok": true, "settings": {"iso": 400, "aperture": 8.0, )"
       R"("shutter_speed": 250}, "battery": 80, "confirmed": 0})",
       {"get iso", "get aperture", "get shutter", "battery"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimSession s;
    c.arm(s);
    EXPECT_EQ(s.line(R"({"id": 1, "cmd": "connect"})"), c.connect_reply);
    // The inner check on the reply runs inside the recorded call, so one single request is tested
    // for both its answer and its traffic.
    EXPECT_EQ(
        s.wire_of([&] { EXPECT_EQ(s.line(R"({"id": 2, "cmd": "status"})"), c.status_reply); }),
        c.status_wire);
    // "quit", then the close the command loop makes after it.
    const auto quit = s.wire_of([&] {
      EXPECT_EQ(s.line(R"({"id": 3, "cmd": "quit"})"), R"({"id": 3, "ok": true})");
      s.helper.close();
    });
    // Exactly one CloseSession is expected over "quit" and close together, and no further attempt
    // to open, even where no opening ever succeeded.
    EXPECT_THAT(quit, ElementsAre("close session"));
  }
}

TEST(HelperClose, WithNothingBoundOrTheDeviceGone) {
  {
    SimSession s;
    s.helper.close();
    // A second close must be as harmless as the first; with no camera bound neither sends
    // anything.
    s.helper.close();
    EXPECT_TRUE(s.camera->record().host.empty());
  }
  {
    SimSession s;
    s.connect();
    s.backend->detach(s.camera);  // the session can no longer be closed
    s.helper.close();
    // The handle must be released even though the CloseSession cannot be delivered, and an
    // exception from close would fail the test as well.
    EXPECT_EQ(s.backend->port_state(s.camera).open_handles, 0);
  }
}

}  // namespace
}  // namespace tavro::helper::session_test
