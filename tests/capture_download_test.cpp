// Capture and download against the simulated camera, whose listings show a
// new object only in a session opened after it was stored: the filters, the
// rebinding and its pauses, the failure values, saving to a path, and a long
// run that must leak neither descriptors nor memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include "object_pattern.hpp"
#include "os_probes.hpp"
#include "sim_fixture.hpp"

namespace tavro::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;

// Storage ID of slot 1: the slot number in the upper 16 bits, 1 in the lower.
constexpr std::uint32_t kSlot1 = 0x00010001;
constexpr std::uint16_t kRaw = sim::ptp::PTP_OFC_RAW;
// The two sizes differ, so taking the wrong file of a RAW and JPEG pair shows in the byte count.
constexpr std::uint64_t kRawSize = 70'001;
constexpr std::uint64_t kJpegSize = 30'002;

class CaptureDownloadTest : public SimCameraTest {
 protected:
  void SetUp() override {
    // Set before the base set-up runs, so the sizes hold from the first command on.
    camera->set_capture_sizes(kRawSize, kJpegSize);
    SimCameraTest::SetUp();
  }

  // The camera's object of that name, which must exist.
  sim::ObjectEntry object_named(const std::string& name) const {
    for (const auto& e : camera->objects()) {
      if (e.name == name) return e;
    }
    // ADD_FAILURE, because the ASSERT macros return without a value and cannot be used in a
    // function that returns one. The test goes on with an empty entry.
    ADD_FAILURE() << "no object " << name;
    return {};
  }

  // Whether the camera stored the object `later` after the object `earlier`
  // (its listing order, whatever the handles' values).
  bool stored_after(std::uint32_t later, std::uint32_t earlier) const {
    std::optional<std::size_t> earlier_at;
    const auto all = camera->objects();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].handle == later) return earlier_at.has_value();
      if (all[i].handle == earlier) earlier_at = i;
    }
    return false;
  }

  // Counts command containers only. The data and response containers of a transaction are kept
  // out, so one operation counts once.
  std::size_t commands_of(std::uint16_t op) const {
    return camera->record().count(sim::ptp::PTP_USB_CONTAINER_COMMAND, op);
  }

  // Earlier shots, visible in this session.
  void earlier_shots(int n) {
    // At 1000 bytes these differ in size from a new shot, so taking one of them by mistake also
    // fails the size checks.
    for (int i = 0; i < n; ++i) camera->store_image(kSlot1, kRaw, 1000);
  }
};

// ---- which file is taken ----

struct FilterCase {
  const char* name;
  sim::CaptureFormat format;
  std::optional<std::string> filter;
  const char* extension;  // nullptr: nothing qualifies
};

class Filter : public CaptureDownloadTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(Filter, TakesTheFirstNewFileThatPasses) {
  const auto& c = GetParam();
  camera->set_capture_format(c.format);
  earlier_shots(2);
  const std::uint32_t newest_before = camera->objects().back().handle;
  auto r =
      cam.capture_and_download(std::nullopt, std::nullopt, std::nullopt, std::nullopt, c.filter);
  EXPECT_FALSE(r.saved);
  if (!c.extension) {
    EXPECT_FALSE(r.filename.has_value());
    EXPECT_FALSE(r.data.has_value());
    EXPECT_EQ(log.lines_from_info().back(), "ERROR:Could not find captured file");
    return;
  }
  ASSERT_TRUE(r.filename.has_value());
  EXPECT_THAT(*r.filename, EndsWith(c.extension));
  const auto entry = object_named(*r.filename);
  EXPECT_TRUE(stored_after(entry.handle, newest_before));
  ASSERT_TRUE(r.data.has_value());
  EXPECT_EQ(r.data->size(), entry.size);
  EXPECT_TRUE(*r.data == camera->object_bytes(entry.handle));
  EXPECT_THAT(log.lines_from_info(),
              ::testing::Contains(
                  fmt::format("INFO:Found new file: {} ({} bytes)", entry.name, entry.size)));
}

// Only the exact texts "raw" and "jpeg" filter. "JPEG" in capitals and the empty text act like no
// filter, so the first new file is taken, which in a pair is the raw one.
INSTANTIATE_TEST_SUITE_P(
    Cases, Filter,
    ::testing::Values(FilterCase{"pair_raw", sim::CaptureFormat::kRawJpeg, "raw", ".RW2"},
                      FilterCase{"pair_jpeg", sim::CaptureFormat::kRawJpeg, "jpeg", ".JPG"},
                      FilterCase{"pair_none", sim::CaptureFormat::kRawJpeg, std::nullopt, ".RW2"},
                      FilterCase{"pair_other_text", sim::CaptureFormat::kRawJpeg, "JPEG", ".RW2"},
                      FilterCase{"jpeg_only_raw", sim::CaptureFormat::kJpeg, "raw", nullptr},
                      FilterCase{"jpeg_only_jpeg", sim::CaptureFormat::kJpeg, "jpeg", ".JPG"},
                      FilterCase{"jpeg_only_none", sim::CaptureFormat::kJpeg, std::nullopt, ".JPG"},
                      FilterCase{"jpeg_only_empty_text", sim::CaptureFormat::kJpeg, "", ".JPG"},
                      FilterCase{"raw_only_jpeg", sim::CaptureFormat::kRaw, "jpeg", nullptr}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// ---- every file of the shot ----

struct ShotFilesCase {
  const char* name;
  sim::CaptureFormat format;
  std::optional<std::string> filter;
  // Upper limit on the files gathered; SIZE_MAX means no limit, and 1 stops after the raw file of
  // a pair.
  std::size_t most;
  std::vector<const char*> extensions;  // of the files found, in order
};

class ShotFiles : public CaptureDownloadTest,
                  public ::testing::WithParamInterface<ShotFilesCase> {};

// The shot's new files, in the order listed, each the camera's object and
// newer than every earlier one; the steps before the search are those of
// capture_and_download (its pauses), and nothing is downloaded.
TEST_P(ShotFiles, GathersTheNewFilesOfTheShot) {
  const auto& c = GetParam();
  camera->set_capture_format(c.format);
  earlier_shots(2);
  const std::uint32_t newest_before = camera->objects().back().handle;
  const std::vector<ObjectInfo> files =
      cam.capture_new_files(std::nullopt, std::nullopt, std::nullopt, c.filter, 1.5, c.most);
  EXPECT_THAT(pauses, ElementsAre(1.5, 0.5));
  EXPECT_EQ(commands_of(sim::ptp::PTP_OC_GetObject), 0u);
  ASSERT_EQ(files.size(), c.extensions.size());
  std::set<std::string> stems;
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_THAT(files[i].filename, EndsWith(c.extensions[i]));
    const auto entry = object_named(files[i].filename);
    EXPECT_EQ(files[i].handle, entry.handle);
    EXPECT_EQ(files[i].compressed_size, entry.size);
    EXPECT_TRUE(stored_after(entry.handle, newest_before));
    stems.insert(files[i].filename.substr(0, files[i].filename.rfind('.')));
  }
  if (files.empty()) {
    EXPECT_EQ(log.lines_from_info().back(), "ERROR:Could not find captured file");
  } else {
    EXPECT_EQ(stems.size(), 1u) << "one shot";
    // Still in the session the search opened: each file downloads whole.
    for (const ObjectInfo& f : files) {
      EXPECT_TRUE(cam.download_object(f.handle, f.compressed_size) ==
                  camera->object_bytes(f.handle));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShotFiles,
    ::testing::Values(
        ShotFilesCase{
            "pair", sim::CaptureFormat::kRawJpeg, std::nullopt, SIZE_MAX, {".RW2", ".JPG"}},
        ShotFilesCase{"pair_raw", sim::CaptureFormat::kRawJpeg, "raw", SIZE_MAX, {".RW2"}},
        ShotFilesCase{"pair_jpeg", sim::CaptureFormat::kRawJpeg, "jpeg", SIZE_MAX, {".JPG"}},
        ShotFilesCase{"pair_first", sim::CaptureFormat::kRawJpeg, std::nullopt, 1, {".RW2"}},
        ShotFilesCase{"raw_only", sim::CaptureFormat::kRaw, std::nullopt, SIZE_MAX, {".RW2"}},
        ShotFilesCase{"jpeg_only_raw", sim::CaptureFormat::kJpeg, "raw", SIZE_MAX, {}}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// A release the camera refuses finds nothing, and leaves the session as it
// was: no reset, no search.
TEST_F(CaptureDownloadTest, ShotFilesOfARefusedRelease) {
  camera->refuse(sim::ptp::PANASONIC_OC_Capture, sim::ptp::PTP_RC_DeviceBusy);
  EXPECT_THAT(cam.capture_new_files(), IsEmpty());
  EXPECT_EQ(backend->port_state(camera).resets, 0);
  EXPECT_EQ(log.lines_from_info().back(), "ERROR:Capture failed");
}

TEST_F(CaptureDownloadTest, FreshlyFormattedCardWithoutDcim) {
  // Taking the card out and putting one in leaves it without objects, so there is no DCIM folder
  // until the shot makes one. A search that needed the folder before the shot would fail here.
  camera->remove_card(1);
  camera->insert_card(1);
  auto r = cam.capture_and_download();
  ASSERT_TRUE(r.filename.has_value());
  EXPECT_THAT(*r.filename, EndsWith(".RW2"));
  ASSERT_TRUE(r.data.has_value());
  EXPECT_EQ(r.data->size(), kRawSize);
}

TEST_F(CaptureDownloadTest, OlderFilesInLaterFoldersAreNotTaken) {
  earlier_shots(1);
  // The old file lies in the very folder the new shot goes to, so looking in the newest folder is
  // not enough: the file has to be told apart from what was there before the shot.
  const std::uint32_t later = camera->dcim_subfolder(kSlot1, "101_PANA");
  camera->add_file(kSlot1, later, "OLDER.RW2", kRaw, 10);
  auto r = cam.capture_and_download();
  ASSERT_TRUE(r.filename.has_value());
  EXPECT_NE(*r.filename, "OLDER.RW2");
  EXPECT_EQ(object_named(*r.filename).parent, later);  // the camera shoots into its newest folder
}

// ---- the sequence on the wire and its pauses ----

TEST_F(CaptureDownloadTest, RebindsWithANewSessionAndPausesThroughTheSeam) {
  // Kept to show below that the new session does not start the transaction counter again.
  const std::uint32_t tid_before = cam.transaction_id();
  auto r =
      cam.capture_and_download(std::nullopt, std::nullopt, std::nullopt, std::nullopt, "raw", 3.5);
  ASSERT_TRUE(r.data.has_value());
  EXPECT_THAT(pauses, ElementsAre(3.5, 0.5));
  // One reset, and afterwards one open handle: the old one was closed and only its successor is
  // left. The two sessions are the fixture's and the one opened after the reset.
  EXPECT_EQ(backend->port_state(camera).resets, 1);
  EXPECT_EQ(backend->port_state(camera).open_handles, 1);
  EXPECT_EQ(camera->sessions_opened(), 2);
  EXPECT_TRUE(camera->session_open());
  EXPECT_TRUE(cam.connected());
  EXPECT_EQ(cam.session_id(), 1u);

  // Capture, then CloseSession, then OpenSession(1); the counter goes on.
  std::vector<std::uint16_t> order;
  std::vector<std::uint32_t> tids;
  for (const auto& c : commands()) {
    // Listing and download commands are passed over, so only the order of shot, close and open is
    // compared. The session opened in the set-up is not among the recorded commands.
    if (c.code == PANASONIC_OC_Capture || c.code == PTP_OC_CloseSession ||
        c.code == PTP_OC_OpenSession) {
      order.push_back(c.code);
      tids.push_back(c.transaction_id);
      if (c.code == PTP_OC_OpenSession) {
        EXPECT_THAT(c.params, ElementsAre(1u));
      }
    }
  }
  EXPECT_THAT(order, ElementsAre(PANASONIC_OC_Capture, PTP_OC_CloseSession, PTP_OC_OpenSession));
  EXPECT_GT(tids.front(), tid_before);
  // Nothing may be sent between closing the old session and opening the new one, and the counter
  // runs on across the two.
  EXPECT_EQ(tids[2], tids[1] + 1);
  EXPECT_EQ(commands_of(sim::ptp::PANASONIC_OC_SetPropertyValue), 0u);
}

TEST_F(CaptureDownloadTest, OldHandleIsClosedBeforeTheFirstReconnectPause) {
  std::vector<int> handles_during_pauses;
  // Takes the place of the fixture's sleeper, so it has to record the pauses itself.
  cam.set_sleeper([&](double s) {
    pauses.push_back(s);
    handles_during_pauses.push_back(backend->port_state(camera).open_handles);
  });
  ASSERT_TRUE(cam.capture_and_download().data.has_value());
  // At the first pause, after the shot, the old handle is still open; at the second, before the
  // first attempt to reconnect, none is.
  EXPECT_THAT(handles_during_pauses, ElementsAre(1, 0));
}

// Exposure values to pass in and the number of property writes they must cause.
struct ExposureCase {
  const char* name;
  std::optional<Value> iso, aperture, shutter;
  int writes;  // property writes expected; 0: set_exposure not called
};

class Exposure : public CaptureDownloadTest, public ::testing::WithParamInterface<ExposureCase> {};

// A zero or an empty text counts as not given, so the camera's own setting is left alone and no
// write is sent.
TEST_P(Exposure, SetOnlyWhenAValueIsGiven) {
  const auto& c = GetParam();
  ASSERT_TRUE(cam.capture_and_download(c.iso, c.aperture, c.shutter).data.has_value());
  EXPECT_EQ(commands_of(sim::ptp::PANASONIC_OC_SetPropertyValue),
            static_cast<std::size_t>(c.writes));
  if (c.writes > 0) {
    // The 0.1 s pause comes once, whether one value is written or three.
    EXPECT_THAT(pauses, ElementsAre(0.1, 2.0, 0.5));
  } else {
    EXPECT_THAT(pauses, ElementsAre(2.0, 0.5));
  }
}

// -0.0 compares equal to 0.0 and so counts as not given, while "auto" is a text that is not empty
// and is written like a number.
INSTANTIATE_TEST_SUITE_P(
    Cases, Exposure,
    ::testing::Values(
        ExposureCase{"none", std::nullopt, std::nullopt, std::nullopt, 0},
        ExposureCase{"zeros", Value{std::int64_t{0}}, Value{0.0}, Value{std::string()}, 0},
        ExposureCase{"negative_zero", std::nullopt, Value{-0.0}, std::nullopt, 0},
        ExposureCase{"aperture_only", std::nullopt, Value{5.6}, std::nullopt, 1},
        ExposureCase{"auto_iso", Value{std::string("auto")}, std::nullopt, std::nullopt, 1},
        ExposureCase{"all_three", Value{std::int64_t{800}}, Value{8.0}, Value{std::int64_t{250}},
                     3}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// ---- failure values ----

TEST_F(CaptureDownloadTest, RefusedExposureStopsBeforeTheShutter) {
  // In program mode the camera chooses the aperture itself and refuses the write.
  camera->set_exposure_mode(sim::ExposureMode::kProgram);
  // The folder of this path does not exist, so any attempt to save would end in an exception
  // instead of the plain failure value expected here.
  auto r = cam.capture_and_download(std::nullopt, Value{5.6}, std::nullopt, "/nonexistent/x");
  EXPECT_FALSE(r.saved);
  EXPECT_FALSE(r.filename.has_value());
  EXPECT_EQ(camera->releases(), 0);
  EXPECT_THAT(pauses, IsEmpty());
  EXPECT_EQ(log.lines_from_info().back(), "ERROR:Failed to set exposure settings");
}

TEST_F(CaptureDownloadTest, RefusedCaptureKeepsTheSession) {
  // The refusal has to be noticed before the pause and the reset: without a shot there is nothing
  // to search for, and the open session can still be used.
  camera->refuse(sim::ptp::PANASONIC_OC_Capture, sim::ptp::PTP_RC_DeviceBusy);
  auto r = cam.capture_and_download();
  EXPECT_FALSE(r.filename.has_value());
  EXPECT_FALSE(r.data.has_value());
  EXPECT_THAT(pauses, IsEmpty());
  EXPECT_EQ(backend->port_state(camera).resets, 0);
  EXPECT_TRUE(camera->session_open());
  EXPECT_EQ(log.lines_from_info().back(), "ERROR:Capture failed");
}

TEST_F(CaptureDownloadTest, NoDcimAfterReconnect) {
  // 0xFFFFFFFF asks for the objects at the root of the card. The reply is an array that starts
  // with its 32-bit count, so a lone zero is a valid, empty listing and the search finds no folder
  // to start from.
  camera->override_object_handles(0xFFFFFFFF, le32(0));
  auto r = cam.capture_and_download();
  EXPECT_FALSE(r.data.has_value());
  EXPECT_EQ(log.lines_from_info().back(), "ERROR:DCIM folder not found after reconnect");
}

TEST_F(CaptureDownloadTest, FailedDownload) {
  // Only the download is refused, so the file is still found first. The failure comes back as an
  // empty result and a log line, not as an exception.
  camera->refuse(sim::ptp::PTP_OC_GetObject, sim::ptp::PTP_RC_AccessDenied);
  auto r = cam.capture_and_download();
  EXPECT_FALSE(r.data.has_value());
  EXPECT_EQ(log.lines_from_info().back(), "ERROR:Download failed");
}

// How many lookups after the reset fail to find the camera, the pauses that must follow, and
// whether a later attempt succeeds.
struct ComeBackCase {
  int hidden_lookups;
  std::vector<double> pauses;
  bool succeeds;
};

class Reconnect : public CaptureDownloadTest, public ::testing::WithParamInterface<ComeBackCase> {};

TEST_P(Reconnect, ThreeAttemptsWithGrowingPauses) {
  // Set before the shot, but it takes effect only at the reset, so the capture itself runs as
  // usual.
  backend->update_identity(
      camera, [](sim::UsbIdentity& id) { id.vanish_after_reset = GetParam().hidden_lookups; });
  if (GetParam().succeeds) {
    EXPECT_TRUE(cam.capture_and_download().data.has_value());
  } else {
    try {
      cam.capture_and_download();
      ADD_FAILURE() << "no error";
    } catch (const TavroPTPError& e) {
      // The text after the colon is the error of the last attempt.
      EXPECT_STREQ(e.what(), "Failed to reconnect after capture: No Panasonic camera found on USB");
    }
    // Giving up must not leave a handle open or an object that still claims to be connected.
    EXPECT_EQ(backend->port_state(camera).open_handles, 0);
    EXPECT_FALSE(cam.connected());
  }
  EXPECT_EQ(pauses, GetParam().pauses);
}

// After the 2.0 s for the shot, attempt n waits n times 0.5 s first. One hidden lookup fails the
// attempt after 0.5 s and the one after 1.0 s succeeds. With two the third attempt, after 1.5 s,
// succeeds. A camera that stays away gives the same pauses as two, since nothing is waited for
// after the last attempt.
INSTANTIATE_TEST_SUITE_P(
    Cases, Reconnect,
    ::testing::Values(ComeBackCase{0, {2.0, 0.5}, true}, ComeBackCase{1, {2.0, 0.5, 1.0}, true},
                      ComeBackCase{2, {2.0, 0.5, 1.0, 1.5}, true},
                      ComeBackCase{sim::kForever, {2.0, 0.5, 1.0, 1.5}, false}));

// With two cameras attached, the one that took the picture is bound again
// after the reset, by its serial wherever it is now, or by its place when
// it has no serial; the file is its own, never the other camera's.
TEST(CaptureDownloadRebind, TheCameraThatTookTheShotIsBoundAgainNeverAnother) {
  struct Case {
    const char* name;
    std::optional<std::string> serial;
    std::uint8_t address_after_reset;
  };
  // Without a serial only the place identifies the camera, so that case keeps address 7; with one,
  // the camera may come back at address 9.
  for (const Case& c : {Case{"by serial", "BODY-B", 7}, Case{"by serial, moved", "BODY-B", 9},
                        Case{"by place", std::nullopt, 7}}) {
    SCOPED_TRACE(c.name);
    auto backend = std::make_shared<sim::SimBackend>();
    auto other = std::make_shared<sim::Camera>();
    auto mine = std::make_shared<sim::Camera>();
    other->store_image(kSlot1, kRaw, 5000);  // what a wrong binding would take for new
    sim::UsbIdentity a;
    a.serial = "BODY-A";
    backend->attach(other, a);  // first on the bus: what a plain lookup would take
    sim::UsbIdentity b;
    b.serial = c.serial;
    b.address = 7;
    backend->attach(mine, b);
    TavroPTP cam{backend};
    bool moved = false;
    cam.set_sleeper([&](double) {
      // Only the first pause changes the address. It falls between the shot and the reset, so the
      // camera already has its new place when it is looked up again.
      if (moved) return;
      moved = true;  // the reset re-enumerates the camera
      backend->update_identity(mine,
                               [&](sim::UsbIdentity& id) { id.address = c.address_after_reset; });
    });
    // Address 7 selects the second camera attached, not the first on the bus.
    cam.connect(std::int64_t{7});
    cam.open_session();
    const auto result = cam.capture_and_download();
    ASSERT_TRUE(result.data.has_value());
    sim::ObjectEntry shot;
    for (const auto& e : mine->objects()) {
      // Skips folders and the JPEG. This camera had no earlier pictures, so its raw file is the
      // shot.
      if (e.format == kRaw) shot = e;
    }
    EXPECT_EQ(result.filename, shot.name);
    EXPECT_TRUE(*result.data == *mine->object_bytes(shot.handle));
    // The file could be right and the other camera still have been opened on the way; this rules
    // that out.
    EXPECT_EQ(other->sessions_opened(), 0);
  }
}

TEST_F(CaptureDownloadTest, SessionRefusedOnceCountsAsAFailedAttempt) {
  // The last argument is the number of refusals. The attempt after 0.5 s fails, the one after 1.0
  // s succeeds, and so the 1.5 s pause is never reached.
  camera->refuse(sim::ptp::PTP_OC_OpenSession, sim::ptp::PTP_RC_DeviceBusy, std::nullopt, 1);
  EXPECT_TRUE(cam.capture_and_download().data.has_value());
  EXPECT_THAT(pauses, ElementsAre(2.0, 0.5, 1.0));
}

TEST_F(CaptureDownloadTest, LastAttemptsOwnErrorIsNamed) {
  // Three refusals use up all three attempts. The message gives the camera's response code in hex,
  // and here it is a session error where a camera that stays away gives a lookup error.
  camera->refuse(sim::ptp::PTP_OC_OpenSession, 0x2019, std::nullopt, 3);
  try {
    cam.capture_and_download();
    FAIL() << "no error";
  } catch (const TavroPTPError& e) {
    EXPECT_STREQ(e.what(), "Failed to reconnect after capture: Failed to open session: 0x2019");
  }
}

TEST_F(CaptureDownloadTest, UsbErrorBeforeTheShotPassesThrough) {
  // One failed transfer to the camera is enough to stop the capture command from getting through.
  camera->fail_transfers(usb::kErrorPipe, sim::Pipe::kBulkOut, 1);
  try {
    cam.capture_and_download();
    FAIL() << "no error";
  } catch (const TavroPTPError&) {
    // Failed attempts to reconnect come as TavroPTPError; an error on the way to the shot must
    // keep its own type, so that the caller can read the USB code.
    FAIL() << "wrapped";
  } catch (const usb::UsbError& e) {
    EXPECT_EQ(e.code(), usb::kErrorPipe);
  }
  EXPECT_EQ(camera->releases(), 0);
}

// ---- saving to a path ----

class SaveTest : public CaptureDownloadTest {
 protected:
  void SetUp() override {
    CaptureDownloadTest::SetUp();
    // Process number and test name keep tests that run at the same time apart. The directory is
    // removed first in case an earlier process with the same number left one behind.
    dir = fs::temp_directory_path() /
          ("tavro_capture_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // A file that cannot be opened reads as empty bytes, so a missing file shows up as a failed
  // comparison.
  static Bytes read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  static void write(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    // Lists every entry, temporary files included. The order of a directory listing is
    // unspecified, hence the sort.
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The newest raw file on the camera.
  Bytes newest_raw() const {
    const auto all = camera->objects();
    // Goes from the back, where the newest object is, and passes over the JPEG stored after the
    // raw file of a pair.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->format == kRaw) return *camera->object_bytes(it->handle);
    }
    return {};
  }

  fs::path dir;
};

TEST_F(SaveTest, WritesExactlyTheBytesAndReplacesAnEarlierFile) {
  const fs::path path = dir / "shot.rw2";
  // The earlier file is longer than the picture, 500,000 bytes against 70,001, so writing over it
  // without cutting it short would leave a tail that the size check finds.
  write(path, pattern(500'000, 7));
  auto r = cam.capture_and_download(std::nullopt, std::nullopt, std::nullopt, path.string());
  EXPECT_TRUE(r.saved);
  // With a path the picture goes to disk only; name and bytes stay empty, so the caller looks at
  // saved.
  EXPECT_FALSE(r.filename.has_value());
  EXPECT_FALSE(r.data.has_value());
  const Bytes on_disk = read(path);
  EXPECT_EQ(on_disk.size(), kRawSize);
  EXPECT_TRUE(on_disk == newest_raw());
  // Also shows that no temporary file is left in the folder.
  EXPECT_THAT(entries(), ElementsAre("shot.rw2"));
  EXPECT_EQ(log.lines_from_info().back(), "INFO:Saved to " + path.string());
}

TEST_F(SaveTest, FileGetsTheUsualPermissions) {
  const fs::path path = dir / "shot.rw2";
  // With this mask a new file gets 0666 less 022, which is 0644. A temporary file made for its
  // owner alone has 0600, and that must not carry over to the picture. The mask belongs to the
  // whole process, so it is put back before the first assertion can leave the test.
  const mode_t old_mask = ::umask(022);
  auto r = cam.capture_and_download(std::nullopt, std::nullopt, std::nullopt, path.string());
  ::umask(old_mask);
  ASSERT_TRUE(r.saved);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

TEST_F(SaveTest, EmptyPathReturnsTheBytes) {
  // An empty path counts as no path, not as a file name that cannot be opened.
  auto r = cam.capture_and_download(std::nullopt, std::nullopt, std::nullopt, std::string());
  EXPECT_FALSE(r.saved);
  ASSERT_TRUE(r.data.has_value());
  EXPECT_EQ(r.data->size(), kRawSize);
  EXPECT_TRUE(r.filename.has_value());
}

// A disk that fills half way (here: a file-size limit) leaves the earlier file
// whole under its name, no temporary file behind, and the error with the
// platform's text.
TEST_F(SaveTest, FailedWriteKeepsTheEarlierFile) {
  const fs::path path = dir / "shot.rw2";
  const Bytes earlier = pattern(1000, 8);
  write(path, earlier);

  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // 16,384 bytes is less than the 70,001 of the picture, so the write fails part way through. Only
  // the soft limit is lowered, since a process without privileges could not raise the hard one
  // again.
  small.rlim_cur = 16'384;
  // By default this signal ends the process. Ignored, it lets the write return EFBIG instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The error is kept and checked after limit and handler are restored: a failed assertion would
  // leave the test early, and the limit also applies to a log file the test output may go to.
  std::optional<std::system_error> error;
  try {
    cam.capture_and_download(std::nullopt, std::nullopt, std::nullopt, path.string());
  } catch (const std::system_error& e) {
    error = e;
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code().value(), EFBIG);
  EXPECT_THAT(error->what(), ::testing::HasSubstr(std::strerror(EFBIG)));
  // The picture may take the place of the old file only once it is written in full.
  EXPECT_TRUE(read(path) == earlier);
  EXPECT_THAT(entries(), ElementsAre("shot.rw2"));
  for (const auto& l : log.lines_from_info())
    EXPECT_THAT(l, ::testing::Not(::testing::StartsWith("INFO:Saved")));
}

TEST_F(SaveTest, MissingFolderIsAnError) {
  // The folder is not created on the caller's behalf: the error is ENOENT, and the test's
  // directory stays empty.
  const fs::path path = dir / "missing" / "shot.rw2";
  try {
    cam.capture_and_download(std::nullopt, std::nullopt, std::nullopt, path.string());
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  EXPECT_THAT(entries(), IsEmpty());
}

TEST_F(SaveTest, FailureWithAPathIsFalse) {
  // The filter is left out here, and its default takes raw files only, unlike an explicit nullopt,
  // which accepts a JPEG. A camera that stores JPEG alone therefore has nothing to offer, and no
  // file, not even an empty one, may appear at the path.
  camera->set_capture_format(sim::CaptureFormat::kJpeg);
  const fs::path path = dir / "shot.rw2";
  auto r = cam.capture_and_download(std::nullopt, std::nullopt, std::nullopt, path.string());
  EXPECT_FALSE(r.saved);
  EXPECT_FALSE(r.data.has_value());
  EXPECT_THAT(entries(), IsEmpty());
}

// ---- all night ----

TEST_F(CaptureDownloadTest, HundredsOfRunsLeakNeitherDescriptorsNorMemory) {
  // A record of every command would grow with each run and look like a leak.
  camera->set_recording(false);
  // A raw file of 1 MB makes one leaked download per run stand out from ordinary changes in memory
  // use.
  camera->set_capture_sizes(1'000'000, 100);
  auto run = [&] {
    // Pauses and log lines are collected by the test itself, so they are emptied to keep them out
    // of the measurement.
    pauses.clear();
    log.clear();
    auto r = cam.capture_and_download();
    // A failed ASSERT in here leaves only the lambda; the loops go on with the next run.
    ASSERT_TRUE(r.data.has_value());
    ASSERT_EQ(r.data->size(), 1'000'000u);
  };
  for (int i = 0; i < 20; ++i) run();  // allocator and containers settle
  // Any descriptor that reading this directory needs is counted both before and after, so it
  // cancels out.
  const std::size_t fds = entries_of("/proc/self/fd");
  const std::size_t rss = resident_bytes();
  for (int i = 0; i < 300; ++i) run();
  EXPECT_EQ(entries_of("/proc/self/fd"), fds);
  // After 320 resets, one open handle means each old one was closed.
  EXPECT_EQ(backend->port_state(camera).open_handles, 1);
  // One leaked download would be 1 MB a run, 300 MB in all. AddressSanitizer
  // holds freed memory back on purpose (and finds real leaks itself), so the
  // resident size says nothing under it.
#ifndef TAVRO_UNDER_ASAN
  EXPECT_LT(resident_bytes(), rss + 8 * 1024 * 1024);
#else
  (void)rss;
#endif
  // 20 runs to settle and 300 measured, with one release each: reconnecting must never fire the
  // shutter again.
  EXPECT_EQ(camera->releases(), 320);
}

}  // namespace
}  // namespace tavro::test
