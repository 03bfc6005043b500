// The command service as it ships, over the real libusb, against simulated
// cameras that umockdev presents as USB devices. Reply lines are compared
// byte for byte; only timing values are masked (see replies.hpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host_process.hpp"
#include "replies.hpp"

namespace tavro::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Generous bounds that only stop a hung run; nothing here measures speed.
constexpr milliseconds kReply = 15s;
constexpr milliseconds kExit = 15s;

// Expected after an unplug. Commands differ in where they put it: status, fire and storage under
// "error", manual_check under "reason".
constexpr char kNoDevice[] = "No such device (it may have been disconnected)";

// A camera whose object-stored event stays away for the whole test, so that
// confirmation counts are known.
constexpr char kQuietCamera[] = "address=5,event_delay_ms=600000";

// Each test calls start() first, because the other helpers use host_ without a check. Control
// commands name a camera by its index in the list given to start(), so "query 0" and "unplug 0"
// mean the first one.
class HelperE2e : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& cameras) {
    host_ = std::make_unique<HostProcess>(cameras, std::vector<std::string>{TAVRO_HELPER_BIN});
  }

  // A missing reply is recorded as a failure but does not end the test: the placeholder text comes
  // back instead, so the caller's comparison fails too and shows which reply was missing.
  std::string ask(std::string_view line, milliseconds timeout = kReply) {
    const auto reply = host_->request(line, timeout);
    EXPECT_TRUE(reply.has_value())
        << "no reply to " << line << "; stderr: " << host_->error_output();
    return reply.value_or("<no reply>");
  }

  // Sends "quit" and expects its reply and a clean exit.
  void quit(int id = 99) {
    // The default id 99 is used by no other request here, so a late reply to an earlier request
    // cannot pass for the reply to "quit". The wait comes after the reply, and once it has
    // returned the service can answer nothing more.
    const std::string line = R"({"id": )" + std::to_string(id) + R"(, "cmd": "quit"})";
    EXPECT_EQ(ask(line), R"({"id": )" + std::to_string(id) + R"(, "ok": true})");
    EXPECT_EQ(host_->wait(kExit), 0) << host_->error_output();
  }

  std::string control(std::string_view command) { return host_->control(command); }

  // Reads one number of camera 0 from the "query" reply; -1 when the key is not there, which a
  // comparison with an expected count then shows.
  long long camera_counter(std::string_view key) {
    const std::string reply = control("query 0");
    EXPECT_THAT(reply, StartsWith("ok ")) << reply;
    // The space and the equals sign around the key keep it from matching part of a longer name.
    // For " iso=800" the number starts at + 3 + 2, and stoll stops at the blank after it.
    const std::size_t at = reply.find(" " + std::string(key) + "=");
    if (at == std::string::npos) return -1;
    return std::stoll(reply.substr(at + key.size() + 2));
  }

  // Null until start(), or start_lingering() in the signal tests, has run.
  std::unique_ptr<HostProcess> host_;
};

// The id is part of the text, so a test that compares with this must send its "connect" with id 2.
// It fits only a camera with default model, serial, battery and drive mode.
constexpr char kDefaultConnect[] =
    R"({"id": 2, "ok": true, "model": "DC-S5M2", "serial": "SIM0001", "device_version": "1.0", )"
    R"("battery": 80, "drive_mode": 0})";
// Fits a "status" sent with id 3 while no shot has been confirmed: once one has, "confirmed" is no
// longer 0 and "confirm_age_s" follows it.
constexpr char kDefaultStatus[] =
    R"({"id": 3, "ok": true, "settings": {"iso": 400, "aperture": 8.0, "shutter_speed": 250}, )"
    R"("battery": 80, "confirmed": 0})";

// ---- the masking the fire tests rely on ----

TEST(MaskTiming, MasksDoublesOnlyAndKeepsTheRest) {
  // Both forms of a double are covered, 2.5 with a point and 1e-05 with an exponent. The count
  // between them has to stay readable, since the fire tests compare it.
  EXPECT_EQ(mask_timing(R"({"latency_ms": 2.5, "confirmed": 1, "confirm_age_s": 1e-05})"),
            R"({"latency_ms": <ms>, "confirmed": 1, "confirm_age_s": <s>})");
  // A whole number is not the double form the reply rules demand.
  EXPECT_EQ(mask_timing(R"({"latency_ms": 3})"), R"({"latency_ms": 3})");
  // An absent member gives -1, which is below any count the polling loops wait for, so a reply
  // without the count keeps them going until their time runs out.
  EXPECT_EQ(number_member(R"({"a": 1, "confirmed": 12})", "confirmed"), 12);
  EXPECT_EQ(number_member(R"({"a": 1})", "confirmed"), -1);
}

// ---- list ----

struct ListCase {
  // Becomes the last part of the test's name, so it must be unique within the suite and hold only
  // letters, digits and underscores.
  const char* name;
  // One option string for each camera; an empty list starts the service with none.
  std::vector<std::string> cameras;
  // The whole reply to a "list" with id 1, including the order of the devices.
  const char* reply;
};

class ListE2e : public HelperE2e, public ::testing::WithParamInterface<ListCase> {};

// The order of the devices is part of what is checked: a connect without an address takes the
// first one listed.
TEST_P(ListE2e, ListsThePanasonicCamerasInLibraryOrder) {
  start(GetParam().cameras);
  EXPECT_EQ(ask(R"({"id": 1, "cmd": "list"})"), GetParam().reply);
  quit();
}

// A null serial comes about in three ways: the camera has none, its index is 0, or reading it
// fails. In the last case the camera is still listed and the other one keeps its serial. In the
// non-ASCII case the bytes c3 9c are U+00DC and e2 9c 93 are U+2713; the reply is a raw string, so
// it expects the escapes themselves as six plain characters each.
INSTANTIATE_TEST_SUITE_P(
    Cameras, ListE2e,
    ::testing::Values(
        ListCase{"None", {}, R"({"id": 1, "ok": true, "devices": []})"},
        ListCase{
            "One",
            {"bus=1,address=5,serial=SN0042"},
            R"({"id": 1, "ok": true, "devices": [{"bus": 1, "address": 5, "usb_serial": "SN0042"}]})"},
        // libusb lists last what udev found first.
        ListCase{
            "Two",
            {"bus=1,address=5,serial=AAA", "bus=2,address=9,serial=BBB"},
            R"({"id": 1, "ok": true, "devices": [{"bus": 2, "address": 9, "usb_serial": "BBB"}, )"
            R"({"bus": 1, "address": 5, "usb_serial": "AAA"}]})"},
        ListCase{
            "SerialIndexZero",
            {"address=5,serial=HIDDEN,serial_index=0"},
            R"({"id": 1, "ok": true, "devices": [{"bus": 1, "address": 5, "usb_serial": null}]})"},
        ListCase{
            "NoSerial",
            {"address=5"},
            R"({"id": 1, "ok": true, "devices": [{"bus": 1, "address": 5, "usb_serial": null}]})"},
        ListCase{
            "SerialReadFailsForOneOnly",
            {"address=5,serial=GOOD", "address=6,serial=BAD,serial_fails"},
            R"({"id": 1, "ok": true, "devices": [{"bus": 1, "address": 6, "usb_serial": null}, )"
            R"({"bus": 1, "address": 5, "usb_serial": "GOOD"}]})"},
        ListCase{
            "OtherVendorIgnored",
            {"address=4,vendor=0x054c,serial=SONY", "address=5,serial=PANA"},
            R"({"id": 1, "ok": true, "devices": [{"bus": 1, "address": 5, "usb_serial": "PANA"}]})"},
        ListCase{
            "NonAsciiSerialEscaped",
            {"address=5,serial=\xc3\x9c-\xe2\x9c\x93"},
            R"({"id": 1, "ok": true, "devices": [{"bus": 1, "address": 5, "usb_serial": "\u00dc-\u2713"}]})"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// ---- connect and status ----

TEST_F(HelperE2e, ConnectReportsTheCameraAndStatusItsSettings) {
  start({"address=5"});
  EXPECT_EQ(ask(R"({"id": 2, "cmd": "connect"})"), kDefaultConnect);
  EXPECT_EQ(ask(R"({"id": 3, "cmd": "status"})"), kDefaultStatus);
  // "connect" and "status" share one session: the second command must not open another.
  EXPECT_EQ(camera_counter("sessions_opened"), 1);
  quit();
}

TEST_F(HelperE2e, ConnectCarriesWhatTheCameraSays) {
  // Each option differs from its default, so a value that is fixed instead of read from the camera
  // would show. The camera holds the aperture in tenths and the shutter in thousandths of the
  // reported figure: 28 becomes 2.8 and 60000 becomes 60.
  start(
      {"address=5,model=DC-G9M2,device_serial=XK-77,firmware=2.4,battery=35,drive=1,"
       "iso=1600,aperture=28,shutter=60000"});
  // A text id comes back as text, just as a number comes back as a number.
  EXPECT_EQ(
      ask(R"({"id": "c", "cmd": "connect"})"),
      R"({"id": "c", "ok": true, "model": "DC-G9M2", "serial": "XK-77", "device_version": "2.4", )"
      R"("battery": 35, "drive_mode": 1})");
  EXPECT_EQ(
      ask(R"({"id": 3, "cmd": "status"})"),
      R"({"id": 3, "ok": true, "settings": {"iso": 1600, "aperture": 2.8, "shutter_speed": 60}, )"
      R"("battery": 35, "confirmed": 0})");
  quit();
}

TEST_F(HelperE2e, ConnectChoosesTheCameraByAddressAndBus) {
  // Address 7 is on both buses, so only the bus tells SECOND from THIRD, while address 5 is on bus
  // 1 alone. The differing models show which camera was bound.
  start({"bus=1,address=5,model=FIRST", "bus=2,address=7,model=SECOND",
         "bus=1,address=7,model=THIRD"});
  // Gives the text between the quotes after "model", or the whole reply when there is none, so
  // that a failed connect shows its error in the comparison. The searched text is 10 characters
  // long, hence the offset.
  const auto model_of = [&](const std::string& request) {
    const std::string reply = ask(request);
    const std::size_t at = reply.find(R"("model": ")");
    return at == std::string::npos ? reply
                                   : reply.substr(at + 10, reply.find('"', at + 10) - at - 10);
  };
  // Fixes the order the later expectations rest on: SECOND, THIRD, FIRST. It is not the order in
  // which the cameras were given.
  EXPECT_EQ(
      ask(R"({"id": 0, "cmd": "list"})"),
      R"({"id": 0, "ok": true, "devices": [{"bus": 2, "address": 7, "usb_serial": null}, )"
      R"({"bus": 1, "address": 7, "usb_serial": null}, {"bus": 1, "address": 5, "usb_serial": null}]})");
  // Each connect follows the last without a "quit", so a new binding has to replace the old one.
  // An address given as text counts like a number, and 5.9 is cut to 5.
  EXPECT_EQ(model_of(R"({"id": 1, "cmd": "connect", "address": 7, "bus": 1})"), "THIRD");
  EXPECT_EQ(model_of(R"({"id": 2, "cmd": "connect", "address": "7", "bus": 2})"), "SECOND");
  EXPECT_EQ(model_of(R"({"id": 3, "cmd": "connect", "address": 5.9})"), "FIRST");
  // Without an address (and with a bus alone) the first camera listed is bound.
  EXPECT_EQ(model_of(R"({"id": 4, "cmd": "connect"})"), "SECOND");
  EXPECT_EQ(model_of(R"({"id": 5, "cmd": "connect", "bus": 1})"), "SECOND");
  // An address matches before its bus is looked at: the first address 7 listed.
  EXPECT_EQ(model_of(R"({"id": 6, "cmd": "connect", "address": 7})"), "SECOND");
  // With both given, both have to match: address 9 is on no bus, and address 5 exists but not on
  // bus 2. Neither request falls back to the first camera.
  EXPECT_EQ(ask(R"({"id": 7, "cmd": "connect", "address": 9, "bus": 1})"),
            R"({"id": 7, "ok": false, "error": "No Panasonic camera found on USB"})");
  EXPECT_EQ(ask(R"({"id": 8, "cmd": "connect", "address": 5, "bus": 2})"),
            R"({"id": 8, "ok": false, "error": "No Panasonic camera found on USB"})");
  quit();
}

// A device as Linux may present it, and the reply to a "connect" with id 2 that it should bring.
struct BindCase {
  const char* name;
  const char* camera;
  const char* connect_reply;
};

class BindE2e : public HelperE2e, public ::testing::WithParamInterface<BindCase> {};

// Only the connect is checked; what a missing interrupt endpoint means for later shots has a test
// of its own.
TEST_P(BindE2e, BindsWhatLinuxPresents) {
  start({GetParam().camera});
  EXPECT_EQ(ask(R"({"id": 2, "cmd": "connect"})"), GetParam().connect_reply);
  quit();
}

// An unset configuration, a bound kernel driver, another interface in front or a missing interrupt
// endpoint must not change the connect reply. The two failing cases alter only the interface's
// class or subclass: the device is still found, so the error names the interface and not a missing
// camera.
INSTANTIATE_TEST_SUITE_P(
    Devices, BindE2e,
    ::testing::Values(
        BindCase{"Unconfigured", "address=5,unconfigured", kDefaultConnect},
        BindCase{"KernelDriverBound", "address=5,kernel_driver", kDefaultConnect},
        BindCase{"UnconfiguredWithKernelDriver", "address=5,unconfigured,kernel_driver",
                 kDefaultConnect},
        BindCase{"PtpInterfaceAfterAnother", "address=5,extra_interface=0:6:0", kDefaultConnect},
        BindCase{"NoInterruptEndpoint", "address=5,no_interrupt", kDefaultConnect},
        BindCase{"NoStillImageInterface", "address=5,class=8,subclass=6",
                 R"({"id": 2, "ok": false, "error": "No PTP interface found on camera"})"},
        BindCase{"WrongSubclass", "address=5,subclass=0",
                 R"({"id": 2, "ok": false, "error": "No PTP interface found on camera"})"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// The same error as for an address that matches nothing: the reply does not tell an empty bus from
// a wrong choice.
TEST_F(HelperE2e, ConnectWithoutACamera) {
  start({});
  EXPECT_EQ(ask(R"({"id": 1, "cmd": "connect"})"),
            R"({"id": 1, "ok": false, "error": "No Panasonic camera found on USB"})");
  quit();
}

// Linux refuses a claim that another open handle still holds, and the first
// connection's listener may still hold its handle when the second one binds.
TEST_F(HelperE2e, ConnectToTheSameCameraStraightAfterAnother) {
  // With no delay the event of a shot is due at once, so the wait below is only for the new
  // listener to read it.
  start({"address=5,event_delay_ms=0"});
  EXPECT_EQ(ask(R"({"id": 2, "cmd": "connect"})"), kDefaultConnect);
  // Sent again with the same id so that the same constant fits; any trace of the first connection,
  // such as a refused claim, would change the reply.
  EXPECT_EQ(ask(R"({"id": 2, "cmd": "connect"})"), kDefaultConnect);
  EXPECT_EQ(ask(R"({"id": 3, "cmd": "status"})"), kDefaultStatus);
  // The new listener counts: the event of this shot arrives on the new handle.
  EXPECT_THAT(
      mask_timing(ask(R"({"id": 4, "cmd": "fire"})")),
      StartsWith(R"({"id": 4, "ok": true, "latency_ms": <ms>, "set_ok": true, "fired": true, )"));
  // The status starts empty, so the loop asks at least once. It ends at the first confirmed shot
  // or at the bound, and the full comparison comes after it, so running out of time shows as a
  // wrong reply and not as a hang.
  std::string status;
  for (const auto until = std::chrono::steady_clock::now() + kReply;
       number_member(status, "confirmed") < 1 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    status = ask(R"({"id": 5, "cmd": "status"})");
  }
  EXPECT_EQ(
      mask_timing(status),
      R"({"id": 5, "ok": true, "settings": {"iso": 400, "aperture": 8.0, "shutter_speed": 250}, )"
      R"("battery": 80, "confirmed": 1, "confirm_age_s": <s>})");
  // The second OpenSession found the first session still open, and that
  // answer counts as success.
  EXPECT_EQ(camera_counter("sessions_opened"), 1);
  EXPECT_EQ(camera_counter("session_open"), 1);
  quit();
}

TEST_F(HelperE2e, WithoutAnInterruptEndpointNothingIsConfirmed) {
  // The event is due at once, so a count of 0 cannot be put down to a late event: the camera has
  // one waiting, and without the endpoint nothing fetches it. Connecting and firing work all the
  // same.
  start({"address=5,no_interrupt,event_delay_ms=0"});
  EXPECT_EQ(ask(R"({"id": 2, "cmd": "connect"})"), kDefaultConnect);
  EXPECT_THAT(
      mask_timing(ask(R"({"id": 3, "cmd": "fire"})")),
      StartsWith(R"({"id": 3, "ok": true, "latency_ms": <ms>, "set_ok": true, "fired": true, )"));
  // The camera's event waits for a reader that never comes.
  EXPECT_EQ(camera_counter("pending_events"), 1);
  EXPECT_EQ(ask(R"({"id": 3, "cmd": "status"})"), kDefaultStatus);
  quit();
}

// A shot of the camera's own button reaches the service as any shot does:
// its object-stored events (two for RAW + JPEG) are counted.
TEST_F(HelperE2e, TheCamerasOwnButtonIsConfirmedLikeAnyShot) {
  // Each shot stores two files and so brings two events, which makes the counts below twice the
  // number of presses.
  start({"address=5,capture=raw+jpeg"});
  EXPECT_EQ(ask(R"({"id": 2, "cmd": "connect"})"), kDefaultConnect);
  // Waits until at least `want` shots are confirmed and returns the last count seen, not a yes or
  // no, so that a failure shows how far it got.
  const auto confirmed_reaches = [&](long long want) {
    std::string status;
    for (const auto until = std::chrono::steady_clock::now() + kReply;
         number_member(status, "confirmed") < want && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(50ms);
      status = ask(R"({"id": 3, "cmd": "status"})");
    }
    return number_member(status, "confirmed");
  };
  // One press gives two confirmations. The releases stay at 0, as that counter holds what the host
  // asked for and not what the button did.
  EXPECT_EQ(control("press 0"), "ok");
  EXPECT_EQ(confirmed_reaches(2), 2);
  EXPECT_EQ(camera_counter("button_presses"), 1);
  EXPECT_EQ(camera_counter("releases"), 0);
  // Pressed by the camera itself while the session is open.
  EXPECT_EQ(control("set 0 button_every_ms=20"), "ok");
  // Two confirmations are there already, so reaching 6 takes two more presses, three in all.
  // Presses go on while the status is polled, so only lower bounds can be checked.
  EXPECT_GE(confirmed_reaches(6), 6);
  EXPECT_EQ(control("set 0 button_every_ms=0"), "ok");
  EXPECT_GE(camera_counter("button_presses"), 3);
  // The timed presses are stopped before this, so the refused press is the one asked for. With
  // nothing stored there is no event either.
  EXPECT_EQ(control("set 0 card_full"), "ok");
  EXPECT_EQ(control("press 0"), "error nothing stored");
  quit();
}

TEST_F(HelperE2e, CommandsBeforeConnect) {
  // The camera is plugged in but not bound. "status" and "fire" fail outright, while "storage" and
  // "manual_check" stay "ok" and give null with a reason. A request without an id is answered with
  // a null id.
  start({"address=5"});
  EXPECT_EQ(ask(R"({"cmd": "status"})"),
            R"({"id": null, "ok": false, "error": "No camera connected"})");
  EXPECT_EQ(ask(R"({"id": 2, "cmd": "fire"})"),
            R"({"id": 2, "ok": false, "error": "No camera connected"})");
  EXPECT_EQ(ask(R"({"id": 3, "cmd": "storage"})"),
            R"({"id": 3, "ok": true, "free_bytes": null, "error": "No camera connected"})");
  EXPECT_EQ(ask(R"({"id": 4, "cmd": "manual_check"})"),
            R"({"id": 4, "ok": true, "is_manual": null, "reason": "No camera connected"})");
  // Nothing reached the camera.
  EXPECT_EQ(camera_counter("commands"), 0);
  quit();
}

// ---- fire ----

TEST_F(HelperE2e, FireSingleShotSendsOnlyWhatChanged) {
  // The event stays away, so "confirmed" is exactly 0 in each reply and the replies can be
  // compared whole.
  start({kQuietCamera});
  EXPECT_EQ(ask(R"({"id": 2, "cmd": "connect"})"), kDefaultConnect);
  constexpr char kFire[] =
      R"({"id": 7, "cmd": "fire", "iso": 800, "aperture": 5.6, "shutter_s": 0.004})";
  constexpr char kFired[] =
      R"({"id": 7, "ok": true, "latency_ms": <ms>, "set_ok": true, "fired": true, "confirmed": 0})";
  // The first request writes all three settings, although the shutter already stands at 1/250 s.
  // In the camera's units 5.6 is 56, and 0.004 s is 250 a second, held as 250000.
  EXPECT_EQ(mask_timing(ask(kFire)), kFired);
  EXPECT_EQ(camera_counter("releases"), 1);
  EXPECT_EQ(camera_counter("property_writes"), 3);
  EXPECT_EQ(camera_counter("iso"), 800);
  EXPECT_EQ(camera_counter("aperture"), 56);
  EXPECT_EQ(camera_counter("shutter"), 250000);
  // The identical request again adds a release but no write: the writes stay at 3 while the
  // releases go to 2.
  EXPECT_EQ(mask_timing(ask(kFire)), kFired);
  EXPECT_EQ(camera_counter("releases"), 2);
  EXPECT_EQ(camera_counter("property_writes"), 3);
  EXPECT_EQ(
      ask(R"({"id": 8, "cmd": "status"})"),
      R"({"id": 8, "ok": true, "settings": {"iso": 800, "aperture": 5.6, "shutter_speed": 250}, )"
      R"("battery": 80, "confirmed": 0})");
  quit();
}

TEST_F(HelperE2e, FireTimedBulbAndPressAndHold) {
  // The burst of the first hold is written for as long as its events stay
  // away: a body busy storing it would refuse the second.
  start({std::string(kQuietCamera) + ",drive=1,busy_while_storing=off"});
  // Only the drive mode is picked out, since the default reply has it at 0 and does not fit this
  // camera.
  EXPECT_EQ(number_member(ask(R"({"id": 2, "cmd": "connect"})"), "drive_mode"), 1);
  // Both a bulb time and a shutter time are given. The ISO is written but the shutter is not: 0.01
  // s would have left 100000 in the camera instead of its default 250000.
  EXPECT_EQ(
      mask_timing(ask(R"({"id": 3, "cmd": "fire", "bulb_s": 0.2, "iso": 800, "shutter_s": 0.01})")),
      R"({"id": 3, "ok": true, "latency_ms": <ms>, "set_ok": true, "bulb": true, "confirmed": 0})");
  EXPECT_EQ(camera_counter("releases"), 2);  // bulb start, bulb stop
  EXPECT_EQ(camera_counter("bulb_open"), 0);
  EXPECT_EQ(camera_counter("iso"), 800);
  EXPECT_EQ(camera_counter("shutter"), 250000);  // the bulb form writes no shutter
  // With both times given the hold wins: the reply says "burst" and not "bulb", and it comes after
  // 0.2 s and not 5. The release count goes from 2 to 4, again one to start and one to stop.
  EXPECT_EQ(
      mask_timing(ask(R"({"id": 4, "cmd": "fire", "hold_s": 0.2, "bulb_s": 5})")),
      R"({"id": 4, "ok": true, "latency_ms": <ms>, "set_ok": true, "fired": true, "burst": true, )"
      R"("confirmed": 0})");
  EXPECT_EQ(camera_counter("releases"), 4);
  EXPECT_EQ(camera_counter("bulb_open"), 0);
  quit();
}

TEST_F(HelperE2e, FireIsConfirmedByTheCamerasEvent) {
  start({"address=5,event_delay_ms=0"});
  EXPECT_EQ(ask(R"({"id": 2, "cmd": "connect"})"), kDefaultConnect);
  const std::string fire = ask(R"({"id": 3, "cmd": "fire"})");
  // Only the start is compared, because the event may be counted before or after this reply is
  // written: "confirmed" can be 0 or 1 here.
  EXPECT_THAT(
      mask_timing(fire),
      StartsWith(R"({"id": 3, "ok": true, "latency_ms": <ms>, "set_ok": true, "fired": true, )"));
  std::string status;
  for (const auto until = std::chrono::steady_clock::now() + kReply;
       number_member(status, "confirmed") < 1 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    status = ask(R"({"id": 4, "cmd": "status"})");
  }
  EXPECT_EQ(
      mask_timing(status),
      R"({"id": 4, "ok": true, "settings": {"iso": 400, "aperture": 8.0, "shutter_speed": 250}, )"
      R"("battery": 80, "confirmed": 1, "confirm_age_s": <s>})");
  // The event was fetched once, and the status counted it once.
  EXPECT_EQ(camera_counter("events_delivered"), 1);
  quit();
}

TEST_F(HelperE2e, FireRefusedByTheCamera) {
  // The option names the release command and the code the camera answers it with. Other commands
  // are left alone, so the ISO is still written and "set_ok" stays true.
  start({std::string(kQuietCamera) + ",refuse=0x9404:0x2019"});
  EXPECT_EQ(ask(R"({"id": 2, "cmd": "connect"})"), kDefaultConnect);
  EXPECT_EQ(
      mask_timing(ask(R"({"id": 3, "cmd": "fire", "iso": 200})")),
      R"({"id": 3, "ok": true, "latency_ms": <ms>, "set_ok": true, "fired": false, "confirmed": 0})");
  // Quitting comes first because it waits for the service to end; by then the service has written
  // all it will write to its error output.
  quit();
  EXPECT_THAT(host_->error_output(), HasSubstr("Capture failed: 0x2019\n"));
}

// ---- manual_check ----

struct ProbeCase {
  // Names the exposure mode or lens, for the test's name.
  const char* name;
  // Only the options that differ; the test puts them after those of the quiet camera, joined by a
  // comma.
  const char* camera;
  const char* reply;
};

class ManualCheckE2e : public HelperE2e, public ::testing::WithParamInterface<ProbeCase> {};

// The reply is compared whole, so the single findings are checked as well as the verdict drawn
// from them.
TEST_P(ManualCheckE2e, ClassifiesTheExposureMode) {
  start({std::string(kQuietCamera) + "," + GetParam().camera});
  EXPECT_EQ(ask(R"({"id": 2, "cmd": "connect"})"), kDefaultConnect);
  EXPECT_EQ(ask(R"({"id": 3, "cmd": "manual_check"})"), GetParam().reply);
  quit();
}

// The verdict follows the shutter: where it can be set the mode counts as manual. The aperture
// then refines it. Settable gives a plain "M"; controllable but not settable gives "M?" with a
// flag, which is what shutter priority gets; not controllable at all gives "M" with a manual lens.
// Without a settable shutter, the aperture tells "A" from "P/Auto".
INSTANTIATE_TEST_SUITE_P(
    Modes, ManualCheckE2e,
    ::testing::Values(
        ProbeCase{"Manual", "mode=manual",
                  R"({"id": 3, "ok": true, "shutter_settable": true, "aperture_settable": true, )"
                  R"("aperture_controllable": true, "auto_iso": false, "iso_settable": true, )"
                  R"("is_manual": true, "mode_guess": "M"})"},
        ProbeCase{"AperturePriority", "mode=aperture",
                  R"({"id": 3, "ok": true, "shutter_settable": false, "aperture_settable": true, )"
                  R"("aperture_controllable": true, "auto_iso": false, "iso_settable": true, )"
                  R"("is_manual": false, "mode_guess": "A"})"},
        ProbeCase{"Program", "mode=program",
                  R"({"id": 3, "ok": true, "shutter_settable": false, "aperture_settable": false, )"
                  R"("aperture_controllable": true, "auto_iso": false, "iso_settable": true, )"
                  R"("is_manual": false, "mode_guess": "P/Auto"})"},
        ProbeCase{"ShutterPriority", "mode=shutter",
                  R"({"id": 3, "ok": true, "shutter_settable": true, "aperture_settable": false, )"
                  R"("aperture_controllable": true, "auto_iso": false, "iso_settable": true, )"
                  R"("is_manual": true, "mode_guess": "M?", "aperture_unconfirmed": true})"},
        ProbeCase{"ManualLens", "mode=manual,aperture_readable=0",
                  R"({"id": 3, "ok": true, "shutter_settable": true, "aperture_settable": false, )"
                  R"("aperture_controllable": false, "auto_iso": false, "iso_settable": true, )"
                  R"("is_manual": true, "mode_guess": "M", "manual_lens": true})"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// ---- storage ----

struct StorageCase {
  // Names the cards the camera holds, for the test's name.
  const char* name;
  const char* camera;
  const char* reply;
};

class StorageE2e : public HelperE2e, public ::testing::WithParamInterface<StorageCase> {};

// The reply carries both the sum and the number of storages, so a card that adds no bytes can
// still be seen in the count.
TEST_P(StorageE2e, SumsTheFreeBytes) {
  start({std::string(kQuietCamera) + "," + GetParam().camera});
  EXPECT_EQ(ask(R"({"id": 2, "cmd": "connect"})"), kDefaultConnect);
  EXPECT_EQ(ask(R"({"id": 3, "cmd": "storage"})"), GetParam().reply);
  quit();
}

// Two cards of 10 and 20 give 30. When the second refuses its query, the sum is the first card's
// 10 but the count stays at 2. No card is an answer of 0, not null. The last value is 2^64 - 1,
// the largest an unsigned 64-bit number holds, so a signed type or a double on the way would
// change the digits.
INSTANTIATE_TEST_SUITE_P(
    Cards, StorageE2e,
    ::testing::Values(
        StorageCase{"OneCard", "free_bytes=48000000000",
                    R"({"id": 3, "ok": true, "free_bytes": 48000000000, "storages": 1})"},
        StorageCase{"TwoCards", "free_bytes=10,card2=20",
                    R"({"id": 3, "ok": true, "free_bytes": 30, "storages": 2})"},
        StorageCase{"SecondCardRefused", "free_bytes=10,card2=20,refuse=0x1005:0x2013:0x00020001",
                    R"({"id": 3, "ok": true, "free_bytes": 10, "storages": 2})"},
        StorageCase{"NoCard", "no_card",
                    R"({"id": 3, "ok": true, "free_bytes": 0, "storages": 0})"},
        StorageCase{"Past32Bits", "free_bytes=18446744073709551615",
                    R"({"id": 3, "ok": true, "free_bytes": 18446744073709551615, "storages": 1})"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// ---- a camera that goes away ----

TEST_F(HelperE2e, CameraUnpluggedMidSession) {
  // Unplugged after the connect, so each command finds out by itself. The replies split as they do
  // before a connect: "status" and "fire" fail, "storage" and "manual_check" stay "ok" with null.
  start({kQuietCamera});
  EXPECT_EQ(ask(R"({"id": 2, "cmd": "connect"})"), kDefaultConnect);
  EXPECT_EQ(control("unplug 0"), "ok");
  EXPECT_EQ(ask(R"({"id": 3, "cmd": "status"})"),
            std::string(R"({"id": 3, "ok": false, "error": ")") + kNoDevice + "\"}");
  EXPECT_EQ(ask(R"({"id": 4, "cmd": "fire", "iso": 200})"),
            std::string(R"({"id": 4, "ok": false, "error": ")") + kNoDevice + "\"}");
  EXPECT_EQ(
      ask(R"({"id": 5, "cmd": "storage"})"),
      std::string(R"({"id": 5, "ok": true, "free_bytes": null, "error": ")") + kNoDevice + "\"}");
  EXPECT_EQ(
      ask(R"({"id": 6, "cmd": "manual_check"})"),
      std::string(R"({"id": 6, "ok": true, "is_manual": null, "reason": ")") + kNoDevice + "\"}");
  // udev reports the removal to libusb on its own thread; give it a moment.
  std::string list;
  // The list is empty text at first, so the first request goes out without a pause and later ones
  // are 20 ms apart. The connect below waits for this loop, as its expected error is that of an
  // empty bus.
  for (const auto until = std::chrono::steady_clock::now() + kReply;
       list != R"({"id": 7, "ok": true, "devices": []})" &&
       std::chrono::steady_clock::now() < until;) {
    if (!list.empty()) std::this_thread::sleep_for(20ms);
    list = ask(R"({"id": 7, "cmd": "list"})");
  }
  EXPECT_EQ(list, R"({"id": 7, "ok": true, "devices": []})");
  EXPECT_EQ(ask(R"({"id": 8, "cmd": "connect"})"),
            R"({"id": 8, "ok": false, "error": "No Panasonic camera found on USB"})");
  quit();
}

TEST_F(HelperE2e, CameraUnpluggedWhileTheListenerWaits) {
  // Two cameras, so that one is left to bind after the unplug. Only the second sends its events at
  // once.
  start({"address=5,serial=S1", "address=6,serial=S2,event_delay_ms=0"});
  EXPECT_EQ(ask(R"({"id": 1, "cmd": "connect", "address": 5})"),
            R"({"id": 1, "ok": true, "model": "DC-S5M2", "serial": "S1", )"
            R"("device_version": "1.0", "battery": 80, "drive_mode": 0})");
  // Index 0 is the camera at address 5, the one bound at this moment.
  EXPECT_EQ(control("unplug 0"), "ok");
  // The service lives on and binds the other camera; its listener counts.
  EXPECT_EQ(number_member(ask(R"({"id": 2, "cmd": "connect", "address": 6})"), "battery"), 80);
  // This reply is not compared: what matters is that the event of the shot reaches the listener.
  // The wait goes through "status", because the counter helper asks camera 0, which has gone.
  ask(R"({"id": 3, "cmd": "fire"})");
  std::string status;
  for (const auto until = std::chrono::steady_clock::now() + kReply;
       number_member(status, "confirmed") < 1 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    status = ask(R"({"id": 4, "cmd": "status"})");
  }
  EXPECT_EQ(number_member(status, "confirmed"), 1) << status;
  quit();
}

// ---- a camera that does not answer ----

TEST_F(HelperE2e, SilentCameraFailsConnectWithTimeout) {
  // The camera is there and can be opened, but one command of the connect gets no answer. The
  // reply has to be an error within the bound, not a hang.
  start({"address=5,silence=0x1002"});
  EXPECT_EQ(ask(R"({"id": 1, "cmd": "connect"})"), R"({"id": 1, "ok": false, "error": "Timeout"})");
  // The service and the camera's handle recover: once it answers, it binds.
  EXPECT_EQ(control("set 0 clear_refusals"), "ok");
  EXPECT_EQ(ask(R"({"id": 2, "cmd": "connect"})"), kDefaultConnect);
  quit();
}

TEST_F(HelperE2e, SilentReleaseIsNotFired) {
  // The silence is set only after the connect, so the session is a normal one up to the release.
  start({kQuietCamera});
  EXPECT_EQ(ask(R"({"id": 2, "cmd": "connect"})"), kDefaultConnect);
  EXPECT_EQ(control("set 0 silence=0x9404"), "ok");
  // The reply is the same as for a refused release: the request counts as handled, with "fired"
  // false. Only the line on the error output tells a time-out from a refusal.
  EXPECT_EQ(
      mask_timing(ask(R"({"id": 3, "cmd": "fire"})")),
      R"({"id": 3, "ok": true, "latency_ms": <ms>, "set_ok": true, "fired": false, "confirmed": 0})");
  quit();
  EXPECT_THAT(host_->error_output(), HasSubstr("Capture timeout\n"));
}

TEST_F(HelperE2e, SilentStorageQueryCountsNothing) {
  start({kQuietCamera});
  EXPECT_EQ(ask(R"({"id": 2, "cmd": "connect"})"), kDefaultConnect);
  EXPECT_EQ(control("set 0 silence=0x1004"), "ok");
  // Given 30 s instead of the usual 15. Silence on this query reads as no storages and 0 bytes,
  // unlike an unplugged camera, for which the free bytes are null.
  EXPECT_EQ(ask(R"({"id": 3, "cmd": "storage"})", 30s),
            R"({"id": 3, "ok": true, "free_bytes": 0, "storages": 0})");
  // The camera still answers what it was not told to ignore.
  EXPECT_EQ(ask(R"({"id": 3, "cmd": "status"})"), kDefaultStatus);
  quit();
}

// ---- the line protocol itself ----

TEST_F(HelperE2e, BadInputGetsErrorRepliesAndTheServiceGoesOn) {
  start({});
  // No id can be read from such a line, so the reply has none, not even null. Only the start is
  // compared, as the parser's own words follow.
  EXPECT_THAT(ask("hello"), StartsWith(R"({"ok": false, "error": "bad json: )"));
  // A reply to this line would come ahead of the next one and upset the comparison after it.
  host_->write_line("   ");  // blank: no reply
  // Commands are matched by case, and the reply repeats the name as it was sent. A request without
  // a command is answered as if it were called None.
  EXPECT_EQ(ask(R"({"id": "a", "cmd": "LIST"})"),
            R"({"id": "a", "ok": false, "error": "unknown cmd LIST"})");
  EXPECT_EQ(ask(R"({"id": 3})"), R"({"id": 3, "ok": false, "error": "unknown cmd None"})");
  // This is the test's own "quit", so the helper is not used. The id 1e2 comes back as the double
  // 100.0, and the carriage return at the end of the line does no harm.
  EXPECT_EQ(ask("{\"id\": 1e2, \"cmd\": \"quit\"}\r"), R"({"id": 100.0, "ok": true})");
  EXPECT_EQ(host_->wait(kExit), 0);
}

TEST_F(HelperE2e, EndOfInputWhileConnectedEndsCleanly) {
  start({kQuietCamera});
  EXPECT_EQ(ask(R"({"id": 2, "cmd": "connect"})"), kDefaultConnect);
  host_->write(R"({"id": 3, "cmd": "status"})");  // no line feed: still handled
  host_->close_input();
  // Everything up to the end of the output is read, so this also shows that the unfinished line
  // was answered exactly once.
  EXPECT_EQ(host_->read_rest(kReply), std::string(kDefaultStatus) + "\n");
  EXPECT_EQ(host_->wait(kExit), 0);
  EXPECT_EQ(host_->error_output(), "");
}

TEST_F(HelperE2e, LinesAfterQuitAreNeverAnswered) {
  start({kQuietCamera});
  EXPECT_EQ(ask(R"({"id": 2, "cmd": "connect"})"), kDefaultConnect);
  // Both lines go out in one write, so the second is likely waiting already when "quit" is
  // handled. Reading to the end of the output shows that it got no reply.
  host_->write("{\"id\": 3, \"cmd\": \"quit\"}\n{\"id\": 4, \"cmd\": \"status\"}\n");
  EXPECT_EQ(host_->read_rest(kReply), "{\"id\": 3, \"ok\": true}\n");
  EXPECT_EQ(host_->wait(kExit), 0);
}

// ---- ending on a signal ----

// The host outlives the service here, so that the camera can be asked what
// reached it after the service has gone.
class SignalE2e : public HelperE2e {
 protected:
  // Tests that start this way wait with program_exit() for the service alone, and do not call
  // quit(), since the signal has already ended it.
  void start_lingering(const std::vector<std::string>& cameras) {
    host_ = std::make_unique<HostProcess>(cameras, std::vector<std::string>{TAVRO_HELPER_BIN},
                                          /*linger=*/true);
  }

  // Polls the camera until `key` reads `value`; false when it never does.
  bool camera_reaches(std::string_view key, long long value) {
    // Waits for exactly `value`, so it suits counters that stay there once reached. The counter is
    // read before the clock, so the camera is asked at least once. Callers assert the result: a
    // signal sent too early would test another situation.
    const auto until = std::chrono::steady_clock::now() + kReply;
    while (camera_counter(key) != value) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
};

// The parameter is the signal's name as the control command takes it, without the "SIG" in front.
class SignalWhileIdle : public SignalE2e, public ::testing::WithParamInterface<const char*> {};

TEST_P(SignalWhileIdle, ClosesTheSessionAndExitsZero) {
  start_lingering({kQuietCamera});
  EXPECT_EQ(ask(R"({"id": 2, "cmd": "connect"})"), kDefaultConnect);
  // Checked before the signal too, so that the 0 afterwards means closed and not never opened.
  EXPECT_EQ(camera_counter("session_open"), 1);
  EXPECT_EQ(control(std::string("signal ") + GetParam()), "ok");
  EXPECT_EQ(host_->program_exit(kExit), 0) << host_->error_output();
  EXPECT_EQ(camera_counter("session_open"), 0);  // CloseSession reached the camera
  EXPECT_EQ(camera_counter("releases"), 0);
  // No request was open, so the service has to leave without a word on either output.
  EXPECT_EQ(host_->read_rest(kReply), "");
  EXPECT_EQ(host_->error_output(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalWhileIdle, ::testing::Values("TERM", "INT", "HUP"));

TEST_F(SignalE2e, DuringABulbTheShutterIsClosedAndTheReplyWritten) {
  start_lingering({kQuietCamera});
  EXPECT_EQ(ask(R"({"id": 2, "cmd": "connect"})"), kDefaultConnect);
  // Sent without waiting for the reply, which would come only after the bulb's 600 s. That is far
  // beyond every bound here, so the test can pass only if the signal cuts the exposure short.
  host_->write_line(R"({"id": 3, "cmd": "fire", "bulb_s": 600})");
  // The signal must not go out before the shutter is open, or there would be nothing to close.
  ASSERT_TRUE(camera_reaches("bulb_open", 1));
  EXPECT_EQ(control("signal TERM"), "ok");
  const auto reply = host_->read_line(kReply);
  // Ends the test here when no reply came, as the next check reads the value. The reply is the
  // ordinary one for a bulb, although the exposure was cut short.
  ASSERT_TRUE(reply.has_value()) << host_->error_output();
  EXPECT_EQ(
      mask_timing(*reply),
      R"({"id": 3, "ok": true, "latency_ms": <ms>, "set_ok": true, "bulb": true, "confirmed": 0})");
  EXPECT_EQ(host_->program_exit(kExit), 0) << host_->error_output();
  EXPECT_EQ(camera_counter("bulb_open"), 0);  // the release-stop reached the camera
  EXPECT_EQ(camera_counter("releases"), 2);
  EXPECT_EQ(camera_counter("session_open"), 0);
}

TEST_F(SignalE2e, DuringAPressAndHoldTheShutterIsClosed) {
  // Drive mode 1 is set as in the other press-and-hold test; the time asked for again lies far
  // beyond the bounds.
  start_lingering({std::string(kQuietCamera) + ",drive=1"});
  EXPECT_EQ(number_member(ask(R"({"id": 2, "cmd": "connect"})"), "drive_mode"), 1);
  host_->write_line(R"({"id": 3, "cmd": "fire", "hold_s": 600})");
  ASSERT_TRUE(camera_reaches("bulb_open", 1));
  EXPECT_EQ(control("signal INT"), "ok");
  const auto reply = host_->read_line(kReply);
  ASSERT_TRUE(reply.has_value()) << host_->error_output();
  // The reply has to report a burst that was fired, although the signal ended the hold early.
  EXPECT_THAT(*reply, HasSubstr(R"("fired": true, "burst": true)"));
  EXPECT_EQ(host_->program_exit(kExit), 0) << host_->error_output();
  EXPECT_EQ(camera_counter("bulb_open"), 0);
  EXPECT_EQ(camera_counter("session_open"), 0);
}

// A request that a silent camera holds up (the release waits 3 s for its
// answer) does not hold up the stop: the service ends within its grace
// without answering it, says so, and starts no further request.
TEST_F(SignalE2e, DuringASilentRequestItEndsWithinAGraceAndNoFurtherOneStarts) {
  start_lingering({kQuietCamera});
  EXPECT_EQ(ask(R"({"id": 2, "cmd": "connect"})"), kDefaultConnect);
  EXPECT_EQ(control("set 0 silence=0x9404"), "ok");  // the release waits for its time-out
  // Taken after the connect, which sends commands of its own. The queries made while polling must
  // not raise this counter, or the exact comparisons below would fail.
  const long long before = camera_counter("commands");
  // Both requests go out in one write, so that the second can be waiting while the first is held
  // up.
  host_->write(R"({"id": 3, "cmd": "fire"})"
               "\n"
               R"({"id": 4, "cmd": "status"})"
               "\n");
  // Exactly one more command means that the release is on its way and the service is now waiting
  // for its answer.
  ASSERT_TRUE(camera_reaches("commands", before + 1));  // the release is out
  EXPECT_EQ(control("signal HUP"), "ok");
  EXPECT_EQ(host_->program_exit(kExit), 0) << host_->error_output();
  // Neither request gets a reply: not the release, whose outcome is unknown, and not the status
  // request behind it.
  EXPECT_EQ(host_->read_rest(kReply), "");
  EXPECT_THAT(host_->error_output(), HasSubstr("stopped by a signal while the camera was silent"));
  EXPECT_EQ(camera_counter("commands"), before + 1);  // nothing after the release
}

}  // namespace
}  // namespace tavro::e2e
