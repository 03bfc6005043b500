// Tethering through the service against the in-process simulated camera:
// "hello", "shoot" (files found through the object-stored events, or by the
// newest folder when the events carry no handle), "download", "files" and
// "liveview", with the faults a host can meet: bad folders, hostile file
// names, a full disk, an unplug in the middle of a download, events for
// folders and for objects that are gone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "command_table.hpp"
#include "helper_sim_fixture.hpp"
#include "tavro/atomic_file.hpp"
#include "wrapped_usb.hpp"

namespace tavro::helper::session_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// In decimal this is 65537, the number the "files" replies print as "storage".
constexpr std::uint32_t kSlot1 = 0x00010001;
constexpr std::uint32_t kFirstShotHandle = 0x21000000;  // real bodies use the high bits
// The sizes differ, so "bytes" in a reply also tells which object was saved. Expected replies
// spell them out as 150001 and 40003, so a change here must be made in those strings too.
constexpr std::uint64_t kRawSize = 150'001;
constexpr std::uint64_t kJpegSize = 40'003;

// An ObjectInfo dataset as a camera sends it: the fixed 52 bytes, then the
// file name as a PTP string.
sim::Bytes info_dataset(std::uint16_t format, std::uint32_t size, const std::u16string& name) {
  // Fields that are not set below stay zero.
  sim::Bytes d(52, 0);
  // PTP numbers go low byte first: kSlot1 at offset 0 becomes 01 00 01 00.
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) d[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put32(0, kSlot1);
  d[4] = static_cast<std::uint8_t>(format);
  d[5] = static_cast<std::uint8_t>(format >> 8);
  put32(8, size);
  // An empty PTP string is a lone zero count, with no terminator after it.
  if (name.empty()) {
    d.push_back(0);
  } else {
    // The count is in UTF-16 units and includes the closing NUL: "a" is written as 02 61 00 00 00.
    // It has one byte, so a name may have at most 254 units.
    d.push_back(static_cast<std::uint8_t>(name.size() + 1));
    for (char16_t c : name) {
      d.push_back(static_cast<std::uint8_t>(c));
      d.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    d.push_back(0);
    d.push_back(0);
  }
  return d;
}

// Each test gets a service joined to a simulated camera in `s` and an empty folder in `dir`. The
// camera is set up first, then connected, then asked through request lines; the replies, the
// folder and the camera's own record are compared afterwards.
class TetherTest : public ::testing::Test {
 protected:
  std::unique_ptr<SimSession> s;
  fs::path dir;

  void SetUp() override { fresh(); }
  // Also called by fresh() between the cases of a table, so it must work more than once in a test.
  // The service is closed before its folder goes.
  void TearDown() override {
    s->helper.close();
    fs::remove_all(dir);
  }

  // A new camera, service and folder, for each case of a table.
  void fresh() {
    // On the call from SetUp there is no session yet. Later calls must clean up first, since `s`
    // and `dir` are overwritten below and the old folder would stay in /tmp.
    if (s) TearDown();
    s = std::make_unique<SimSession>();
    // mkdtemp writes the unique suffix over the X's in place, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/tavro_tether_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // The default shot is a RAW of 150001 bytes and a JPEG of 40003. Tests that want another
    // format set it after fresh() and before they connect.
    s->camera->set_capture_sizes(kRawSize, kJpegSize);
    s->camera->set_capture_format(sim::CaptureFormat::kRawJpeg);
    s->camera->set_next_handle(kFirstShotHandle);
  }

  // Sorted, because a directory is read in no fixed order; "P1000001.JPG" therefore comes before
  // "P1000001.RW2". Hidden and temporary names are listed as well, so comparing the whole list
  // also catches a partial file left behind.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // `extra` is JSON text of one or more whole members, without a leading comma:
  // shoot(R"("timeout_s": 0.2)") adds that member after "dir". The request's id is 1, which the
  // expected replies repeat.
  std::string shoot(std::string_view extra = "") {
    std::string req = R"({"id": 1, "cmd": "shoot", "dir": ")" + dir.string() + "\"";
    if (!extra.empty()) req += std::string(", ") + std::string(extra);
    return s->line(req + "}");
  }

  // Finds the object by the camera's own name for it. With no match the test is marked failed and
  // 0 is returned; an ASSERT could not be used here, as it returns no value.
  std::uint32_t handle_named(const std::string& name) const {
    for (const auto& e : s->camera->objects()) {
      if (e.name == name) return e.handle;
    }
    ADD_FAILURE() << "no object " << name;
    return 0;
  }

  // The file in `dir` holds exactly the camera's bytes of that object.
  void expect_same_bytes(const std::string& file, std::uint32_t handle) const {
    // The ASSERT keeps an empty optional from being read, but it leaves only this helper: the
    // calling test goes on.
    auto camera_bytes = s->camera->object_bytes(handle);
    ASSERT_TRUE(camera_bytes.has_value());
    // Compared inside EXPECT_TRUE so that a mismatch prints the file's name and not its contents.
    EXPECT_TRUE(read_file(dir / file) == *camera_bytes) << file;
  }
};

// ---- hello ----

TEST_F(TetherTest, HelloNamesTheVersionAndEveryCommandInOrder) {
  // The whole reply is compared, without a connect before it. A command that is added, renamed or
  // moved in the table needs the same change in this string.
  EXPECT_EQ(s->line(R"({"id": 9, "cmd": "hello"})"),
            R"({"id": 9, "ok": true, "version": ")" TAVRO_PROJECT_VERSION
            R"(", "commands": ["list", "connect", "status", "fire", "manual_check", "storage", )"
            R"("hello", "shoot", "download", "files", "liveview", "import", "quit"]})");
}

TEST_F(TetherTest, EveryCommandThatHelloListsIsAnswered) {
  // Without a camera most of them fail, but none as an unknown command.
  for (const CommandEntry& entry : command_table()) {
    const std::string cmd(entry.name);
    if (cmd == "quit" || cmd == "list") continue;
    std::string reply = s->line(R"({"cmd": ")" + cmd + "\"}");
    // Only the text "unknown cmd" fails the test. An error about a missing member or a missing
    // camera shows that the command was recognised.
    EXPECT_THAT(reply, ::testing::Not(HasSubstr("unknown cmd"))) << cmd;
  }
}

// ---- shoot ----

TEST_F(TetherTest, ShootSavesRawAndJpegFoundThroughTheEvents) {
  s->connect();
  const std::string reply = shoot();
  const std::string raw = dir / "P1000001.RW2";
  const std::string jpg = dir / "P1000001.JPG";
  // Measured times differ from run to run, so untimed() puts T in their place before the
  // comparison. "confirmed" is 2 because one release stores two objects, and the reply lists the
  // RAW first.
  EXPECT_EQ(untimed(reply),
            R"({"id": 1, "ok": true, "latency_ms": T, "set_ok": true, "fired": true, )"
            R"("confirmed": 2, "confirm_age_s": T, "files": [{"path": ")" +
                raw +
                R"(", "filename": "P1000001.RW2", "bytes": 150001, "format": "raw"}, )"
                R"({"path": ")" +
                jpg +
                R"(", "filename": "P1000001.JPG", "bytes": 40003, "format": "jpeg"}], )"
                R"("ms_to_files": T})");
  EXPECT_THAT(entries(), ElementsAre("P1000001.JPG", "P1000001.RW2"));
  expect_same_bytes("P1000001.RW2", handle_named("P1000001.RW2"));
  expect_same_bytes("P1000001.JPG", handle_named("P1000001.JPG"));
  // Once the events have named their objects, a shot needs no listing.
  s->camera->clear_record();
  EXPECT_THAT(shoot(),
              HasSubstr(R"("filename": "P1000002.JPG", "bytes": 40003, "format": "jpeg"}])"));
  EXPECT_EQ(s->camera->record().count(ptp::PTP_USB_CONTAINER_COMMAND, ptp::PTP_OC_GetObjectHandles),
            0u);
  expect_same_bytes("P1000002.RW2", handle_named("P1000002.RW2"));
}

// What is saved is the overlap of the files asked for and the files the camera stores. "both" from
// a camera that stores RAW alone gives the RAW and no error; only an empty overlap, "raw" from a
// JPEG-only camera, gives an error, and even then "ok" is true because the shot itself was made.
TEST_F(TetherTest, ShootFormatChoosesTheFiles) {
  struct Case {
    // Handed to shoot() as its extra member; the empty string leaves "format" out of the request.
    const char* format;
    sim::CaptureFormat camera;
    std::vector<std::string> files;
    const char* error;  // nullptr: none
  };
  const Case cases[] = {
      {R"("format": "raw")", sim::CaptureFormat::kRawJpeg, {"P1000001.RW2"}, nullptr},
      {R"("format": "jpeg")", sim::CaptureFormat::kRawJpeg, {"P1000001.JPG"}, nullptr},
      {"", sim::CaptureFormat::kJpeg, {"P1000001.JPG"}, nullptr},
      {R"("format": "both")", sim::CaptureFormat::kRaw, {"P1000001.RW2"}, nullptr},
      {R"("format": "raw")", sim::CaptureFormat::kJpeg, {}, "the shot stored no raw file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    fresh();
    s->camera->set_capture_format(c.camera);
    s->connect();
    const std::string reply = shoot(c.format);
    EXPECT_THAT(reply, StartsWith(R"({"id": 1, "ok": true, )"));
    EXPECT_EQ(entries(), c.files);
    for (const auto& f : c.files) expect_same_bytes(f, handle_named(f));
    // With nothing saved, "ms_to_files" is null and the error closes the reply. The other cases
    // must have no "error" member at all.
    if (c.error) {
      EXPECT_THAT(reply, HasSubstr(std::string(R"("files": [], "ms_to_files": null, "error": ")") +
                                   c.error + "\"}"));
    } else {
      EXPECT_THAT(reply, ::testing::Not(HasSubstr("\"error\"")));
    }
  }
}

TEST_F(TetherTest, EventsWithoutHandleFallBackToTheNewestFolder) {
  s->camera->set_stored_event_carries_handle(false);
  // Earlier pictures in the same folder must not be taken for the new ones.
  s->camera->store_image(kSlot1, ptp::PTP_OFC_RAW, 1234);
  // Each stored image takes a picture number of its own, so these two are P1000001.RW2 and
  // P1000002.JPG, while the two files of the shot share number 3. An old picture taken by mistake
  // would show in the name and in the size, 1234 or 567.
  s->camera->store_image(kSlot1, ptp::PTP_OFC_EXIF_JPEG, 567);
  s->connect();
  const std::string reply = shoot();
  EXPECT_THAT(reply,
              HasSubstr(R"("filename": "P1000003.RW2", "bytes": 150001, "format": "raw"}, )"));
  EXPECT_THAT(reply,
              HasSubstr(R"("filename": "P1000003.JPG", "bytes": 40003, "format": "jpeg"}])"));
  EXPECT_THAT(reply, ::testing::Not(HasSubstr("\"error\"")));
  EXPECT_THAT(entries(), ElementsAre("P1000003.JPG", "P1000003.RW2"));
  expect_same_bytes("P1000003.RW2", handle_named("P1000003.RW2"));
  expect_same_bytes("P1000003.JPG", handle_named("P1000003.JPG"));
  // Never a reset of the device: the binding the service keeps stays.
  EXPECT_EQ(s->backend->port_state(s->camera).resets, 0);
}

TEST_F(TetherTest, ShotWithoutEventWithinTheTimeOutSavesNothing) {
  // Far longer than the 0.2 s the request allows, so the event cannot arrive in time. The release
  // was still accepted: the reply has "fired" true but "confirmed" 0.
  s->camera->set_event_delay(std::chrono::seconds(30));
  s->connect();
  const std::string reply = shoot(R"("timeout_s": 0.2)");
  EXPECT_EQ(untimed(reply),
            R"({"id": 1, "ok": true, "latency_ms": T, "set_ok": true, "fired": true, )"
            R"("confirmed": 0, "files": [], "ms_to_files": null, )"
            R"("error": "no object-stored event within 0.2 s"})");
  EXPECT_THAT(entries(), IsEmpty());
}

TEST_F(TetherTest, RefusedReleaseSavesNothing) {
  s->connect();
  // No count is given here, unlike in the next test, so the refusal outlasts the 0.3 s in which
  // "shoot" may release again. The last answer of the camera then becomes the error text.
  s->camera->refuse(ptp::PANASONIC_OC_Capture, ptp::PTP_RC_DeviceBusy);
  EXPECT_EQ(untimed(shoot(R"("timeout_s": 0.3)")),
            R"({"id": 1, "ok": true, "latency_ms": T, "set_ok": true, "fired": false, )"
            R"("confirmed": 0, "files": [], "ms_to_files": null, )"
            R"("error": "the camera did not accept the release: it answered 0x2019 DeviceBusy"})");
}

// A camera busy storing answers a release Device Busy: "shoot" releases
// again within its time-out and saves the shot; "fire" answers the
// camera's refusal as it came.
TEST_F(TetherTest, ShootReleasesAgainWhileTheCameraIsBusyAndFireKeepsItsAnswer) {
  struct Case {
    const char* what;
    const char* request;
    bool fired;
  };
  const Case cases[] = {{"shoot", "shoot", true}, {"fire", "fire", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    s->connect();
    // The last argument is how many times to refuse, and std::nullopt ties the refusal to no
    // particular object. "shoot" gets through on its third release; "fire" sends one, meets the
    // first refusal and reports it.
    s->camera->refuse(ptp::PANASONIC_OC_Capture, ptp::PTP_RC_DeviceBusy, std::nullopt, 2);
    // Made a std::string for the comparison, since == on two const char* compares addresses and
    // not text.
    const std::string reply = std::string(c.request) == "shoot"
                                  ? shoot(R"("timeout_s": 10)")
                                  : s->line(R"({"id": 1, "cmd": "fire"})");
    EXPECT_THAT(reply, HasSubstr(c.fired ? R"("fired": true)" : R"("fired": false)")) << reply;
    if (c.fired) {
      EXPECT_THAT(entries(), ElementsAre("P1000001.JPG", "P1000001.RW2")) << reply;
      // Exactly one picture: the releases must stop as soon as one is accepted.
      EXPECT_EQ(s->camera->shots(), 1);
    } else {
      EXPECT_EQ(s->camera->shots(), 0);
    }
  }
}

// The camera is connected, so each error comes from the request itself and not from a missing
// camera. The errors are compared as the reply writes them, with quotes escaped: \\\" in the
// source is \" in the JSON.
TEST_F(TetherTest, BadFoldersFailBeforeTheRelease) {
  s->connect();
  const fs::path file = dir / "a_file";
  // The temporary stream is closed at the end of the statement, so the file exists before the
  // first request names it as a folder.
  std::ofstream(file) << "x";
  struct Case {
    std::string request;
    std::string error;
  };
  const Case cases[] = {
      {R"({"id": 2, "cmd": "shoot", "dir": ")" + (dir / "missing").string() + "\"}",
       "dir " + (dir / "missing").string() + ": No such file or directory"},
      {R"({"id": 2, "cmd": "shoot", "dir": ")" + file.string() + "\"}",
       "dir " + file.string() + ": not a directory"},
      {R"({"id": 2, "cmd": "shoot"})", "missing \\\"dir\\\""},
      {R"({"id": 2, "cmd": "shoot", "dir": 5})", "invalid value for \\\"dir\\\": 5"},
      {R"({"id": 2, "cmd": "shoot", "dir": ")" + dir.string() + R"(", "format": "RAW"})",
       "invalid value for \\\"format\\\": \\\"RAW\\\""},
      {R"({"id": 2, "cmd": "shoot", "dir": ")" + dir.string() + R"(", "timeout_s": 0})",
       "invalid value for \\\"timeout_s\\\": 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s->line(c.request), R"({"id": 2, "ok": false, "error": ")" + c.error + "\"}");
  }
  // Checked once after the loop, for all the requests together: none of them may have reached the
  // shutter.
  EXPECT_EQ(s->camera->releases(), 0);
}

TEST_F(TetherTest, UnwritableFolderFailsBeforeTheRelease) {
  s->connect();
  const fs::path locked = dir / "locked";
  fs::create_directory(locked);
  // As root, permissions do not stop a write: act as an ordinary user then.
  const bool root = ::geteuid() == 0;
  // mkdtemp makes `dir` with mode 0700, which user 65534 could not even enter, so it is opened to
  // 0755 first. `locked` stays owned by root, and 0755 gives others no right to write in it.
  if (root) {
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);
    ASSERT_EQ(::seteuid(65534), 0);
  } else {
    // Without root the test owns the folder, so the owner's own write permission has to go.
    ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
  }
  // No assertion may stand between the change of user and the change back: a return there would
  // leave the rest of the test program running as user 65534. The reply is therefore kept and
  // checked later.
  const std::string reply =
      s->line(R"({"id": 3, "cmd": "shoot", "dir": ")" + locked.string() + "\"}");
  if (root) {
    ASSERT_EQ(::seteuid(0), 0);
  }
  EXPECT_EQ(reply,
            R"({"id": 3, "ok": false, "error": "dir )" + locked.string() + ": not writable\"}");
  EXPECT_EQ(s->camera->releases(), 0);
  // A trial file made to find out whether the folder can be written must not stay behind either.
  EXPECT_TRUE(fs::is_empty(locked));
}

TEST_F(TetherTest, HostileFileNamesAreSanitisedAndStayInTheFolder) {
  struct Case {
    std::u16string camera_name;
    std::string saved;
    std::string camera_json;  // "camera_filename" as the reply writes it
  };
  // Slashes, backslashes and control characters become "_", and so does a dot at the start.
  // "../../escape.RW2" first turns into ".._.._escape.RW2" and, with its first dot replaced, into
  // "_._.._escape.RW2". Dots further in are kept, so ".." is saved as "_.".
  const Case cases[] = {
      {u"../../escape.RW2", "_._.._escape.RW2", "../../escape.RW2"},
      {u"a\\b/c.RW2", "a_b_c.RW2", "a\\\\b/c.RW2"},
      {u"..", "_.", ".."},
      {u"bell\u0007\u007f.RW2", "bell__.RW2", "bell\\u0007\\u007f.RW2"},
      {u"", "object_", ""},  // the handle follows
  };
  // Taken by value, because the expected name of the last case is completed below with the handle.
  for (auto c : cases) {
    SCOPED_TRACE(c.saved);
    fresh();
    s->camera->set_capture_format(sim::CaptureFormat::kRaw);
    // The handle the next RAW will get, asked for before the shot so that its information can be
    // replaced in advance.
    const std::uint32_t raw = s->camera->next_handle(ptp::PTP_OFC_RAW);
    if (c.saved == "object_") c.saved += std::to_string(raw);
    // Only the name is changed; format and size agree with what the shot will store.
    s->camera->override_object_info(raw, info_dataset(ptp::PTP_OFC_RAW, kRawSize, c.camera_name));
    s->connect();
    const std::string reply = shoot();
    // "camera_filename" carries the camera's own name, JSON-escaped, beside the name the file was
    // saved under. Replies for ordinary names do not have this member.
    EXPECT_THAT(reply, HasSubstr(R"("files": [{"path": ")" + (dir / c.saved).string() +
                                 R"(", "filename": ")" + c.saved +
                                 R"(", "bytes": 150001, "format": "raw", "camera_filename": ")" +
                                 c.camera_json + "\"}]"));
    EXPECT_THAT(entries(), ElementsAre(c.saved));
    expect_same_bytes(c.saved, raw);
    EXPECT_FALSE(fs::exists(dir.parent_path() / "escape.RW2"));
  }
}

TEST(SafeFilename, KeepsOrdinaryNamesAndCutsLongOnesOnACharacterBoundary) {
  EXPECT_EQ(safe_filename("P1000001.RW2", 1), "P1000001.RW2");
  EXPECT_EQ(safe_filename("Ünïcode.JPG", 1), "Ünïcode.JPG");
  std::string long_name(254, 'a');
  long_name += "é";  // two bytes: the cut at 255 would split it
  // The name is 256 bytes long. A plain cut at 255 would keep half of the "é", so the whole
  // character goes and 254 bytes remain.
  EXPECT_EQ(safe_filename(long_name, 1), std::string(254, 'a'));
}

TEST_F(TetherTest, FullDiskLeavesNothingAndNamesTheFile) {
  s->camera->set_capture_format(sim::CaptureFormat::kRaw);
  s->connect();
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // Stands in for a full disk: the RAW of 150001 bytes runs into this limit part of the way
  // through. Only the soft limit is lowered, so it can be raised again without privileges.
  small.rlim_cur = 16'384;
  // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails with "File too large" instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit holds for the whole process, so it is lifted right after this one request and before
  // any check can print or return.
  const std::string reply = shoot();
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_THAT(untimed(reply), HasSubstr(R"("files": [], "ms_to_files": null, "error": ")" +
                                        (dir / "P1000001.RW2").string() + ": File too large\"}"));
  EXPECT_THAT(entries(), IsEmpty());
  // The transaction was read to its end: the camera answers the next shot.
  const std::string again = shoot();
  // The number is 2 because the first shot stayed on the card; only its copy on the host failed.
  EXPECT_THAT(again, HasSubstr(R"("filename": "P1000002.RW2", "bytes": 150001)"));
  expect_same_bytes("P1000002.RW2", handle_named("P1000002.RW2"));
}

TEST_F(TetherTest, EventForAFolderIsPassedOver) {
  // The camera describes the first object of the shot as a folder.
  s->camera->override_object_info(s->camera->next_handle(ptp::PTP_OFC_RAW),
                                  info_dataset(ptp::PTP_OFC_Folder, 0, u"101_PANA"));
  s->connect();
  const std::string reply = shoot();
  // The JPEG's path follows directly after the opening bracket, so the folder has no record of its
  // own in the list. Unlike a vanished object, it causes no error either.
  EXPECT_THAT(reply, HasSubstr(R"("files": [{"path": ")" + (dir / "P1000001.JPG").string()));
  EXPECT_THAT(reply, ::testing::Not(HasSubstr("\"error\"")));
  EXPECT_THAT(entries(), ElementsAre("P1000001.JPG"));
}

TEST_F(TetherTest, VanishedObjectIsReportedAndTheRestSaved) {
  // The RAW is gone by the time its information is asked for.
  const std::uint32_t raw = s->camera->next_handle(ptp::PTP_OFC_RAW);
  // The third argument limits the refusal to the RAW's handle, so the JPEG of the same shot can
  // still be described and fetched.
  s->camera->refuse(ptp::PTP_OC_GetObjectInfo, ptp::PTP_RC_InvalidObjectHandle, raw);
  s->camera->refuse(ptp::PTP_OC_GetObject, ptp::PTP_RC_InvalidObjectHandle, raw);
  s->connect();
  const std::string reply = shoot();
  EXPECT_THAT(reply,
              HasSubstr(R"("filename": "P1000001.JPG", "bytes": 40003, "format": "jpeg"}])"));
  // A shot can be saved in part: the reply then has both the files that were saved and an error
  // for the one that was not.
  EXPECT_THAT(reply, HasSubstr(R"("error": "object )" + std::to_string(raw) +
                               R"( vanished before the download"})"));
  EXPECT_THAT(entries(), ElementsAre("P1000001.JPG"));
}

// ---- download ----

TEST_F(TetherTest, DownloadByHandleAndByLatest) {
  const auto raw1 = s->camera->store_image(kSlot1, ptp::PTP_OFC_RAW, 90'000);
  const auto jpg1 = s->camera->store_image(kSlot1, ptp::PTP_OFC_EXIF_JPEG, 30'000);
  // The newest object, and so the answer for "raw" and for "any"; "jpeg" has to reach back to the
  // picture before it. The RAWs differ in size, 90000 and 91000, so picking the older one would
  // show.
  const auto raw2 = s->camera->store_image(kSlot1, ptp::PTP_OFC_RAW, 91'000);
  s->connect();
  struct Case {
    std::string selector;
    std::uint32_t handle;
    std::string reply_tail;
  };
  const Case cases[] = {
      {R"("handle": )" + std::to_string(jpg1), jpg1,
       R"("filename": "P1000002.JPG", "bytes": 30000, "format": "jpeg", "ms": T})"},
      {R"("latest": "raw")", raw2,
       R"("filename": "P1000003.RW2", "bytes": 91000, "format": "raw", "ms": T})"},
      {R"("latest": "jpeg")", jpg1,
       R"("filename": "P1000002.JPG", "bytes": 30000, "format": "jpeg", "ms": T})"},
      {R"("latest": "any")", raw2,
       R"("filename": "P1000003.RW2", "bytes": 91000, "format": "raw", "ms": T})"},
  };
  (void)raw1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    // Each case writes to the same path, so from the second on an existing regular file is
    // replaced. The reply's "filename" is the camera's name for the object, not the name of the
    // file on the host.
    const fs::path out = dir / "out.bin";
    const std::string reply = s->line(R"({"id": 4, "cmd": "download", "out": ")" + out.string() +
                                      "\", " + c.selector + "}");
    EXPECT_EQ(untimed(reply),
              R"({"id": 4, "ok": true, "path": ")" + out.string() + "\", " + c.reply_tail);
    EXPECT_TRUE(read_file(out) == *s->camera->object_bytes(c.handle));
    EXPECT_THAT(entries(), ElementsAre("out.bin"));
  }
}

TEST_F(TetherTest, DownloadFaults) {
  const auto raw = s->camera->store_image(kSlot1, ptp::PTP_OFC_RAW, 90'000);
  // The handle of a real folder on the card, so the first case fails for its kind and not as an
  // unknown object.
  const auto folder = s->camera->dcim_subfolder(kSlot1);
  s->connect();
  const std::string out = (dir / "out.bin").string();
  struct Case {
    std::string request;
    std::string error;
  };
  // The card holds one RAW and no JPEG, which is why the last case finds nothing. The case with a
  // missing folder uses the RAW's valid handle, so only the path can be at fault.
  const Case cases[] = {
      {R"("out": ")" + out + R"(", "handle": )" + std::to_string(folder),
       "object " + std::to_string(folder) + " is a folder"},
      {R"("out": ")" + out + R"(", "handle": 77777)", "object 77777 not found"},
      {R"("out": ")" + out + R"(", "handle": -1)", "invalid value for \\\"handle\\\": -1"},
      {R"("out": ")" + out + R"(", "latest": "tiff")",
       "invalid value for \\\"latest\\\": \\\"tiff\\\""},
      {R"("out": ")" + out + "\"", "download needs \\\"handle\\\" or \\\"latest\\\""},
      {R"("handle": 1)", "missing \\\"out\\\""},
      {R"("out": ")" + (dir / "missing" / "x.RW2").string() + R"(", "handle": )" +
           std::to_string(raw),
       (dir / "missing" / "x.RW2").string() + ": No such file or directory"},
      {R"("out": ")" + out + R"(", "latest": "jpeg")", "no jpeg file on the card"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s->line(R"({"id": 5, "cmd": "download", )" + c.request + "}"),
              R"({"id": 5, "ok": false, "error": ")" + c.error + "\"}");
  }
  EXPECT_THAT(entries(), IsEmpty());
}

// A backend that pulls the camera's plug after a given number of bulk-in
// reads, in the middle of whatever transfer is under way.
class UnplugAfterReads : public sim::WrappingBackend {
 public:
  // The base wraps each handle it opens in a Handle, which keeps a plain pointer to this backend;
  // the backend must therefore outlive its handles. `inner` is copied for the base and moved only
  // afterwards into inner_.
  UnplugAfterReads(std::shared_ptr<sim::SimBackend> inner, std::shared_ptr<sim::Camera> camera)
      : WrappingBackend(inner,
                        [this](std::shared_ptr<usb::DeviceHandle> h) {
                          return std::make_shared<Handle>(this, std::move(h));
                        }),
        inner_(std::move(inner)),
        camera_(std::move(camera)) {}
  // The read numbered `reads`, counted from this call, is the one that finds the camera gone:
  // after arm(12) eleven reads pass and the twelfth fails.
  void arm(int reads) { left_ = reads; }

 private:
  struct Handle : sim::ForwardingHandle {
    UnplugAfterReads* owner;
    Handle(UnplugAfterReads* o, std::shared_ptr<usb::DeviceHandle> inner)
        : ForwardingHandle(std::move(inner)), owner(o) {}
    std::size_t bulk_read(std::uint8_t ep, std::span<std::uint8_t> b, unsigned t) override {
      // The test for more than zero comes first so that the counter stops at 0 and the plug is
      // pulled once. The detach comes before the forwarded call, so this same read already meets
      // the missing device.
      if (owner->left_ > 0 && --owner->left_ == 0) owner->inner_->detach(owner->camera_);
      return ForwardingHandle::bulk_read(ep, b, t);
    }
  };

  std::shared_ptr<sim::SimBackend> inner_;
  std::shared_ptr<sim::Camera> camera_;
  // Zero means not armed: reads are counted only after arm(), which leaves connecting undisturbed.
  std::atomic<int> left_{0};
};

TEST(TetherUnplug, UnplugDuringADownloadLeavesNoFileAndTheServiceAnswers) {
  auto sim_backend = std::make_shared<sim::SimBackend>();
  auto camera = std::make_shared<sim::Camera>();
  sim_backend->attach(camera);
  auto backend = std::make_shared<UnplugAfterReads>(sim_backend, camera);
  const auto handle = camera->store_image(0x00010001, ptp::PTP_OFC_RAW, 3'000'000);
  char tmpl[] = "/tmp/tavro_unplug_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  {
    // The inner block ends the service's life before the folder is removed.
    Helper helper(backend);
    std::string reply;
    handle_line(helper, *backend, R"({"cmd": "connect"})", reply);
    ASSERT_THAT(reply, StartsWith(R"({"id": null, "ok": true)"));
    // ObjectInfo takes two reads; the plug goes ten reads into the object.
    backend->arm(12);
    handle_line(helper, *backend,
                R"({"id": 6, "cmd": "download", "handle": )" + std::to_string(handle) +
                    R"(, "out": ")" + (dir / "x.RW2").string() + "\"}",
                reply);
    // The raw string needs its own delimiter x, because the message contains a parenthesis
    // followed by a quote, which would end a plain R"( literal.
    EXPECT_EQ(
        reply,
        R"x({"id": 6, "ok": false, "error": "No such device (it may have been disconnected)"})x");
    EXPECT_TRUE(fs::is_empty(dir));
    // "hello" needs no camera, so a good answer shows that the service itself outlived the unplug.
    handle_line(helper, *backend, R"({"id": 7, "cmd": "hello"})", reply);
    EXPECT_THAT(reply, StartsWith(R"({"id": 7, "ok": true, "version": )"));
    helper.close();
  }
  fs::remove_all(dir);
}

TEST(TetherUnplug, UnplugDuringAShotsDownloadReportsItAndLeavesNoFile) {
  auto sim_backend = std::make_shared<sim::SimBackend>();
  auto camera = std::make_shared<sim::Camera>();
  camera->set_capture_format(sim::CaptureFormat::kRawJpeg);
  // The RAW is large enough for the fortieth read to fall inside its transfer and not in the
  // JPEG's.
  camera->set_capture_sizes(3'000'000, 500'000);
  sim_backend->attach(camera);
  auto backend = std::make_shared<UnplugAfterReads>(sim_backend, camera);
  char tmpl[] = "/tmp/tavro_unplug_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  {
    Helper helper(backend);
    std::string reply;
    handle_line(helper, *backend, R"({"cmd": "connect"})", reply);
    // The look at the newest folder, the release and the RAW's information
    // take about a dozen reads; the RAW itself about fifty.
    backend->arm(40);
    handle_line(helper, *backend, R"({"id": 8, "cmd": "shoot", "dir": ")" + dir.string() + "\"}",
                reply);
    // "ok" stays true, unlike in the reply to a failed "download": the shot was made, and the loss
    // of its file is told in "error".
    EXPECT_THAT(reply, StartsWith(R"({"id": 8, "ok": true, )"));
    EXPECT_THAT(
        reply,
        HasSubstr(
            R"x("files": [], "ms_to_files": null, "error": "download of P1000001.RW2 failed: No such device (it may have been disconnected)"})x"));
    EXPECT_TRUE(fs::is_empty(dir));
    handle_line(helper, *backend, R"({"id": 9, "cmd": "status"})", reply);
    EXPECT_THAT(reply, StartsWith(R"({"id": 9, "ok": false, "error": )"));
    helper.close();
  }
  fs::remove_all(dir);
}

// ---- files ----

TEST_F(TetherTest, FilesListsTheNewestFirstReadingOnlyWhatItNeeds) {
  for (int i = 0; i < 6; ++i) {
    // Even turns store a RAW and odd ones a JPEG, with sizes from 1000 to 1005, so the last one is
    // P1000006.JPG with 1005 bytes.
    s->camera->store_image(kSlot1, i % 2 ? ptp::PTP_OFC_EXIF_JPEG : ptp::PTP_OFC_RAW, 1000 + i);
  }
  s->connect_fresh();
  // The first request that needs the card learns what it holds at connect
  // (the newest folder, once); counted here are a listing's own reads.
  EXPECT_EQ(s->line(R"({"id": 8, "cmd": "files", "limit": 0})"),
            R"({"id": 8, "ok": true, "files": []})");
  // Cleared only after the first "files" request, so the reads made once for a connection do not
  // count towards the five expected below.
  s->camera->clear_record();
  EXPECT_EQ(
      s->line(R"({"id": 8, "cmd": "files", "limit": 3})"),
      R"({"id": 8, "ok": true, "files": [)"
      R"({"handle": )" +
          std::to_string(handle_named("P1000006.JPG")) +
          R"(, "filename": "P1000006.JPG", "bytes": 1005, "format": "jpeg", "storage": 65537}, )"
          R"({"handle": )" +
          std::to_string(handle_named("P1000005.RW2")) +
          R"(, "filename": "P1000005.RW2", "bytes": 1004, "format": "raw", "storage": 65537}, )"
          R"({"handle": )" +
          std::to_string(handle_named("P1000004.JPG")) +
          R"(, "filename": "P1000004.JPG", "bytes": 1003, "format": "jpeg", "storage": 65537}]})");
  // DCIM, its one subfolder and the three files: one information read each.
  EXPECT_EQ(s->camera->record().count(ptp::PTP_USB_CONTAINER_COMMAND, ptp::PTP_OC_GetObjectInfo),
            5u);
  // Zero is a valid limit and gives an empty list; a negative one is refused.
  EXPECT_EQ(s->line(R"({"id": 8, "cmd": "files", "limit": 0})"),
            R"({"id": 8, "ok": true, "files": []})");
  EXPECT_EQ(s->line(R"({"id": 8, "cmd": "files", "limit": -2})"),
            R"({"id": 8, "ok": false, "error": "invalid value for \"limit\": -2"})");
  const std::string all = s->line(R"({"id": 8, "cmd": "files"})");
  // Each record opens one brace and the reply itself one more: 7 - 1 = 6. With no "limit" given,
  // all six files are listed.
  EXPECT_EQ(std::count(all.begin(), all.end(), '{') - 1, 6);  // six file records
}

// ---- live view ----

TEST_F(TetherTest, LiveViewToAFileAndAsBase64) {
  // A JPEG runs from the marker FF D8 to the marker FF D9. These seven bytes are what must be left
  // of the ten in the payload, once two before and one after are cut off.
  const sim::Bytes jpeg = {0xFF, 0xD8, 0x01, 0x02, 0x03, 0xFF, 0xD9};
  // The frame between bytes that are not part of it. Written out whole:
  // GCC 12 under ThreadSanitizer misreads an insert into a small vector as
  // out of bounds.
  const sim::Bytes payload = {0x00, 0x11, 0xFF, 0xD8, 0x01, 0x02, 0x03, 0xFF, 0xD9, 0x22};
  s->camera->set_live_view_frame(payload);
  s->connect();
  const fs::path out = dir / "frame.jpg";
  EXPECT_EQ(untimed(s->line(R"({"id": 10, "cmd": "liveview", "out": ")" + out.string() + "\"}")),
            R"({"id": 10, "ok": true, "bytes": 7, "ms": T})");
  EXPECT_TRUE(read_file(out) == jpeg);
  // Without "out" the frame comes in the reply. Seven bytes are two groups of three and one byte
  // over, hence twelve characters ending in "==".
  EXPECT_EQ(untimed(s->line(R"({"id": 11, "cmd": "liveview"})")),
            R"({"id": 11, "ok": true, "jpeg_base64": "/9gBAgP/2Q==", "bytes": 7, "ms": T})");
  // Neither marker is present, so there is no frame to cut out, and the request fails instead of
  // returning the raw bytes.
  s->camera->set_live_view_frame({0x00, 0x01});
  EXPECT_EQ(s->line(R"({"id": 12, "cmd": "liveview"})"),
            R"({"id": 12, "ok": false, "error": "no live-view frame"})");
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe", "//4="},
  };
  for (const auto& [in, want] : cases) {
    // Read as unsigned bytes, which matters for the last case, where char may be signed: FF FE
    // gives the values 63, 63 and 56, written "//4" and one "=".
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(in.data()),
                                        in.size());
    EXPECT_EQ(base64(bytes), want) << in;
  }
}

// ---- the driver's streaming download ----

TEST_F(TetherTest, StreamingDownloadStaysInStepAfterEveryFault) {
  const auto big = s->camera->store_image(kSlot1, ptp::PTP_OFC_RAW, 2'500'001);
  const auto small = s->camera->store_image(kSlot1, ptp::PTP_OFC_EXIF_JPEG, 10);
  const auto empty = s->camera->add_file(kSlot1, s->camera->dcim_subfolder(kSlot1), "EMPTY.JPG",
                                         ptp::PTP_OFC_EXIF_JPEG, 0);
  s->connect();
  // The driver is called directly here, past the request lines, so its return values and
  // exceptions can be seen.
  TavroPTP& cam = *s->helper.cam();
  const std::string path = (dir / "obj").string();

  // Whole, byte for byte, in several write buffers.
  EXPECT_EQ(cam.download_object_to_file(big, 2'500'001, path), 2'500'001u);
  EXPECT_TRUE(read_file(path) == *s->camera->object_bytes(big));
  // An empty object is a success of 0 bytes, not a failure, and replaces the larger file that was
  // at this path.
  EXPECT_EQ(cam.download_object_to_file(empty, 0, path), 0u);
  EXPECT_TRUE(read_file(path).empty());

  // Refused: nothing replaces the earlier file, and the next answer is right.
  std::ofstream(path) << "earlier";
  // Refused once only, so the same object can be fetched at the end of the test.
  s->camera->refuse(ptp::PTP_OC_GetObject, ptp::PTP_RC_InvalidObjectHandle, small, 1);
  // A refusal by the camera is an empty result; a fault on the host's side, as with the missing
  // folder below, is thrown as std::system_error.
  EXPECT_EQ(cam.download_object_to_file(small, 10, path), std::nullopt);
  EXPECT_EQ(read_file(path), sim::Bytes({'e', 'a', 'r', 'l', 'i', 'e', 'r'}));
  EXPECT_THAT(entries(), ElementsAre("obj"));

  // A missing folder costs no transfer.
  s->camera->clear_record();
  EXPECT_THROW(cam.download_object_to_file(small, 10, (dir / "no" / "x").string()),
               std::system_error);
  // The destination must be opened before the command is sent; otherwise the camera would start a
  // transfer that has nowhere to go.
  EXPECT_EQ(s->camera->record().count(ptp::PTP_USB_CONTAINER_COMMAND, ptp::PTP_OC_GetObject), 0u);
  // A reply left over from one of the faults above would be taken for this one's and spoil the
  // count or the bytes.
  EXPECT_EQ(cam.download_object_to_file(small, 10, path), 10u);
  EXPECT_TRUE(read_file(path) == *s->camera->object_bytes(small));
}

// ---- paths ----

// An "out" that exists and is not a regular file is refused before anything
// is asked of the camera, and stays what it was: a device (as root, /dev/null
// would otherwise become a file), a FIFO, a symbolic link, a folder. A NUL in
// a path member, which the system would take for the path's end, is refused.
TEST_F(TetherTest, PathsThatAreNoRegularFileOrHoldANulAreRefused) {
  s->connect();
  // Puts pictures on the card, so "latest" would have something to fetch if the check of "out" let
  // it through.
  shoot();
  const fs::path target = dir / "target.txt";
  { std::ofstream(target) << "kept"; }
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path link = dir / "link.rw2";
  fs::create_symlink(target, link);
  const fs::path folder = dir / "folder";
  fs::create_directory(folder);
  for (const fs::path& out : {fs::path("/dev/null"), fifo, link, folder}) {
    SCOPED_TRACE(out.string());
    struct stat before {};
    // lstat looks at the link itself, where stat would follow it and describe target.txt.
    ASSERT_EQ(::lstat(out.c_str(), &before), 0);
    for (const std::string& cmd : {std::string(R"("cmd": "download", "latest": "any")"),
                                   std::string(R"("cmd": "liveview")")}) {
      EXPECT_EQ(
          s->line(R"({"id": 4, )" + cmd + R"(, "out": ")" + out.string() + R"("})"),
          R"({"id": 4, "ok": false, "error": ")" + out.string() + R"(: not a regular file"})");
    }
    struct stat after {};
    ASSERT_EQ(::lstat(out.c_str(), &after), 0);
    // The inode is compared as well as the mode, because a file renamed into place would bring a
    // new inode.
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
  // Writing through the symbolic link would have changed this file.
  EXPECT_EQ(read_file(target), (std::vector<std::uint8_t>{'k', 'e', 'p', 't'}));
  for (const std::string& request :
       {R"({"id": 5, "cmd": "download", "latest": "any", "out": ")" + dir.string() +
            R"(/a\u0000b"})",
        R"({"id": 5, "cmd": "liveview", "out": ")" + dir.string() + R"(/a\u0000b"})",
        R"({"id": 5, "cmd": "shoot", "dir": ")" + dir.string() + R"(\u0000/x"})",
        R"({"id": 5, "cmd": "import", "dir": ")" + dir.string() + R"(\u0000/x"})"}) {
    SCOPED_TRACE(request);
    const std::string reply = s->line(request);
    EXPECT_THAT(reply,
                ::testing::StartsWith(R"({"id": 5, "ok": false, "error": "invalid value for )"));
    EXPECT_THAT(reply, HasSubstr(R"(\u0000)"));
  }
  EXPECT_FALSE(fs::exists(dir / "a"));
}

}  // namespace
}  // namespace tavro::helper::session_test
