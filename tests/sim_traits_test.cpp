// The habits of real bodies that the simulated camera takes on, each seen
// from a host talking PTP to the camera model, with each one's description
// key turning it off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "camera.hpp"
#include "camera_description.hpp"
#include "picture.hpp"
#include "sim_backend.hpp"
#include "sim_host.hpp"
#include "tavro/tavro_ptp.hpp"

namespace tavro::sim {
namespace {

using namespace ptp;
using namespace direct;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// The storage id used for storing and listing throughout. The driver tests also expect it to be
// the one id that GetStorageIDs returns.
constexpr std::uint32_t kCard = 0x00010001;

// A camera made from a description, with a session open, on a clock that
// only the test moves (the camera's; its events come on the host's).
struct Body {
  // Members are initialized in the order declared, so config comes first: cam refers to the camera
  // it holds, and host talks to cam.
  CameraConfig config;
  Camera& cam;
  Host host;
  const std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  // Added to base by the clock set in the constructor. It starts at zero, so camera time stands
  // still until advance() is called.
  std::atomic<std::int64_t> elapsed_ms{0};
  // The clock is installed before the session opens, so whatever the camera times from that moment
  // on already runs on the test's clock. Extra keys that contradict a default are simply part of
  // the string.
  explicit Body(const std::string& keys)
      : config(parse_camera_config(keys)), cam(*config.camera), host{cam} {
    cam.set_clock([this] { return base + std::chrono::milliseconds(elapsed_ms.load()); });
    host.open();
  }
  // The clock lambda captures this. Clearing it keeps a camera that is still held elsewhere from
  // calling into a destroyed Body.
  ~Body() { cam.set_clock({}); }
  // A copy's cam and the installed clock would still refer to the source object, so copying is
  // ruled out.
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;
  void advance(std::chrono::milliseconds by) { elapsed_ms += by.count(); }
  // Returns the camera's response code, so a test can expect a refusal such as DeviceBusy as well
  // as success.
  std::uint16_t release() {
    return host.transact(PANASONIC_OC_Capture, {PANASONIC_CAPTURE_SINGLE});
  }
  // What the open session shows a host in the picture folder. This can lag behind stored_order(),
  // which asks the camera directly.
  std::vector<std::uint32_t> listed_files() {
    return host.handles(kCard, 0, cam.dcim_subfolder(kCard));
  }
  // Two RAW + JPEG releases, then a new session that lists them.
  void two_pairs() {
    // ASSERT macros need a function returning void, and a failure here leaves this helper but not
    // the test that called it.
    cam.set_capture_format(CaptureFormat::kRawJpeg);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(release(), PTP_RC_OK);
    ASSERT_EQ(host.transact(PTP_OC_CloseSession), PTP_RC_OK);
    host.open();
  }
  // Reads the camera's own object list without a PTP transaction, so it gives the storing order
  // whatever a session lists.
  std::vector<std::uint32_t> stored_order() const {
    std::vector<std::uint32_t> out;
    for (const ObjectEntry& e : cam.objects()) out.push_back(e.handle);
    return out;
  }
};

struct HandleCase {
  std::string name;
  std::string keys;
  // DCIM, 100_PANA, then RAW, JPEG of the first shot and of the second.
  std::vector<std::uint32_t> handles;
};

class Handles : public ::testing::TestWithParam<HandleCase> {};

// First pins the handles inside the camera, then checks that a host gets the same ones in the same
// order. The matchers compare position by position, so a listing sorted by handle fails in the
// structured case.
TEST_P(Handles, CarryTheSchemeAndAreListedInTheOrderStored) {
  Body body(GetParam().keys);
  body.two_pairs();
  ASSERT_EQ(body.stored_order(), GetParam().handles);
  const std::vector<std::uint32_t>& h = GetParam().handles;
  // All storages, no format filter and no parent: the two folders are listed along with the files.
  EXPECT_THAT(body.host.handles(PTP_STORAGE_ALL, 0, 0), ElementsAreArray(h));
  // With 100_PANA as the parent, the answer is the four files from h[2] on, without the folders
  // themselves.
  EXPECT_THAT(body.host.handles(kCard, 0, h[1]), ElementsAreArray(h.begin() + 2, h.end()));
  // The RAW and JPEG of one shot share a file number, and the next shot takes the next one.
  EXPECT_EQ(body.cam.object(h[2])->name, "P1000001.RW2");
  EXPECT_EQ(body.cam.object(h[3])->name, "P1000001.JPG");
  EXPECT_EQ(body.cam.object(h[5])->name, "P1000002.JPG");
}

// In the structured scheme the leading digits follow the kind of object (0x11 folder, 0x13 JPEG,
// 0x16 RAW) and both files of a shot end in the same number. Sorted by value, 0x13000004 would
// come before 0x16000003 although it was stored after it. The flat scheme just counts, so there
// value and storing order agree.
INSTANTIATE_TEST_SUITE_P(Cases, Handles,
                         ::testing::Values(
                             // The next shot's JPEG has a lower handle than this shot's RAW.
                             HandleCase{"structured",
                                        "flat_handles=off",
                                        {0x11000001, 0x11000002, 0x16000003, 0x13000003, 0x16000004,
                                         0x13000004}},
                             HandleCase{"flat", "flat_handles", {1, 2, 3, 4, 5, 6}}),
                         [](const auto& param_info) { return param_info.param.name; });

// Switching schemes rewrites the handles of objects already on the card, so a handle obtained
// before the switch must not be used after it.
TEST(Handles, ObjectsStoredBeforeTheSchemeChangesAreNumberedAnewInTheirOrder) {
  Camera cam;
  cam.set_structured_handles(false);
  // The two folders already hold 1 and 2, so the first file gets 3.
  const std::uint32_t jpeg = cam.store_image(kCard, PTP_OFC_EXIF_JPEG, 10);
  cam.store_image(kCard, PTP_OFC_RAW, 10);
  EXPECT_EQ(jpeg, 3u);
  cam.set_structured_handles(true);
  std::vector<std::uint32_t> handles;
  for (const ObjectEntry& e : cam.objects()) handles.push_back(e.handle);
  // The JPEG and RAW were stored separately and not as a pair, so each gets its own number, 3 and
  // 4.
  EXPECT_EQ(handles, (std::vector<std::uint32_t>{0x11000001, 0x11000002, 0x13000003, 0x16000004}));
  // Parent links have to be renumbered too: the file's parent goes from 2 to 0x11000002. A link
  // left at the old value would point to no object.
  EXPECT_EQ(cam.object(0x13000003)->parent, 0x11000002u);
}

TEST(Handles, TheBuiltInCameraKeepsItsEarlierFilesNames) {
  std::shared_ptr<Camera> cam;
  // The backend hands its camera out through the pointer, so the objects can be looked up
  // directly.
  builtin_simulated_backend(&cam);
  EXPECT_EQ(cam->object(kBuiltinFirstImageHandle)->name, "P1000001.RW2");
  EXPECT_EQ(cam->object(kBuiltinJpegHandle)->name, "P1000002.JPG");
}

// ---- Listed before the events, a pair announced apart ----

struct ListingCase {
  std::string name;
  std::string keys;
  bool listed_at_once;  // right after the release
  bool listed_later;    // 9 minutes on, the events (10 minutes on) still to come
};

class NewObjectListing : public ::testing::TestWithParam<ListingCase> {};

TEST_P(NewObjectListing, AShotIsListedInTheOpenSessionAsTheBodyDoes) {
  // Both events fall due 600,000 ms after the release on a clock that stands still, so a file
  // listed before then cannot owe its listing to an event.
  Body body("capture=raw+jpeg,event_delay_ms=600000," + GetParam().keys);
  ASSERT_EQ(body.release(), PTP_RC_OK);
  // The expected files come from the camera's own list with the folders left out, in storing
  // order, which is the order a listing must have.
  const std::vector<std::uint32_t> files = [&] {
    std::vector<std::uint32_t> out;
    for (const ObjectEntry& e : body.cam.objects())
      if (e.format != PTP_OFC_Folder) out.push_back(e.handle);
    return out;
  }();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(body.listed_files(), GetParam().listed_at_once ? files : std::vector<std::uint32_t>{});
  // Nine minutes is 540,000 ms, one minute short of the events.
  body.advance(9min);
  EXPECT_EQ(body.listed_files(), GetParam().listed_later ? files : std::vector<std::uint32_t>{});
  // Confirms that no event has come due yet, so the listing just checked ran ahead of them.
  EXPECT_EQ(body.cam.take_event(64), std::nullopt);
  // Whatever the habit, the next session lists them.
  ASSERT_EQ(body.host.transact(PTP_OC_CloseSession), PTP_RC_OK);
  body.host.open();
  EXPECT_EQ(body.listed_files(), files);
}

// The lead counts back from the event: 600,000 - 60,000 = 540,000 ms, exactly the moment of the
// second check, so the boundary itself counts as listed. A lead of 900,000 ms is longer than the
// whole wait, and the files are listed from the release on.
INSTANTIATE_TEST_SUITE_P(
    Cases, NewObjectListing,
    ::testing::Values(ListingCase{"next_session", "listing=next_session", false, false},
                      ListingCase{"at_once", "listing=at_once", true, true},
                      ListingCase{"a_minute_before_the_events", "list_lead_ms=60000", false, true},
                      ListingCase{"lead_longer_than_the_wait", "list_lead_ms=900000", true, true}),
    [](const auto& param_info) { return param_info.param.name; });

// The handle each object-stored event that is due names.
std::vector<std::uint32_t> due_events(Camera& cam) {
  // Taking an event removes it, so a second call returns just what has come due since. The handle
  // is read at offset 12 because a PTP container's header takes 12 bytes (length 4, type 2, code
  // 2, transaction id 4) and the first parameter follows it.
  std::vector<std::uint32_t> out;
  while (auto e = cam.take_event(64)) out.push_back(u32_at(*e, 12));
  return out;
}

TEST(PairGap, TheJpegIsAnnouncedAfterTheRaw) {
  Body body("capture=raw+jpeg,pair_gap_ms=600000");
  ASSERT_EQ(body.release(), PTP_RC_OK);
  // The pair is stored RAW first, so the last two entries are the RAW and then the JPEG.
  const std::vector<ObjectEntry> objects = body.cam.objects();
  // The RAW's event now, the JPEG's ten minutes on.
  EXPECT_THAT(due_events(body.cam), ElementsAre(objects.at(objects.size() - 2).handle));
  // The JPEG's event is queued but not due, and stays so because this test never advances the
  // clock.
  EXPECT_EQ(body.cam.pending_events(), 1u);
}

// With no gap both events are due together, and they still come in storing order, RAW before JPEG.
TEST(PairGap, ZeroAnnouncesBothAtOnce) {
  Body body("capture=raw+jpeg,pair_gap_ms=0");
  ASSERT_EQ(body.release(), PTP_RC_OK);
  const std::vector<ObjectEntry> objects = body.cam.objects();
  EXPECT_THAT(due_events(body.cam), ElementsAre(objects.at(objects.size() - 2).handle,
                                                objects.at(objects.size() - 1).handle));
}

// ---- A file described with 0 bytes while it is written ----

struct WritingCase {
  std::string name;
  std::string keys;
  // The size its ObjectInfo gives at these times after the release (the
  // object-stored event is due 10 minutes on).
  std::vector<std::pair<std::chrono::milliseconds, std::uint32_t>> sizes;
};

class Writing : public ::testing::TestWithParam<WritingCase> {};

TEST_P(Writing, TheDescriptionSaysZeroBytesUntilTheWriteEnds) {
  // capture_sizes gives the RAW size before the colon and the JPEG size after it. The JPEG size
  // does not matter here, since only a RAW is captured.
  Body body("capture=raw,capture_sizes=4242:0,event_delay_ms=600000," + GetParam().keys);
  ASSERT_EQ(body.release(), PTP_RC_OK);
  const std::uint32_t raw = body.cam.objects().back().handle;
  // How far the clock has been moved so far. The table's times count from the release, so each
  // step advances by the difference: 0, then 599,000, then 1,000 ms in the first case. The times
  // must therefore be in ascending order.
  std::chrono::milliseconds at{0};
  for (const auto& [when, size] : GetParam().sizes) {
    body.advance(when - at);
    at = when;
    const Bytes info = body.host.query(PTP_OC_GetObjectInfo, {raw});
    // The size is the four bytes at offset 8 of an ObjectInfo, after the storage id (4), format
    // (2) and protection status (2), so at least 12 bytes are needed to read it.
    ASSERT_GE(info.size(), 12u);
    EXPECT_EQ(u32_at(info, 8), size) << when.count() << " ms after the release";
  }
  // The download brings the whole file whatever the description said.
  body.host.send(PTP_OC_GetObject, {raw});
  EXPECT_EQ(body.host.read()->payload.size(), 4242u);
}

// The write ends at the event's time plus the tail: 600,000 + 0 in the first case and 600,000 +
// 2,000 in the second, where the size is still 0 a second after the event. At the exact end the
// full size is already given.
INSTANTIATE_TEST_SUITE_P(
    Cases, Writing,
    ::testing::Values(WritingCase{"until_the_event",
                                  "write_tail_ms=0",
                                  {{0ms, 0}, {599'000ms, 0}, {600'000ms, 4242}}},
                      WritingCase{"past_the_event",
                                  "write_tail_ms=2000",
                                  {{0ms, 0}, {601'000ms, 0}, {602'000ms, 4242}}},
                      WritingCase{"sized_while_writing", "sized_while_writing", {{0ms, 4242}}}),
    [](const auto& param_info) { return param_info.param.name; });

// ---- Busy while a burst is stored ----

struct BusyCase {
  std::string name;
  std::string keys;
  std::uint16_t during;  // a release's answer while the frames are written
};

class BusyBody : public ::testing::TestWithParam<BusyCase> {};

// The frames count as being written until their events are due, so the frozen clock holds the
// camera in that state for as long as the test asks questions.
TEST_P(BusyBody, AReleaseWhileABurstIsStoredIsAnsweredAsTheBodyDoes) {
  Body body("event_delay_ms=600000,burst_frames=3," + GetParam().keys);
  // Start and stop together make one burst. The storing that follows is what can make the camera
  // busy.
  ASSERT_EQ(body.host.transact(PANASONIC_OC_Capture, {PANASONIC_CAPTURE_BULB_START}), PTP_RC_OK);
  ASSERT_EQ(body.host.transact(PANASONIC_OC_Capture, {PANASONIC_CAPTURE_BULB_STOP}), PTP_RC_OK);
  EXPECT_EQ(body.release(), GetParam().during);
  EXPECT_EQ(body.host.transact(PANASONIC_OC_Capture, {PANASONIC_CAPTURE_BULB_START}),
            GetParam().during);
  // Where the second start was accepted it has to be stopped again, so that the last release below
  // does not meet a capture still in progress.
  if (GetParam().during == PTP_RC_OK) {
    ASSERT_EQ(body.host.transact(PANASONIC_OC_Capture, {PANASONIC_CAPTURE_BULB_STOP}), PTP_RC_OK);
  }
  // Ten minutes is the full event delay, so the storing is over and a release is accepted in all
  // the cases.
  body.advance(10min);
  EXPECT_EQ(body.release(), PTP_RC_OK);
}

// Busy needs both a burst drive and the habit left on: drive=0 answers OK even though
// busy_while_storing is not turned off.
INSTANTIATE_TEST_SUITE_P(Cases, BusyBody,
                         ::testing::Values(BusyCase{"burst", "drive=1", PTP_RC_DeviceBusy},
                                           BusyCase{"burst_not_busy",
                                                    "drive=1,busy_while_storing=off", PTP_RC_OK},
                                           BusyCase{"single_drive", "drive=0", PTP_RC_OK}),
                         [](const auto& param_info) { return param_info.param.name; });

// ---- Endpoint addresses ----

struct EndpointCase {
  std::string name;
  std::string keys;
  std::uint8_t out, in, interrupt;
};

class Endpoints : public ::testing::TestWithParam<EndpointCase> {};

// The configured addresses are checked first, then used: storage ids travel over both bulk
// endpoints and the event over the interrupt one, so a driver with fixed addresses would fail in
// some cases.
TEST_P(Endpoints, VaryBetweenBodiesAndTheDriverFindsThem) {
  CameraConfig config = parse_camera_config(GetParam().keys);
  EXPECT_EQ(config.identity.bulk_out_endpoint, GetParam().out);
  EXPECT_EQ(config.identity.bulk_in_endpoint, GetParam().in);
  EXPECT_EQ(config.identity.interrupt_endpoint, GetParam().interrupt);
  // The driver talks to the camera, events included, wherever they are.
  auto backend = std::make_shared<SimBackend>();
  // Makes the event queued below due at once, so the reader does not have to wait for it.
  config.camera->set_event_delay(0ms);
  backend->attach(config.camera, config.identity);
  TavroPTP driver(backend);
  // Replaces the driver's pauses with nothing, so connecting costs the test no real time.
  driver.set_sleeper([](double) {});
  ASSERT_NO_THROW(driver.connect());
  ASSERT_NO_THROW(driver.open_session());
  config.camera->queue_event(PANASONIC_EC_ObjectStored, {7});
  auto reader = driver.events();
  ASSERT_TRUE(reader.has_value());
  // A stop is never requested from this source, so next() cannot end early on its account.
  StopSource never;
  const auto event = reader->next(never.get_token());
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->code, PANASONIC_EC_ObjectStored);
  EXPECT_EQ(driver.get_storage_ids().size(), 1u);
}

// Without an endpoints key, the parity of the address decides: 5 gives IN endpoints 0x81 and 0x82,
// 6 gives 0x82 and 0x83. Explicit endpoints win over that, as address=6 with 0x81 and 0x82 shows.
// Bit 0x80 marks the IN direction in USB.
INSTANTIATE_TEST_SUITE_P(
    Cases, Endpoints,
    ::testing::Values(EndpointCase{"odd_address", "address=5", 0x01, 0x81, 0x82},
                      EndpointCase{"even_address", "address=6", 0x01, 0x82, 0x83},
                      EndpointCase{"even_placed", "address=6,endpoints=0x01:0x81:0x82", 0x01, 0x81,
                                   0x82},
                      EndpointCase{"placed", "endpoints=0x03:0x84:0x85", 0x03, 0x84, 0x85}),
    [](const auto& param_info) { return param_info.param.name; });

// ---- A stale answer waiting in bulk-in ----

struct StaleCase {
  std::string name;
  std::string keys;
  bool stale;
};

class StaleAnswer : public ::testing::TestWithParam<StaleCase> {};

// The first pass sees the camera as attached, the second after a disconnect and reconnect, so the
// stale answer must be put back at each plugging in and not just once.
TEST_P(StaleAnswer, WaitsWhenTheCameraIsPluggedInAndAgainAfterAReplug) {
  CameraConfig config = parse_camera_config(GetParam().keys);
  Camera& cam = *config.camera;
  auto backend = std::make_shared<SimBackend>();
  backend->attach(config.camera, config.identity);
  for (int plug = 0; plug < 2; ++plug) {
    if (plug == 1) {
      cam.disconnect();
      cam.reconnect();
    }
    // This host opens no session and sends nothing, so whatever it reads was already waiting.
    Host host{cam};
    if (GetParam().stale) {
      // The leftover is a complete GetDeviceInfo answer, a data container and then its response,
      // both with transaction id 0. They have to be read in that order.
      const auto data = host.read();
      ASSERT_TRUE(data.has_value());
      EXPECT_EQ(data->type, PTP_USB_CONTAINER_DATA);
      EXPECT_EQ(data->code, PTP_OC_GetDeviceInfo);
      EXPECT_EQ(data->tid, 0u);
      const auto response = host.read();
      ASSERT_TRUE(response.has_value());
      EXPECT_EQ(response->type, PTP_USB_CONTAINER_RESPONSE);
      EXPECT_EQ(response->code, PTP_RC_OK);
      EXPECT_EQ(response->tid, 0u);
    }
    // With a stale answer this shows that two containers were all of it; without one, that bulk-in
    // was empty from the start.
    EXPECT_FALSE(cam.bulk_in_ready());
  }
}

// A driver that took the leftover for the reply to its own first command would fail to connect or
// would get every later answer one step late.
TEST_P(StaleAnswer, TheDriverOpensItsSessionPastIt) {
  CameraConfig config = parse_camera_config(GetParam().keys);
  auto backend = std::make_shared<SimBackend>();
  backend->attach(config.camera, config.identity);
  TavroPTP driver(backend);
  driver.set_sleeper([](double) {});
  ASSERT_NO_THROW(driver.connect());
  ASSERT_NO_THROW(driver.open_session());
  EXPECT_EQ(driver.get_storage_ids(), std::vector<std::uint32_t>{kCard});
}

// The stale case does not set stale_answer, so the waiting answer is the default and has to be
// turned off explicitly.
INSTANTIATE_TEST_SUITE_P(Cases, StaleAnswer,
                         ::testing::Values(StaleCase{"stale", "address=5", true},
                                           StaleCase{"none", "stale_answer=off", false}),
                         [](const auto& param_info) { return param_info.param.name; });

// ---- Unplugged as a platform reports it, and plugged in again ----

struct UnplugCase {
  std::string name;
  std::string keys;
  int bulk;       // the libusb code a bulk transfer ends with once unplugged
  int interrupt;  // and an interrupt read
};

class UnplugAndReplug : public ::testing::TestWithParam<UnplugCase> {};

TEST_P(UnplugAndReplug, TransfersFailAsThePlatformSaysAndTheBodyComesBackAtANewAddress) {
  CameraConfig config =
      parse_camera_config("address=5,serial=BODY-1,replug_after_ms=60000," + GetParam().keys);
  // The clock captures this local and base by reference, which is why it is removed again at the
  // end of the test.
  std::atomic<std::int64_t> elapsed_ms{0};
  const auto base = std::chrono::steady_clock::now();
  config.camera->set_clock([&] { return base + std::chrono::milliseconds(elapsed_ms.load()); });
  auto backend = std::make_shared<SimBackend>();
  backend->attach(config.camera, config.identity);
  auto handle = backend->devices(0x04DA).at(0)->open();
  handle->claim_interface(0);
  // The handle stays open across the unplugging, so the transfers below run against a device that
  // has gone.
  config.camera->disconnect();
  // Turns a transfer's outcome into a number: the libusb code it threw, or 0 when it went through.
  // No expected code is 0, so a transfer that wrongly succeeds fails the comparison.
  const auto code_of = [](const std::function<void()>& transfer) {
    try {
      transfer();
    } catch (const usb::UsbError& e) {
      return e.code();
    }
    return 0;
  };
  std::array<std::uint8_t, 64> buf{};
  // The endpoints 0x01, 0x81 and 0x82 are those of the odd address 5.
  EXPECT_EQ(code_of([&] { handle->bulk_write(0x01, command(PTP_OC_GetStorageIDs, 1), 100); }),
            GetParam().bulk);
  EXPECT_EQ(code_of([&] { handle->bulk_read(0x81, buf, 100); }), GetParam().bulk);
  EXPECT_EQ(code_of([&] { handle->interrupt_read(0x82, buf, 100, StopToken{}); }),
            GetParam().interrupt);
  EXPECT_TRUE(backend->devices(0x04DA).empty());
  // A minute on, the same body is back under the next address.
  elapsed_ms += 60'000;
  const auto devices = backend->devices(0x04DA);
  ASSERT_EQ(devices.size(), 1u);
  // The address moves from 5 to 6 while the serial stays, so a host can recognize the body by its
  // serial but not by its address.
  EXPECT_EQ(backend->identity(config.camera).address, 6);
  EXPECT_EQ(backend->identity(config.camera).serial, "BODY-1");
  // A fresh driver has to find the body again: the old handle belongs to the earlier address, and
  // an even address can also mean other endpoints.
  TavroPTP driver(backend);
  driver.set_sleeper([](double) {});
  ASSERT_NO_THROW(driver.connect());
  ASSERT_NO_THROW(driver.open_session());
  EXPECT_EQ(driver.get_storage_ids(), std::vector<std::uint32_t>{kCard});
  config.camera->set_clock({});
}

// Bulk and interrupt codes are given separately because they differ in the cancelled case: bulk
// transfers end with an I/O error there, but the interrupt read ends as interrupted.
INSTANTIATE_TEST_SUITE_P(Cases, UnplugAndReplug,
                         ::testing::Values(UnplugCase{"linux", "unplug_error=no_device",
                                                      usb::kErrorNoDevice, usb::kErrorNoDevice},
                                           UnplugCase{"macos_usb2", "unplug_error=io",
                                                      usb::kErrorIo, usb::kErrorIo},
                                           UnplugCase{"macos_usb3", "unplug_error=cancelled",
                                                      usb::kErrorIo, usb::kErrorInterrupted}),
                         [](const auto& param_info) { return param_info.param.name; });

// ---- Pictures that are pictures ----

struct Decoded {
  int width = 0;
  int height = 0;
  // Three bytes per pixel, row after row without padding, as the decoder is given a pitch of 0.
  std::vector<unsigned char> rgb;
};

// What a viewer makes of the bytes; nullopt when it cannot.
std::optional<Decoded> decode(const Bytes& jpeg) {
  tjhandle tj = tjInitDecompress();
  Decoded d;
  int subsampling = 0;
  int colorspace = 0;
  auto* data = const_cast<unsigned char*>(jpeg.data());
  const auto len = static_cast<unsigned long>(jpeg.size());
  // The header is read first because the pixel buffer must have its full size before the picture
  // is decompressed into it.
  bool ok = tjDecompressHeader3(tj, data, len, &d.width, &d.height, &subsampling, &colorspace) == 0;
  if (ok) {
    d.rgb.resize(static_cast<std::size_t>(d.width) * d.height * 3);
    ok = tjDecompress2(tj, data, len, d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0) == 0;
  }
  // Both outcomes pass through here, so the decompressor is freed before the function returns.
  tjDestroy(tj);
  if (!ok) return std::nullopt;
  return d;
}

// Pixels near white: where the digits are drawn.
std::size_t white_pixels(const Decoded& d) {
  // All three channels must be above 220, so a bright but coloured pixel does not count.
  std::size_t n = 0;
  for (std::size_t i = 0; i + 2 < d.rgb.size(); i += 3)
    if (d.rgb[i] > 220 && d.rgb[i + 1] > 220 && d.rgb[i + 2] > 220) ++n;
  return n;
}

class Pictures : public ::testing::TestWithParam<std::uint64_t> {};

// The size is exact to the byte, and the bytes depend on nothing but name and size: the same call
// gives the same file, while another file number gives a different one.
TEST_P(Pictures, AJpegOfTheExactSizeThatAViewerDecodesShowingItsNumber) {
  const auto one = picture_jpeg("P1000001.JPG", GetParam());
  const auto two = picture_jpeg("P1000002.JPG", GetParam());
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->size(), GetParam());
  EXPECT_EQ(two->size(), GetParam());
  EXPECT_NE(*one, *two);
  EXPECT_EQ(picture_jpeg("P1000001.JPG", GetParam()), one) << "the same bytes each time";
  const auto d = decode(*one);
  ASSERT_TRUE(d.has_value());
  EXPECT_GE(d->width, 16);
  EXPECT_GT(white_pixels(*d), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Pictures,
                         ::testing::Values(500'000, 40'003, 80'002, 4'000, 1'000, 65'541, 65'542));

// The result is nullopt, not a file that is cut short or larger than asked for.
TEST(PictureFiles, TooFewBytesForAnyPictureGiveNone) {
  EXPECT_EQ(picture_jpeg("P1000001.JPG", 10), std::nullopt);
}

TEST(PictureFiles, TheCameraSendsThemAndTheLiveViewIs1280By720) {
  Body body("capture=jpeg,capture_sizes=0:300001,pictures");
  ASSERT_EQ(body.release(), PTP_RC_OK);
  const std::uint32_t jpeg = body.cam.objects().back().handle;
  body.host.send(PTP_OC_GetObject, {jpeg});
  const Bytes sent = body.host.read()->payload;
  EXPECT_EQ(sent.size(), 300'001u);
  // The camera's direct view of the object must match what went over PTP, byte for byte.
  EXPECT_EQ(body.cam.object_bytes(jpeg), sent);
  EXPECT_TRUE(decode(sent).has_value());
  // Takes the response that follows the data; left unread, it would be the first thing the live
  // view query receives.
  body.host.read();
  const Bytes frame = body.host.query(PANASONIC_OC_GetLiveViewFrame);
  // The picture lies between 16 leading and 4 trailing bytes, so a frame must be longer than 20
  // bytes for anything to remain to decode.
  ASSERT_GT(frame.size(), 20u);
  const auto view = decode(Bytes(frame.begin() + 16, frame.end() - 4));
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->width, 1280);
  EXPECT_EQ(view->height, 720);
}

// The counterpart of the test above: the file exists and has bytes, but a decoder must reject
// them.
TEST(PictureFiles, OffJpegFilesAreThePattern) {
  Body body("capture=jpeg,capture_sizes=0:3001,pictures=off");
  ASSERT_EQ(body.release(), PTP_RC_OK);
  const std::uint32_t jpeg = body.cam.objects().back().handle;
  EXPECT_FALSE(decode(*body.cam.object_bytes(jpeg)).has_value());
}

// ---- A real body's answer times ----

struct TimingCase {
  std::string name;
  std::string keys;
  std::uint16_t op;
  std::vector<std::uint32_t> params;
  std::chrono::microseconds cost;  // 0: at once
};

class Timing : public ::testing::TestWithParam<TimingCase> {};

TEST_P(Timing, AnAnswerIsReadableOnceTheBodyHadTheTimeItTakes) {
  Body body("images=50:1000");
  // Timed from here: the session is open.
  apply_camera_settings(body.cam, GetParam().keys);
  // The camera takes the command somewhere between these two readings, so its due time must lie
  // between before + cost and after + cost. Answer times run on the real clock, not on the one
  // Body holds still.
  const auto before = std::chrono::steady_clock::now();
  body.host.send(GetParam().op, GetParam().params);
  const auto after = std::chrono::steady_clock::now();
  const auto due = body.cam.next_answer_due();
  // An instant answer has no due time at all and is readable as soon as the command is sent.
  if (GetParam().cost.count() == 0) {
    EXPECT_EQ(due, std::nullopt);
    EXPECT_TRUE(body.cam.bulk_in_ready());
    return;
  }
  // Read before its time, at whatever moment that is, it is not there.
  ASSERT_TRUE(due.has_value());
  EXPECT_GE(*due, before + GetParam().cost);
  EXPECT_LE(*due, after + GetParam().cost);
  // On a slow machine the due time may already have passed, and then there is no early moment left
  // to check.
  if (std::chrono::steady_clock::now() < *due) {
    EXPECT_FALSE(body.cam.bulk_in_ready());
  }
  std::this_thread::sleep_until(*due);
  EXPECT_TRUE(body.cam.bulk_in_ready());
  EXPECT_TRUE(body.host.read().has_value());
}

// The object_info cases ask for 0x11000001, the DCIM folder's handle in the structured scheme.
// Only the timing key differs between them: 75 ms with real timing, none with instant.
INSTANTIATE_TEST_SUITE_P(
    Cases, Timing,
    ::testing::Values(
        TimingCase{"object_info", "timing=real", PTP_OC_GetObjectInfo, {0x11000001}, 75ms},
        // DCIM, 100_PANA and 50 files on the card.
        TimingCase{"listing", "timing=real", PTP_OC_GetObjectHandles, {kCard, 0, 0}, 2040us},
        TimingCase{"storage", "timing=real", PTP_OC_GetStorageIDs, {}, 1500us},
        TimingCase{"instant", "timing=instant", PTP_OC_GetObjectInfo, {0x11000001}, 0us}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace tavro::sim
