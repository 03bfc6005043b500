// Object listing, ObjectInfo, the DCIM finder, the newest-file search and
// downloads, against the simulated camera.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "internals.hpp"
#include "object_pattern.hpp"
#include "sim_fixture.hpp"
#include "wrapped_usb.hpp"

namespace tavro::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each test sets up files or faults on the simulated `camera`, calls the driver through `cam`, and
// checks the result, often with the commands sent, the read time-outs or the log. Overrides
// replace what the camera would answer for one query, refusals answer with an error code, and
// scripted replies supply the raw containers, which must carry the transaction id of the command
// they answer. Some download tests go below `cam` to the transport, where sending a command and
// receiving its data are separate calls made in that order.
constexpr std::uint32_t kSlot1 = 0x00010001;
constexpr std::uint32_t kSlot2 = 0x00020001;
constexpr std::uint16_t kFolder = sim::ptp::PTP_OFC_Folder;
constexpr std::uint16_t kRaw = sim::ptp::PTP_OFC_RAW;
constexpr std::uint16_t kJpeg = sim::ptp::PTP_OFC_EXIF_JPEG;

// The 52 fixed bytes of an ObjectInfo dataset. The fields the driver does not
// read are filled with junk so that reading one by mistake shows.
Bytes object_fixed(std::uint32_t storage, std::uint16_t format, std::uint32_t size) {
  // The first four fields take 4 + 2 + 2 + 4 = 12 bytes, all little-endian, and the resize fills
  // the remaining 40 with 0xA5. No file name follows, so the name cases append their own length
  // byte and units.
  Bytes b;
  append_le(b, storage, 4);
  append_le(b, format, 2);
  append_le(b, 0xEEEE, 2);
  append_le(b, size, 4);
  b.resize(52, 0xA5);
  return b;
}

class ObjectsTest : public SimCameraTest {
 protected:
  // The initializer runs once the base fixture has been constructed, so `camera` exists, and the
  // folder is on the card before `SetUp` or the test body runs.
  std::uint32_t sub = camera->dcim_subfolder(kSlot1);
};

// ---- handle arrays ----

struct ArrayCase {
  const char* name;
  Bytes payload;
  std::vector<std::uint32_t> handles;
};

class HandleArray : public SimCameraTest, public ::testing::WithParamInterface<ArrayCase> {};

TEST_P(HandleArray, TakesOnlyWhatThePayloadHolds) {
  // The override is keyed by parent 0xFFFFFFFF because that is the parent a call without arguments
  // asks for; under another key the driver would get the camera's real listing.
  camera->override_object_handles(0xFFFFFFFF, GetParam().payload);
  EXPECT_EQ(cam.get_object_handles(), GetParam().handles);
}

// The result is limited both by the leading count and by the whole 4-byte handles that follow it.
// A count of 5 over 16 bytes gives (16 - 4) / 4 = 3 handles. In count_max_holds_1 the 11 bytes
// hold one handle and three stray bytes, which are dropped. Three bytes cannot even hold the
// count, so the list is empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandleArray,
    ::testing::Values(
        ArrayCase{"count_5_holds_3", cat({le32(5), le32(7), le32(3), le32(9)}), {7, 3, 9}},
        ArrayCase{"count_max_holds_1", cat({le32(0xFFFFFFFF), le32(42), Bytes{1, 2, 3}}), {42}},
        ArrayCase{"count_0", cat({le32(0), le32(42)}), {}},
        ArrayCase{"three_bytes", Bytes{1, 0, 0}, {}},
        ArrayCase{"extra_ignored", cat({le32(1), le32(42), le32(43)}), {42}}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// The parameters go out as storage, format, parent. The defaults are 0xFFFFFFFF, 0 and 0xFFFFFFFF,
// and both calls send all three.
TEST_F(ObjectsTest, HandleQueryCarriesItsThreeParameters) {
  cam.get_object_handles();
  cam.get_object_handles(kSlot2, kJpeg, sub);
  auto sent = commands();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].code, PTP_OC_GetObjectHandles);
  EXPECT_THAT(sent[0].params, ElementsAre(0xFFFFFFFFu, 0u, 0xFFFFFFFFu));
  EXPECT_THAT(sent[1].params, ElementsAre(kSlot2, kJpeg, sub));
}

// A refusal gives the same empty vector as a listing with no objects, so a caller cannot tell the
// two apart from the result.
TEST_F(ObjectsTest, RefusedListingIsEmptyWithoutALogLine) {
  camera->refuse(sim::ptp::PTP_OC_GetObjectHandles, sim::ptp::PTP_RC_InvalidParentObject);
  EXPECT_THAT(cam.get_object_handles(), IsEmpty());
  EXPECT_THAT(log.lines_from_info(), IsEmpty());
}

// ---- ObjectInfo ----

struct InfoCase {
  const char* name;
  Bytes dataset;
  bool present;
  // The value "handle_" is a marker: the test appends the decimal handle, which is not known until
  // the object has been stored. When `present` is false the name is not compared.
  std::string filename;
};

class ObjectInfoLength : public SimCameraTest, public ::testing::WithParamInterface<InfoCase> {};

// The stored object is a 10-byte RAW on slot 1, while the dataset says slot 2, JPEG and
// 0xDEADBEEF. The expected values can therefore only come from parsing the dataset; the handle
// alone comes from the argument.
TEST_P(ObjectInfoLength, FileNameRule) {
  const std::uint32_t h = camera->store_image(kSlot1, kRaw, 10);
  camera->override_object_info(h, GetParam().dataset);
  auto info = cam.get_object_info(h);
  ASSERT_EQ(info.has_value(), GetParam().present);
  if (!info) return;
  EXPECT_EQ(info->handle, h);
  EXPECT_EQ(info->storage_id, kSlot2);
  EXPECT_EQ(info->format, kJpeg);
  EXPECT_EQ(info->compressed_size, 0xDEADBEEFu);
  std::string want = GetParam().filename;
  if (want == "handle_") want += std::to_string(h);
  EXPECT_EQ(info->filename, want);
}

const Bytes kFixed = object_fixed(kSlot2, kJpeg, 0xDEADBEEF);
// These are 12 UTF-16 units, 24 bytes, without a terminator. Each case adds its own length byte
// and ending, and the length counts the terminator, hence 13.
const Bytes kTwelveUnits = units(u"P1000001.JPG");

// A length of n needs 53 + 2n bytes, or the name is empty: 255 would need 563. The last unit is
// dropped whatever it holds, so length 1 is an empty name and '!' in that place does no harm.
// Zeros before it are kept, which is why that expected string is built with an explicit size of 2.
// A lone surrogate cannot be converted and gives the handle-based name, while the pair D83D DE00
// becomes the four UTF-8 bytes of U+1F600.
INSTANTIATE_TEST_SUITE_P(
    Cases, ObjectInfoLength,
    ::testing::Values(
        InfoCase{"51_bytes", Bytes(kFixed.begin(), kFixed.end() - 1), false, ""},
        InfoCase{"52_bytes", kFixed, true, ""},
        // Length 13 needs 53 + 26 = 79 bytes; with 78 the name is empty.
        InfoCase{"78_bytes", cat({kFixed, Bytes{13}, kTwelveUnits, Bytes{0}}), true, ""},
        InfoCase{"79_bytes", cat({kFixed, Bytes{13}, kTwelveUnits, Bytes{0, 0}}), true,
                 "P1000001.JPG"},
        InfoCase{"terminator_not_examined", cat({kFixed, Bytes{13}, kTwelveUnits, Bytes{'!', 0}}),
                 true, "P1000001.JPG"},
        InfoCase{"length_0", cat({kFixed, Bytes{0}, kTwelveUnits}), true, ""},
        InfoCase{"length_1", cat({kFixed, Bytes{1, 0, 0}}), true, ""},
        InfoCase{"length_255_short", cat({kFixed, Bytes{255}, kTwelveUnits}), true, ""},
        InfoCase{"inner_zero_kept", cat({kFixed, Bytes{3, 'A', 0, 0, 0, 0, 0}}), true,
                 std::string("A\0", 2)},
        InfoCase{"lone_low_surrogate", cat({kFixed, Bytes{3, 'A', 0, 0x00, 0xDC, 0, 0}}), true,
                 "handle_"},
        InfoCase{"surrogate_pair", cat({kFixed, Bytes{3, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}}), true,
                 "\xF0\x9F\x98\x80"},
        InfoCase{"trailing_fields_ignored",
                 cat({kFixed, Bytes{2, 'X', 0, 0, 0}, Bytes{9, 1, 2, 3, 4, 5, 6, 7, 8}}), true,
                 "X"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// Each flag answers to one exact format code, not to a range: 0x3000 lies next to the plain file
// code and 0x380D in the same group as RAW and JPEG, yet both leave all three flags false.
TEST_F(ObjectsTest, FormatFlags) {
  const std::tuple<std::uint16_t, bool, bool, bool> table[] = {
      {0x3001, true, false, false},  {0x3800, false, true, false},  {0x3801, false, false, true},
      {0x3000, false, false, false}, {0x380D, false, false, false},
  };
  const std::uint32_t h = camera->store_image(kSlot1, kRaw, 10);
  for (const auto& [format, folder, raw, jpeg] : table) {
    // The override is replaced on each pass, so one stored object serves every row. The 52-byte
    // dataset has no name, which does not keep the record from being present.
    camera->override_object_info(h, object_fixed(kSlot1, format, 1));
    auto info = cam.get_object_info(h);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->format, format);
    EXPECT_EQ(info->is_folder, folder) << std::hex << format;
    EXPECT_EQ(info->is_raw, raw) << std::hex << format;
    EXPECT_EQ(info->is_jpeg, jpeg) << std::hex << format;
  }
}

// With no override, the name and size must match the camera's own object. The record costs exactly
// one command, with the handle as its only parameter.
TEST_F(ObjectsTest, InfoFromTheCameraItself) {
  const std::uint32_t h = camera->store_image(kSlot1, kJpeg, 123456);
  auto info = cam.get_object_info(h);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->filename, camera->object(h)->name);
  EXPECT_EQ(info->compressed_size, 123456u);
  EXPECT_TRUE(info->is_jpeg);
  auto sent = commands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, PTP_OC_GetObjectInfo);
  EXPECT_THAT(sent[0].params, ElementsAre(h));
}

// Absence is the only sign of a refused record: nothing is logged at info level or above, so
// callers that need a message must log it themselves.
TEST_F(ObjectsTest, RefusedInfoIsAbsent) {
  const std::uint32_t h = camera->store_image(kSlot1, kJpeg, 1);
  camera->refuse(sim::ptp::PTP_OC_GetObjectInfo, sim::ptp::PTP_RC_InvalidObjectHandle, h);
  EXPECT_FALSE(cam.get_object_info(h).has_value());
  EXPECT_THAT(log.lines_from_info(), IsEmpty());
}

// ---- the DCIM folder ----

class DcimFinder : public SimCameraTest {
 protected:
  // A freshly inserted card has no DCIM folder, so each test decides what the top level holds. The
  // swap is made before the base set-up runs.
  void SetUp() override {
    camera->remove_card(1);
    camera->insert_card(1);
    SimCameraTest::SetUp();
  }
};

TEST_F(DcimFinder, LowerCaseFolderIsFound) {
  const std::uint32_t dcim = camera->add_folder(kSlot1, 0, "dcim");
  EXPECT_EQ(cam.find_dcim_folder(), dcim);
}

// Upper-casing maps the dotless i to I, so this name counts as well.
TEST_F(DcimFinder, DotlessIUpperCasesToI) {
  // This decoy is created first and begins with DCIM, so a finder that compared only the start of
  // the name would return it. The whole name has to match.
  camera->add_folder(kSlot1, 0, "DCIMX");
  const std::uint32_t dcim = camera->add_folder(kSlot1, 0, "dc\u0131m");
  EXPECT_EQ(cam.find_dcim_folder(), dcim);
}

// Each entry ahead of the match fails for its own reason: the first has the right name but is a
// file, DCIM2 is too long, and MISC differs altogether. Of the two folders that do match, the
// earlier one wins, although its case is mixed.
TEST_F(DcimFinder, FileNamedDcimIsPassedOver) {
  camera->add_file(kSlot1, 0, "DCIM", kJpeg, 10);
  camera->add_folder(kSlot1, 0, "DCIM2");
  camera->add_folder(kSlot1, 0, "MISC");
  const std::uint32_t dcim = camera->add_folder(kSlot1, 0, "DcIm");
  camera->add_folder(kSlot1, 0, "DCIM");  // listed later: not the first
  EXPECT_EQ(cam.find_dcim_folder(), dcim);
}

// The finder itself stays silent when it finds nothing. The error line comes from
// `find_latest_file`, as NoDcimFolderIsLogged shows.
TEST_F(DcimFinder, NoneFoundLogsNothing) {
  camera->add_folder(kSlot1, 0, "PRIVATE");
  EXPECT_FALSE(cam.find_dcim_folder().has_value());
  EXPECT_THAT(log.lines_from_info(), IsEmpty());
}

TEST_F(DcimFinder, FirstListedOfTwoCards) {
  camera->insert_card(2);
  const std::uint32_t second = camera->add_folder(kSlot2, 0, "DCIM");
  const std::uint32_t first = camera->add_folder(kSlot1, 0, "DCIM");
  // Slot 2's folder is put ahead of slot 1's, so the result shows that listing order decides, not
  // slot number.
  camera->override_object_handles(0xFFFFFFFF, cat({le32(2), le32(second), le32(first)}));
  EXPECT_EQ(cam.find_dcim_folder(), second);
}

// ---- the newest file ----

// The driver's finder takes the highest handle for the newest file; these
// tests place the handle values themselves, so the camera numbers flat.
class LatestFile : public SimCameraTest {
 protected:
  // Flat numbering has to be switched on before the subfolder is created, since creating it
  // already uses up handles. That is why `sub` is assigned here and not in a member initializer as
  // in ObjectsTest.
  void SetUp() override {
    camera->set_structured_handles(false);
    sub = camera->dcim_subfolder(kSlot1);
    SimCameraTest::SetUp();
  }
  // Files with the given handles and formats in DCIM/100_PANA.
  void files(std::initializer_list<std::pair<std::uint32_t, std::uint16_t>> list) {
    // The next handle is set before every single add, so each object gets exactly the number
    // listed. For files the handle also serves as the size, and the name carries it: 109 becomes
    // "H109" with 109 bytes.
    for (const auto& [handle, format] : list) {
      camera->set_next_handle(handle);
      if (format == kFolder) {
        camera->add_folder(kSlot1, sub, "F" + std::to_string(handle));
      } else {
        camera->add_file(kSlot1, sub, "H" + std::to_string(handle), format, handle);
      }
    }
  }
  // Counts the GetObjectInfo commands since the record was last cleared, so tests clear it after
  // creating their files and before the call they measure.
  std::size_t info_reads() const {
    return camera->record().count(sim::ptp::PTP_USB_CONTAINER_COMMAND,
                                  sim::ptp::PTP_OC_GetObjectInfo);
  }
  std::uint32_t sub = 0;
};

// Handle 111 is the highest but is a folder, and 110 is a JPEG, so "raw" has to settle on 109. The
// same listing with "jpeg" gives 110.
TEST_F(LatestFile, RawFilterTakesTheHighestMatchingHandle) {
  files({{105, kRaw}, {107, kRaw}, {109, kRaw}, {110, kJpeg}, {111, kFolder}});
  // Listed out of handle order: the highest handle wins, not the last listed.
  camera->override_object_handles(
      sub, cat({le32(5), le32(105), le32(111), le32(109), le32(110), le32(107)}));
  auto latest = cam.find_latest_file(std::nullopt, "raw");
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->handle, 109u);
  EXPECT_EQ(latest->filename, "H109");
  EXPECT_TRUE(latest->is_raw);
  auto jpeg = cam.find_latest_file(std::nullopt, "jpeg");
  ASSERT_TRUE(jpeg.has_value());
  EXPECT_EQ(jpeg->handle, 110u);
}

// The filter is case-sensitive: "RAW" matches no file, though two RAW files are there. It is not
// treated as no filter either, so every record is read before the search gives up.
TEST_F(LatestFile, UnknownFilterReadsEveryRecordAndFindsNothing) {
  files({{100, kRaw}, {101, kJpeg}, {102, kRaw}});
  camera->clear_record();
  EXPECT_FALSE(cam.find_latest_file(std::nullopt, "RAW").has_value());
  // The DCIM walk (top level and DCIM child) plus one read per file.
  EXPECT_EQ(info_reads(), 2u + 3u);
}

// The folder holds 12 entries: two files and ten newer subfolders. The default limit of 10 is
// spent on handles 209 down to 200, all folders, so the files are never reached. A limit of 12
// gets as far as 101. The limit counts records read, not files found.
TEST_F(LatestFile, WithoutFilterOnlyTheNewestFewAreRead) {
  files({{100, kRaw}, {101, kJpeg}});
  for (std::uint32_t h = 200; h < 210; ++h) files({{h, kFolder}});
  camera->clear_record();
  EXPECT_FALSE(cam.find_latest_file().has_value());
  EXPECT_EQ(info_reads(), 2u + 10u);
  auto with_more = cam.find_latest_file(std::nullopt, std::nullopt, 12);
  ASSERT_TRUE(with_more.has_value());
  EXPECT_EQ(with_more->handle, 101u);
  auto empty_filter = cam.find_latest_file(std::nullopt, "", 12);
  ASSERT_TRUE(empty_filter.has_value());
  EXPECT_EQ(empty_filter->handle, 101u);
}

// A limit of zero is taken literally and does not mean unlimited. The DCIM folder is still looked
// up first, which accounts for the two reads.
TEST_F(LatestFile, CheckCountZeroReadsNoRecord) {
  files({{100, kRaw}});
  camera->clear_record();
  EXPECT_FALSE(cam.find_latest_file(std::nullopt, std::nullopt, 0).has_value());
  EXPECT_EQ(info_reads(), 2u);  // the DCIM walk only
}

TEST_F(LatestFile, GathersFromEverySubfolderOfDcim) {
  files({{100, kRaw}});
  const std::uint32_t other = camera->dcim_subfolder(kSlot1, "101_PANA");
  // Handle 300 makes the file in the second subfolder the newest of all, so it is found only if
  // the children of both subfolders are pooled before the highest handle is chosen.
  camera->set_next_handle(300);
  camera->add_file(kSlot1, other, "NEW.RW2", kRaw, 1);
  auto latest = cam.find_latest_file(std::nullopt, "raw");
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->filename, "NEW.RW2");
}

// Handle 300 in the sibling folder is newer than 100 but must not win: a given folder replaces the
// DCIM walk.
TEST_F(LatestFile, GivenFolderIsSearchedAlone) {
  files({{100, kRaw}});
  const std::uint32_t other = camera->dcim_subfolder(kSlot1, "101_PANA");
  camera->set_next_handle(300);
  camera->add_file(kSlot1, other, "ELSEWHERE.RW2", kRaw, 1);
  auto latest = cam.find_latest_file(sub);
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->handle, 100u);
}

// Swapping the card takes away the DCIM folder made in `SetUp`. A missing folder is logged as an
// error, whereas a DCIM without files gives the same absent result with no log line.
TEST_F(LatestFile, NoDcimFolderIsLogged) {
  camera->remove_card(1);
  camera->insert_card(1);
  EXPECT_FALSE(cam.find_latest_file().has_value());
  EXPECT_THAT(log.lines_from_info(), ElementsAre("ERROR:DCIM folder not found"));
}

TEST_F(LatestFile, EmptyDcimGivesAbsentSilently) {
  EXPECT_FALSE(cam.find_latest_file().has_value());
  EXPECT_THAT(log.lines_from_info(), IsEmpty());
}

// ---- downloads ----

// What the USB layer makes of the next bulk reads, before the camera is asked.
enum class Read { kPass, kTimeout, kEmpty };

// Sits between the driver and the simulated camera's backend, so that a test
// can slip a time-out or an empty transfer between the reads the camera
// answers (the camera itself never sends an empty transfer).
class Interposer : public sim::ForwardingHandle {
 public:
  // The script is shared with the test because the handle is created inside the backend when the
  // driver connects. The test can thus go on changing the queue after the handle has been handed
  // over.
  Interposer(std::shared_ptr<usb::DeviceHandle> h, std::shared_ptr<std::deque<Read>> reads)
      : ForwardingHandle(std::move(h)), reads_(std::move(reads)) {}
  std::size_t bulk_read(std::uint8_t ep, std::span<std::uint8_t> b, unsigned t) override {
    // One entry is used up per bulk read, whichever endpoint is read, and an empty queue passes
    // everything through. Entries must therefore be listed in the order of the driver's reads.
    const Read next = reads_->empty() ? Read::kPass : reads_->front();
    if (!reads_->empty()) reads_->pop_front();
    // The throw comes before the simulated camera is asked, so a reply it has queued is not
    // consumed and the next passed read still gets it.
    if (next == Read::kTimeout) throw usb::UsbTimeout();
    if (next == Read::kEmpty) return 0;
    return ForwardingHandle::bulk_read(ep, b, t);
  }

 private:
  std::shared_ptr<std::deque<Read>> reads_;
};

// A driver bound through the interposer; `reads` scripts the next bulk reads.
class InterposedDownload : public ::testing::Test {
 protected:
  // The driver must be connected before a session can be opened. The queue is still empty at this
  // point, so these reads pass straight through, and clearing the record and log leaves only the
  // test's own traffic.
  void SetUp() override {
    backend->attach(camera);
    cam.connect();
    cam.open_session();
    camera->clear_record();
    log.clear();
  }
  // Gives the id the next command will carry. It must be read before that command is sent, with no
  // other transaction in between, or a scripted reply will carry the wrong id.
  std::uint32_t next_tid() const { return cam.transaction_id() + 1; }

  std::shared_ptr<sim::SimBackend> backend = std::make_shared<sim::SimBackend>();
  std::shared_ptr<sim::Camera> camera = std::make_shared<sim::Camera>();
  std::shared_ptr<std::deque<Read>> reads = std::make_shared<std::deque<Read>>();
  LogCapture log;
  // `backend` and `reads` are declared above `cam` because its initializer uses both. The lambda
  // keeps its own shared pointer to the queue, so every handle it wraps follows the same script.
  TavroPTP cam{std::make_shared<sim::WrappingBackend>(
      backend, [r = reads](std::shared_ptr<usb::DeviceHandle> h) {
        return std::make_shared<Interposer>(std::move(h), r);
      })};
};

class Download : public SimCameraTest, public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(Download, ByteForByte) {
  const std::uint64_t size = GetParam();
  const std::uint32_t h = camera->store_image(kSlot1, kRaw, size);
  // No size is given, so the driver asks for the object's information first and takes the size
  // from there.
  auto got = cam.download_object(h);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), size);
  EXPECT_TRUE(*got == sim::object_pattern(h, 0, size));
  // Nothing is left in the pipe: the next transaction is answered in step.
  EXPECT_TRUE(cam.get_object_info(h).has_value());
  EXPECT_THAT(log.lines_from_info(), IsEmpty());
}

// 0 is a bare header; 65,524 fills one read with its header; 65,536 and
// 65,548 need a second.
INSTANTIATE_TEST_SUITE_P(Sizes, Download,
                         ::testing::Values(0, 1, 65'524, 65'525, 65'536, 65'548,
                                           5 * 1024 * 1024 + 3));

// The container is 65,548 + 12 = 65,560 bytes: one read of 65,536 and a second for the last 24.
// Both wait up to 30,000 ms, and the response after them uses the ordinary 5,000 ms.
TEST_F(ObjectsTest, DownloadReadsInLargeStepsWithTheLongTimeout) {
  const std::uint32_t h = camera->store_image(kSlot1, kRaw, 65'548);
  camera->clear_record();
  auto got = cam.download_object(h, 65'548);
  ASSERT_TRUE(got.has_value());
  auto sent = commands();
  ASSERT_EQ(sent.size(), 1u);  // the size was given: no information read
  EXPECT_EQ(sent[0].code, PTP_OC_GetObject);
  EXPECT_THAT(sent[0].params, ElementsAre(h));
  EXPECT_THAT(camera->record().read_timeouts_ms, ElementsAre(30000u, 30000u, 5000u));
}

TEST_F(ObjectsTest, ExplicitBytesComeBackUnchanged) {
  // With its header this content also passes the 65,536-byte read, so the bytes must join up
  // correctly across two reads.
  const Bytes content = pattern(70'000, 9);
  const std::uint32_t h = camera->add_file_bytes(kSlot1, sub, "X.JPG", kJpeg, content);
  EXPECT_EQ(cam.download_object(h), content);
}

// At transport level a size of zero returns at once without touching the pipe, so the camera's
// data phase stays unread. `download_object` cannot rely on this for empty objects, as the next
// test shows.
TEST_F(ObjectsTest, ZeroSizeReadsNothingAndGivesAbsent) {
  const std::uint32_t h = camera->store_image(kSlot1, kRaw, 0);
  camera->clear_record();
  TavroPTPInternals::transport(cam).send_command(PTP_OC_GetObject, {h});
  EXPECT_FALSE(TavroPTPInternals::transport(cam).receive_large_data(0).has_value());
  EXPECT_EQ(camera->record().bulk_reads, 0u);
}

// An empty object still has a data phase, a 12-byte header on its own, and then a response. Both
// are read, and the result is an empty vector, not an absent one.
TEST_F(ObjectsTest, EmptyObjectTakesItsBareDataPhase) {
  const std::uint32_t h = camera->store_image(kSlot1, kRaw, 0);
  camera->clear_record();
  auto got = cam.download_object(h, 0);
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(*got, IsEmpty());
  EXPECT_THAT(camera->record().read_timeouts_ms, ElementsAre(30000u, 5000u));
}

// The header announces 12 + 100 = 112 bytes but no payload follows. Once a header has arrived, a
// time-out returns what was gathered, here nothing, so callers of `receive_large_data` must
// compare the length themselves. With no header at all the result is absent.
TEST_F(ObjectsTest, HeaderOnlyThenSilenceIsEmptyButPresent) {
  const std::uint32_t h = camera->store_image(kSlot1, kRaw, 100);
  camera->script_reply({data_container(PTP_OC_GetObject, next_tid(), {}, 112)},
                       sim::ptp::PTP_OC_GetObject);
  TavroPTPInternals::transport(cam).send_command(PTP_OC_GetObject, {h});
  auto got = TavroPTPInternals::transport(cam).receive_large_data(100);
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(*got, IsEmpty());
  EXPECT_THAT(log.lines_from_info(), ElementsAre("WARNING:Timeout during download at 0/100 bytes"));
}

// The two lines come from two separate waits: the warning from the data phase and the error from
// the response, which is still awaited after the data failed to come.
TEST_F(ObjectsTest, SilenceOnTheFirstReadIsAbsent) {
  const std::uint32_t h = camera->store_image(kSlot1, kRaw, 100);
  camera->silence(sim::ptp::PTP_OC_GetObject);
  EXPECT_FALSE(cam.download_object(h).has_value());
  EXPECT_THAT(log.lines_from_info(),
              ElementsAre("WARNING:Timeout during download at 0/100 bytes", "ERROR:Timeout"));
}

// All 300 bytes arrive, but without a response the camera has not confirmed the transfer, so the
// data is discarded.
TEST_F(ObjectsTest, MissingResponseDropsACompleteDownload) {
  const std::uint32_t h = camera->store_image(kSlot1, kRaw, 300);
  const std::uint32_t tid = next_tid();
  Bytes whole = data_container(PTP_OC_GetObject, tid, sim::object_pattern(h, 0, 300));
  camera->script_reply({whole}, sim::ptp::PTP_OC_GetObject);
  EXPECT_FALSE(cam.download_object(h, 300).has_value());
  EXPECT_THAT(log.lines_from_info(), ElementsAre("ERROR:Timeout"));
}

TEST_F(ObjectsTest, RefusedDownloadLogsTheCode) {
  const std::uint32_t h = camera->store_image(kSlot1, kRaw, 300);
  camera->refuse(sim::ptp::PTP_OC_GetObject, sim::ptp::PTP_RC_AccessDenied);
  // The refusal arrives where the data was expected: it is the answer, and
  // nothing more is read.
  EXPECT_FALSE(cam.download_object(h, 300).has_value());
  EXPECT_THAT(log.lines_from_info(),
              ElementsAre("ERROR:Download failed for handle " + std::to_string(h) + ": 0x200f"));
  EXPECT_THAT(camera->record().read_timeouts_ms, ElementsAre(30000u));

  // A data phase followed by a refusal names the code.
  camera->clear_refusals();
  // The id is taken again because the refused download above used one up.
  const std::uint32_t tid = next_tid();
  camera->script_reply({data_container(PTP_OC_GetObject, tid, sim::object_pattern(h, 0, 300)),
                        response(0xA001, tid)},
                       sim::ptp::PTP_OC_GetObject);
  log.clear();
  EXPECT_FALSE(cam.download_object(h, 300).has_value());
  EXPECT_THAT(log.lines_from_info(),
              ElementsAre("ERROR:Download failed for handle " + std::to_string(h) + ": 0xa001"));
}

// Only exactly the object's bytes are the object: short data is never
// returned as it, whatever the camera answers.
TEST_F(InterposedDownload, ShortDataCutByATimeOutIsNotTheObjectEvenWhenTheCameraSaysOk) {
  const std::uint32_t h = camera->store_image(kSlot1, kRaw, 100);
  const std::uint32_t tid = next_tid();
  const Bytes part = pattern(40, 3);
  camera->script_reply(
      {data_container(PTP_OC_GetObject, tid, part, 112), response(sim::ptp::PTP_RC_OK, tid)},
      sim::ptp::PTP_OC_GetObject);
  // The first read passes and brings the header with 40 bytes. The second times out, and with the
  // queue then empty the OK response gets through. The 40 bytes are still rejected, because the
  // length is checked as well as the response.
  reads->assign({Read::kPass, Read::kTimeout});
  EXPECT_EQ(cam.download_object(h, 100), std::nullopt);
  EXPECT_THAT(log.lines_from_info(), ElementsAre("WARNING:Timeout during download at 40/100 bytes",
                                                 "ERROR:Download of handle " + std::to_string(h) +
                                                     " ended at 40/100 bytes"));
}

// An empty transfer after the header ends the data phase just as a time-out does, but without the
// warning; only the length error is logged.
TEST_F(InterposedDownload, AnEmptyReadEndsTheData) {
  const std::uint32_t h = camera->store_image(kSlot1, kRaw, 100);
  const std::uint32_t tid = next_tid();
  const Bytes part = pattern(40, 3);
  camera->script_reply(
      {data_container(PTP_OC_GetObject, tid, part, 112), response(sim::ptp::PTP_RC_OK, tid)},
      sim::ptp::PTP_OC_GetObject);
  reads->assign({Read::kPass, Read::kEmpty});
  EXPECT_EQ(cam.download_object(h, 100), std::nullopt);
  EXPECT_THAT(log.lines_from_info(), ElementsAre("ERROR:Download of handle " + std::to_string(h) +
                                                 " ended at 40/100 bytes"));
  // The camera's answer was read: the next transaction is in step.
  EXPECT_EQ(cam.download_object(h, 100), camera->object_bytes(h));
}

// An empty first read is the zero-length packet that ended an earlier
// container, not this one: the data phase is read after it.
TEST_F(InterposedDownload, AnEmptyFirstReadIsPassedOver) {
  const std::uint32_t h = camera->store_image(kSlot1, kRaw, 100);
  TavroPTPInternals::transport(cam).send_command(PTP_OC_GetObject, {h});
  // The empty transfer here comes before any header, which is what sets it apart from the one that
  // ends the data in AnEmptyReadEndsTheData.
  reads->assign({Read::kEmpty});
  EXPECT_EQ(TavroPTPInternals::transport(cam).receive_large_data(100), camera->object_bytes(h));
}

// Five bytes cannot hold the 12-byte header, so that read is thrown away. The next one is taken
// whole as payload, with no header stripped from it, and its 20 bytes match the expected size.
TEST_F(ObjectsTest, FirstReadUnderTwelveBytesIsDropped) {
  const std::uint32_t h = camera->store_image(kSlot1, kRaw, 20);
  const std::uint32_t tid = next_tid();
  const Bytes body = pattern(20, 4);
  camera->script_reply({Bytes{1, 2, 3, 4, 5}, body, response(sim::ptp::PTP_RC_OK, tid)},
                       sim::ptp::PTP_OC_GetObject);
  EXPECT_EQ(cam.download_object(h, 20), body);
}

// Surplus data is not cut down to the first 30 bytes: the whole download is rejected. The excess
// and the response are still read, so the download that follows is answered in step.
TEST_F(ObjectsTest, MoreThanTheObjectIsNotTheObject) {
  const std::uint32_t h = camera->store_image(kSlot1, kRaw, 30);
  const std::uint32_t tid = next_tid();
  const Bytes body = pattern(50, 5);  // the camera sends more than announced
  camera->script_reply({data_container(PTP_OC_GetObject, tid, body), response(0x2001, tid)},
                       sim::ptp::PTP_OC_GetObject);
  EXPECT_EQ(cam.download_object(h, 30), std::nullopt);
  EXPECT_THAT(log.lines_from_info(), ElementsAre("ERROR:Download of handle " + std::to_string(h) +
                                                 " ran past its 30 bytes"));
  EXPECT_EQ(cam.download_object(h, 30), camera->object_bytes(h));
}

// Without a size the download depends on the object's information. When that is refused it stops
// there, so no data phase is started that would have to be drained.
TEST_F(ObjectsTest, SizeAskedOfTheCameraWhenNotGiven) {
  const std::uint32_t h = camera->store_image(kSlot1, kRaw, 1000);
  camera->refuse(sim::ptp::PTP_OC_GetObjectInfo, sim::ptp::PTP_RC_InvalidObjectHandle, h);
  camera->clear_record();
  EXPECT_FALSE(cam.download_object(h).has_value());
  auto sent = commands();
  ASSERT_EQ(sent.size(), 1u);  // no GetObject without a size
  EXPECT_EQ(sent[0].code, PTP_OC_GetObjectInfo);
}

TEST_F(ObjectsTest, UsbErrorMidDownloadPassesThrough) {
  const std::uint32_t h = camera->store_image(kSlot1, kRaw, 200'000);
  TavroPTPInternals::transport(cam).send_command(PTP_OC_GetObject, {h});
  // The fault is set after the command has gone out, so it strikes the data phase. Unlike a
  // time-out, which ends in a partial or absent result, such an error reaches the caller as an
  // exception with its code intact.
  camera->fail_transfers(usb::kErrorIo, sim::Pipe::kBulkIn, 1);
  try {
    TavroPTPInternals::transport(cam).receive_large_data(200'000);
    FAIL() << "no error";
  } catch (const usb::UsbError& e) {
    EXPECT_EQ(e.code(), usb::kErrorIo);
  }
}

// A camera announcing 4 GiB and sending 40 bytes: the download ends with them.
TEST_F(InterposedDownload, AnnouncedSizeIsNotTrusted) {
  // Both the container's length field and the size argument are 0xFFFFFFFF, that is 4,294,967,295,
  // while only 40 bytes arrive. The log is searched for the length error alone, since other lines
  // may accompany it.
  const std::uint32_t h = camera->store_image(kSlot1, kRaw, 100);
  const std::uint32_t tid = next_tid();
  const Bytes part = pattern(40, 6);
  camera->script_reply(
      {data_container(PTP_OC_GetObject, tid, part, 0xFFFFFFFF), response(sim::ptp::PTP_RC_OK, tid)},
      sim::ptp::PTP_OC_GetObject);
  reads->assign({Read::kPass, Read::kTimeout});
  auto got = cam.download_object(h, 0xFFFFFFFF);
  EXPECT_EQ(got, std::nullopt);
  EXPECT_THAT(log.lines_from_info(),
              ::testing::Contains("ERROR:Download of handle " + std::to_string(h) +
                                  " ended at 40/4294967295 bytes"));
}

}  // namespace
}  // namespace tavro::test
