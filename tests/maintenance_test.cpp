// Card maintenance against the simulated camera: files per slot, deletion of
// one object and of every file, and formatting, with their confirmations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "sim_fixture.hpp"

namespace tavro::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The upper 16 bits of a storage id tell the slot and the lower 16 the store on that card, so
// these two ids differ in their upper half.
constexpr std::uint32_t kSlot1 = 0x00010001;
constexpr std::uint32_t kSlot2 = 0x00020001;
constexpr std::uint16_t kFolder = sim::ptp::PTP_OFC_Folder;
constexpr std::uint16_t kRaw = sim::ptp::PTP_OFC_RAW;
constexpr std::uint16_t kJpeg = sim::ptp::PTP_OFC_EXIF_JPEG;

using Counts = std::map<int, std::int64_t>;

// An ObjectInfo dataset for a folder on `storage` named `name` (ASCII).
Bytes folder_info(std::uint32_t storage, const std::string& name) {
  Bytes b;
  // The storage id fills bytes 0 to 3 and the format bytes 4 and 5. The resize below then zeroes
  // the rest of the 52 fixed bytes, so the name has to be appended after it.
  append_le(b, storage, 4);
  append_le(b, kFolder, 2);
  b.resize(52, 0);
  // The length byte counts characters including the terminator. "100_PANA" gives 9, followed by 18
  // bytes of two-byte units, 71 bytes in all. A name longer than 254 characters would not fit the
  // byte.
  b.push_back(static_cast<std::uint8_t>(name.size() + 1));
  // The cast to an unsigned byte comes first because char may be signed, and a negative value
  // would be sign-extended into the second byte.
  for (char c : name) append_le(b, static_cast<std::uint8_t>(c), 2);
  append_le(b, 0, 2);
  return b;
}

// Builds the payload of a handle listing: a 32-bit count, then the handles, all little-endian. One
// handle makes 8 bytes.
Bytes handle_list(std::initializer_list<std::uint32_t> handles) {
  Bytes b = le32(static_cast<std::uint32_t>(handles.size()));
  for (auto h : handles) append_le(b, h, 4);
  return b;
}

class MaintenanceTest : public SimCameraTest {
 protected:
  // `n` image files in the folder.
  std::vector<std::uint32_t> fill(std::uint32_t storage, std::uint32_t folder, int n,
                                  std::uint16_t format = kRaw) {
    // Names restart at F0 on each call while the camera hands out the handles, so callers identify
    // files by the returned vector, which is in creation order. The warning about "F1" further
    // down relies on index 1 being named F1.
    std::vector<std::uint32_t> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(camera->add_file(storage, folder, "F" + std::to_string(i), format, 10));
    }
    return out;
  }
  std::size_t files_left() const {
    // Counts over the whole camera, whatever the card or depth, so files nested too deep for the
    // driver's walks still show up here.
    auto all = camera->objects();
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [](const sim::ObjectEntry& e) { return e.format != kFolder; }));
  }
  std::size_t folders_left() const { return camera->objects().size() - files_left(); }

  // This initializer runs after the base class is constructed, so the camera already exists, and
  // before any test body. Tests that swap card 1 must not use the handle afterwards.
  std::uint32_t sub = camera->dcim_subfolder(kSlot1);
};

// ---- counting ----

struct SlotCase {
  std::uint32_t storage_id;
  int slot;
};

class SlotNumber : public MaintenanceTest, public ::testing::WithParamInterface<SlotCase> {};

TEST_P(SlotNumber, FromTheSubfoldersOwnStorageId) {
  fill(kSlot1, sub, 3);
  // The three files stay on card 1 and just the folder's own information is replaced. The count
  // can therefore move to slot 2 only if the driver takes the slot from the storage id in that
  // record.
  camera->override_object_info(sub, folder_info(GetParam().storage_id, "100_PANA"));
  // Both keys are expected even at zero. For 0x0002FFFF the expected map is slot 1 with 0 and slot
  // 2 with 3.
  Counts want{{1, 0}, {2, 0}};
  want[GetParam().slot] = 3;
  EXPECT_EQ(cam.count_files_on_storage(), want);
}

// An upper half of exactly 2 means slot 2, and the other values tried, 0, 1, 3 and 0xFFFF, fall
// back to slot 1. 0xFFFF0002 shows that a 2 in the lower half has no say, and 0x00020000 that the
// lower half may be zero.
INSTANTIATE_TEST_SUITE_P(Cases, SlotNumber,
                         ::testing::Values(SlotCase{0x00010001, 1}, SlotCase{0x00020001, 2},
                                           SlotCase{0x0002FFFF, 2}, SlotCase{0x00030001, 1},
                                           SlotCase{0x00000001, 1}, SlotCase{0xFFFF0002, 1},
                                           SlotCase{0x00020000, 2}));

TEST_F(MaintenanceTest, CountsBothSlotsAndBothKeysAlways) {
  // No second card is inserted yet, but its key is still there with 0, so callers can look up
  // either slot without a check.
  EXPECT_EQ(cam.count_files_on_storage(), (Counts{{1, 0}, {2, 0}}));
  camera->insert_card(2);
  fill(kSlot1, sub, 3);
  fill(kSlot2, camera->dcim_subfolder(kSlot2), 2, kJpeg);
  // A second subfolder on the same card is added to the first: 2 JPEG and 1 raw file make 3 for
  // slot 2.
  fill(kSlot2, camera->dcim_subfolder(kSlot2, "101_PANA"), 1);
  EXPECT_EQ(cam.count_files_on_storage(), (Counts{{1, 3}, {2, 3}}));
}

TEST_F(MaintenanceTest, EveryListedHandleOfASubfolderCounts) {
  fill(kSlot1, sub, 120);
  // The nested folder is itself a handle listed in the subfolder, so it counts as one: 120 files
  // and this folder give 121, and its five files are not reached.
  const std::uint32_t nested = camera->add_folder(kSlot1, sub, "NESTED");
  fill(kSlot1, nested, 5);  // deeper than the walk goes
  const std::uint32_t dcim = camera->object(sub)->parent;
  camera->add_file(kSlot1, dcim, "LOOSE.JPG", kJpeg, 1);  // directly in DCIM: not a subfolder
  // Clearing the record here leaves just the commands of the count below for the check on
  // information reads.
  camera->clear_record();
  EXPECT_EQ(cam.count_files_on_storage(), (Counts{{1, 121}, {2, 0}}));
  // Listed files are counted, never read one by one: the information reads
  // are the top-level object and the DCIM children.
  EXPECT_EQ(
      camera->record().count(sim::ptp::PTP_USB_CONTAINER_COMMAND, sim::ptp::PTP_OC_GetObjectInfo),
      1u + 2u);
}

TEST_F(MaintenanceTest, SubfolderListedUnderTwoDcimObjectsCountsOnce) {
  fill(kSlot1, sub, 4);
  camera->insert_card(2);
  const std::uint32_t other_dcim = camera->add_folder(kSlot2, 0, "DCIM");
  // The same subfolder handle now appears under the DCIM of both cards. Without a record of the
  // handles already visited the total would be 8, not 4.
  camera->override_object_handles(other_dcim, handle_list({sub}));
  EXPECT_EQ(cam.count_files_on_storage(), (Counts{{1, 4}, {2, 0}}));
}

TEST_F(MaintenanceTest, UnreadableSubfolderIsStillMarkedSeen) {
  fill(kSlot1, sub, 4);
  camera->insert_card(2);
  const std::uint32_t other_dcim = camera->add_folder(kSlot2, 0, "DCIM");
  camera->override_object_handles(other_dcim, handle_list({sub}));
  // The first read of its information (under the first DCIM) is refused; the
  // second listing of it is passed over without another read.
  camera->refuse(sim::ptp::PTP_OC_GetObjectInfo, sim::ptp::PTP_RC_DeviceBusy, sub, 1);
  // The refusal is used up after one read, so a second attempt would succeed and give 4. The 0
  // proves that the handle is marked as seen before its information is read.
  EXPECT_EQ(cam.count_files_on_storage(), (Counts{{1, 0}, {2, 0}}));
}

// The walks want "DCIM" exactly; the finder ignores letter case.
TEST_F(MaintenanceTest, LowerCaseDcimIsPassedOverByTheWalks) {
  // Swapping the card drops the DCIM tree that the fixture made, which would otherwise be found by
  // its exact name.
  camera->remove_card(1);
  camera->insert_card(1);
  const std::uint32_t dcim = camera->add_folder(kSlot1, 0, "dcim");
  const std::uint32_t folder = camera->add_folder(kSlot1, dcim, "100_PANA");
  fill(kSlot1, folder, 3);
  EXPECT_EQ(cam.count_files_on_storage(), (Counts{{1, 0}, {2, 0}}));
  // The result is 0, not -1: the run was confirmed and simply found nothing to delete.
  EXPECT_EQ(cam.delete_all_files(std::nullopt, true), 0);
  EXPECT_EQ(files_left(), 3u);
  EXPECT_EQ(cam.find_dcim_folder(), dcim);
}

// ---- single deletion ----

TEST_F(MaintenanceTest, DeleteObject) {
  auto files = fill(kSlot1, sub, 2);
  EXPECT_TRUE(cam.delete_object(files[0]));
  EXPECT_FALSE(camera->object(files[0]).has_value());
  EXPECT_TRUE(cam.delete_object(files[1], kRaw));
  // Two deletions give exactly two commands, so the driver does not look an object up before
  // deleting it. The second parameter is the format, 0 when the caller leaves it out.
  auto sent = commands();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].code, PTP_OC_DeleteObject);
  EXPECT_THAT(sent[0].params, ElementsAre(files[0], 0u));
  EXPECT_THAT(sent[1].params, ElementsAre(files[1], kRaw));
  EXPECT_THAT(log.lines_from_info(), IsEmpty());
}

TEST_F(MaintenanceTest, RefusedOrSilentDeletionIsFalse) {
  auto files = fill(kSlot1, sub, 1);
  // This refusal applies to any handle but is spent after one command, so the second call meets
  // the silence set up below and not the refusal. Both outcomes give false without a log line at
  // INFO or above.
  camera->refuse(sim::ptp::PTP_OC_DeleteObject, sim::ptp::PTP_RC_AccessDenied, std::nullopt, 1);
  EXPECT_FALSE(cam.delete_object(files[0]));
  camera->silence(sim::ptp::PTP_OC_DeleteObject, std::nullopt, 1);
  EXPECT_FALSE(cam.delete_object(files[0]));
  EXPECT_TRUE(camera->object(files[0]).has_value());
  EXPECT_THAT(log.lines_from_info(), IsEmpty());
}

// ---- formatting ----

TEST_F(MaintenanceTest, FormatWithoutConfirmationSendsNothing) {
  fill(kSlot1, sub, 2);
  EXPECT_FALSE(cam.format_storage(kSlot1));
  // Checking the host side of the record shows that the confirmation is tested before anything
  // goes out on USB.
  EXPECT_THAT(camera->record().host, IsEmpty());
  EXPECT_EQ(files_left(), 2u);
  EXPECT_THAT(log.lines_from_info(),
              ElementsAre("WARNING:format_storage called without confirm=True, aborting"));
}

TEST_F(MaintenanceTest, FormatConfirmed) {
  fill(kSlot1, sub, 2);
  EXPECT_TRUE(cam.format_storage(kSlot1, true));
  EXPECT_EQ(files_left(), 0u);
  auto sent = commands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, PTP_OC_FormatStore);
  // The second parameter is sent as 0. The log lines below pad the storage id to eight hex digits,
  // unlike those of delete_all_files, which write 0x10001.
  EXPECT_THAT(sent[0].params, ElementsAre(kSlot1, 0u));
  EXPECT_THAT(log.lines_from_info(), ElementsAre("INFO:Formatting storage 0x00010001...",
                                                 "INFO:Storage 0x00010001 formatted successfully"));
}

struct FormatFailure {
  // Used as the suffix of the generated test name, so it may hold only letters, digits and
  // underscores and has to be unique in the table.
  const char* name;
  std::function<void(sim::Camera&)> setup;
  const char* error;
};

class FormatFails : public MaintenanceTest, public ::testing::WithParamInterface<FormatFailure> {};

TEST_P(FormatFails, LogsAndReturnsFalse) {
  GetParam().setup(*camera);
  // The fixture starts without a card in slot 2, which is why the "no_such_card" case needs no
  // set-up to be answered with 0x2008.
  EXPECT_FALSE(cam.format_storage(kSlot2, true));
  EXPECT_THAT(log.lines_from_info(),
              ElementsAre("INFO:Formatting storage 0x00020001...", GetParam().error));
  // One read with the 5 second limit: a failed format is neither repeated nor waited for any
  // longer.
  EXPECT_THAT(camera->record().read_timeouts_ms, ElementsAre(5000u));
}

// The log tells a missing answer from a refusal, and a refusal is logged with its code in
// lower-case hex. A response code of 0 is the exception, as it is reported as a timeout just like
// silence.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatFails,
    ::testing::Values(
        FormatFailure{"silent", [](sim::Camera& c) { c.silence(sim::ptp::PTP_OC_FormatStore); },
                      "ERROR:Timeout"},
        FormatFailure{"no_such_card", [](sim::Camera&) {},
                      "ERROR:Format failed with response code: 0x2008"},
        FormatFailure{"refused_vendor_code",
                      [](sim::Camera& c) { c.refuse(sim::ptp::PTP_OC_FormatStore, 0xA001); },
                      "ERROR:Format failed with response code: 0xa001"},
        FormatFailure{"code_zero",
                      [](sim::Camera& c) { c.refuse(sim::ptp::PTP_OC_FormatStore, 0x0000); },
                      "ERROR:Timeout"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// ---- deleting every file ----

TEST_F(MaintenanceTest, DeleteAllWithoutConfirmationSendsNothing) {
  fill(kSlot1, sub, 2);
  EXPECT_EQ(cam.delete_all_files(), -1);
  // Naming a storage does not count as confirmation. The result is -1 so that a call turned down
  // differs from a run that deleted 0 files.
  EXPECT_EQ(cam.delete_all_files(kSlot1), -1);
  EXPECT_THAT(camera->record().host, IsEmpty());
  EXPECT_EQ(files_left(), 2u);
  EXPECT_THAT(log.lines_from_info(),
              ElementsAre("WARNING:delete_all_files called without confirm=True, aborting",
                          "WARNING:delete_all_files called without confirm=True, aborting"));
}

TEST_F(MaintenanceTest, DeleteAllWalksTheTreeAndKeepsFolders) {
  fill(kSlot1, sub, 3);
  const std::uint32_t nested = camera->add_folder(kSlot1, sub, "NESTED");
  fill(kSlot1, nested, 1);
  // Taken after NESTED is added, so the later comparison covers that folder too.
  const std::size_t folders = folders_left();
  EXPECT_EQ(cam.delete_all_files(std::nullopt, true), 3);
  EXPECT_EQ(files_left(), 1u);  // the one inside NESTED is deeper than the walk
  EXPECT_EQ(folders_left(), folders);
  // The folder line says 4 files because it gives the number of listed handles, three files and
  // the NESTED folder, while the total counts the 3 deletions that took place.
  EXPECT_THAT(
      log.lines_from_info(),
      ElementsAre("INFO:Found 1 root handles", "INFO:Processing DCIM folder on storage 0x10001",
                  "INFO:  Found 1 subfolders in DCIM", "INFO:  Folder 100_PANA: 4 files",
                  "INFO:Total files deleted: 3"));
}

TEST_F(MaintenanceTest, TwoHundredFiftyDeletionsReportProgressAtEachHundred) {
  fill(kSlot1, sub, 250);
  EXPECT_EQ(cam.delete_all_files(std::nullopt, true), 250);
  EXPECT_EQ(files_left(), 0u);
  std::vector<std::string> progress;
  for (const auto& l : log.lines_from_info()) {
    // Keeps the progress lines and the final total. With 250 files the running count passes 100
    // and 200, and the last 50 appear just in the total.
    if (l.find("so far") != std::string::npos || l.find("Total") != std::string::npos) {
      progress.push_back(l);
    }
  }
  EXPECT_THAT(progress,
              ElementsAre("INFO:  Deleted 100 files so far...",
                          "INFO:  Deleted 200 files so far...", "INFO:Total files deleted: 250"));
}

TEST_F(MaintenanceTest, RefusedDeletionIsReportedAndTheRunGoesOn) {
  auto files = fill(kSlot1, sub, 3);
  // No repeat count is given, so the refusal lasts for the whole run, and files[2] being gone
  // shows that the loop went on past it.
  camera->refuse(sim::ptp::PTP_OC_DeleteObject, sim::ptp::PTP_RC_AccessDenied, files[1]);
  EXPECT_EQ(cam.delete_all_files(std::nullopt, true), 2);
  EXPECT_TRUE(camera->object(files[1]).has_value());
  EXPECT_FALSE(camera->object(files[2]).has_value());
  auto lines = log.lines_from_info();
  EXPECT_THAT(lines, ::testing::Contains("WARNING:  Failed to delete: F1"));
  EXPECT_EQ(lines.back(), "INFO:Total files deleted: 2");
}

TEST_F(MaintenanceTest, StorageFilterSkipsOtherCards) {
  fill(kSlot1, sub, 2);
  EXPECT_EQ(cam.delete_all_files(kSlot2, true), 0);
  EXPECT_EQ(files_left(), 2u);
  // With card 1 alone inserted, the filter is applied to the DCIM folder itself, so its subfolders
  // are not even listed.
  EXPECT_THAT(log.lines_from_info(),
              ElementsAre("INFO:Found 1 root handles",
                          "INFO:Skipping DCIM on storage 0x10001 (filter: 0x20001)",
                          "INFO:Total files deleted: 0"));

  camera->insert_card(2);
  fill(kSlot2, camera->dcim_subfolder(kSlot2), 3);
  EXPECT_EQ(cam.delete_all_files(kSlot2, true), 3);
  EXPECT_EQ(files_left(), 2u);
}

TEST_F(MaintenanceTest, FilesThatCannotBeReadAreLeftAlone) {
  auto files = fill(kSlot1, sub, 3);
  // Without its information the driver cannot tell a file from a folder, so it sends no deletion
  // for it. Such a file is missing from the total and causes no warning.
  camera->refuse(sim::ptp::PTP_OC_GetObjectInfo, sim::ptp::PTP_RC_DeviceBusy, files[0]);
  EXPECT_EQ(cam.delete_all_files(std::nullopt, true), 2);
  EXPECT_TRUE(camera->object(files[0]).has_value());
  auto lines = log.lines_from_info();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("WARNING", 0) == 0; }),
            0);
}

TEST_F(MaintenanceTest, UsbErrorsPassThrough) {
  fill(kSlot1, sub, 3);
  camera->disconnect();
  // The unary plus turns each lambda into a plain function pointer. Lambdas have distinct types,
  // and a braced list in a range loop needs a single one.
  for (auto op : {+[](TavroPTP& c) { c.delete_all_files(std::nullopt, true); },
                  +[](TavroPTP& c) { c.count_files_on_storage(); },
                  +[](TavroPTP& c) { c.format_storage(kSlot1, true); },
                  +[](TavroPTP& c) { c.delete_object(1); }}) {
    try {
      op(cam);
      // ADD_FAILURE lets the loop go on to the remaining operations, where FAIL would leave the
      // test at the first one.
      ADD_FAILURE() << "no error";
    } catch (const usb::UsbError& e) {
      EXPECT_EQ(e.code(), usb::kErrorNoDevice);
    }
  }
}

}  // namespace
}  // namespace tavro::test
