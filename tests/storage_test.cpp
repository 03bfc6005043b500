// Storage queries against the simulated camera: ID arrays that lie about
// their count, StorageInfo datasets of every length, the string rule at its
// boundaries, and the derived sizes with their rounding.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim_fixture.hpp"

namespace tavro::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks how the driver reads storage ID lists and StorageInfo datasets. Most tests replace the
// simulated camera's answer with raw bytes, run one query and compare the decoded record, so each
// length and rounding boundary can be hit exactly. Others let the camera build the dataset itself,
// or arm refusals, silence and USB errors to show which failures give an empty result and which
// reach the caller as exceptions.
constexpr std::uint32_t kSlot1 = 0x00010001;
constexpr std::uint32_t kSlot2 = 0x00020001;

// The 26 fixed bytes of a StorageInfo dataset.
Bytes storage_fixed(std::uint16_t type = 4, std::uint64_t max = 1000, std::uint64_t free = 250) {
  // The widths add up to 2 + 2 + 2 + 8 + 8 + 4 = 26, all little-endian. Strings are appended by
  // the caller, so a test can cut or extend the dataset right at this boundary.
  Bytes b;
  append_le(b, type, 2);
  append_le(b, 0x0002, 2);  // filesystem
  append_le(b, 0x0000, 2);  // access
  append_le(b, max, 8);
  append_le(b, free, 8);
  append_le(b, 77, 4);  // free objects
  return b;
}

class StorageTest : public SimCameraTest {};

// ---- storage ID arrays ----

struct IdArrayCase {
  const char* name;
  // The whole data phase payload, count included, without the container header.
  Bytes payload;
  std::vector<std::uint32_t> ids;
};

// SimCameraTest supplies the fixture and WithParamInterface the parameter; TEST_P needs both.
class StorageIdArray : public SimCameraTest, public ::testing::WithParamInterface<IdArrayCase> {};

TEST_P(StorageIdArray, TakesOnlyWhatThePayloadHolds) {
  camera->override_storage_ids(GetParam().payload);
  EXPECT_EQ(cam.get_storage_ids(), GetParam().ids);
}

// The result holds the smaller of the declared count and the number of whole 4-byte IDs after it.
// With count 0xFFFFFFFF and 6 bytes following, 6 / 4 gives one ID and the odd 2 bytes are dropped.
// A payload too short for the count itself gives an empty list.
INSTANTIATE_TEST_SUITE_P(
    Cases, StorageIdArray,
    ::testing::Values(
        IdArrayCase{
            "count_3_holds_2", cat({le32(3), le32(kSlot1), le32(kSlot2)}), {kSlot1, kSlot2}},
        IdArrayCase{"count_0", cat({le32(0), le32(kSlot1)}), {}},
        IdArrayCase{"three_bytes", Bytes{1, 0, 0}, {}}, IdArrayCase{"empty", Bytes{}, {}},
        IdArrayCase{"count_max_holds_1_and_a_half",
                    cat({le32(0xFFFFFFFF), le32(kSlot2), Bytes{1, 2}}),
                    {kSlot2}},
        IdArrayCase{"extra_bytes_ignored", cat({le32(1), le32(kSlot2), le32(kSlot1)}), {kSlot2}},
        IdArrayCase{"order_kept", cat({le32(2), le32(kSlot2), le32(kSlot1)}), {kSlot2, kSlot1}}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST_F(StorageTest, StorageIdsAskWithABareCommand) {
  // Slot 1 already holds a card in the fixture's camera, so this makes two.
  camera->insert_card(2);
  EXPECT_THAT(cam.get_storage_ids(), ElementsAre(kSlot1, kSlot2));
  auto sent = commands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, PTP_OC_GetStorageIDs);
  // 12 bytes is the bare container header (length 4, type 2, code 2, transaction ID 4), so no
  // parameter was sent.
  EXPECT_EQ(sent[0].size, 12u);
}

TEST_F(StorageTest, RefusedOrSilentIdQueryGivesNothingAndLogsNothing) {
  // The last argument limits the fault to one query. Each fault is thus used up by the call after
  // it, and the third query meets a healthy camera.
  camera->refuse(sim::ptp::PTP_OC_GetStorageIDs, sim::ptp::PTP_RC_DeviceBusy, std::nullopt, 1);
  EXPECT_THAT(cam.get_storage_ids(), IsEmpty());
  camera->silence(sim::ptp::PTP_OC_GetStorageIDs, std::nullopt, 1);
  EXPECT_THAT(cam.get_storage_ids(), IsEmpty());
  EXPECT_THAT(log.lines_from_info(), IsEmpty());
  // The camera is still in step: the next query is answered properly.
  EXPECT_THAT(cam.get_storage_ids(), ElementsAre(kSlot1));
}

// ---- StorageInfo strings ----

struct StringCase {
  const char* name;
  Bytes tail;  // everything after the 26 fixed bytes
  // A std::string and not a C string, because inner_zero_kept expects a text with a zero character
  // in it.
  std::string description;
  std::string volume_label;
};

class StorageStrings : public SimCameraTest, public ::testing::WithParamInterface<StringCase> {};

// A string that cannot be read gives an empty text but never makes the record absent; the fixed
// fields before it stay valid, which the free object count of 77 shows.
TEST_P(StorageStrings, ReadByTheStorageRule) {
  camera->override_storage_info(kSlot1, cat({storage_fixed(), GetParam().tail}));
  auto info = cam.get_storage_info(kSlot1);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->description, GetParam().description);
  EXPECT_EQ(info->volume_label, GetParam().volume_label);
  EXPECT_EQ(info->free_objects, 77u);
}

// The count of 3 covers 0xD800, 'A' and the terminator, so the next string starts 7 bytes further
// on.
const Bytes kUnpaired{3, 0x00, 0xD8, 'A', 0, 0, 0};  // a high surrogate with no partner

// A string is a length byte n and then n two-byte units, the last of which is dropped. If fewer
// than 2n bytes follow, the text is empty and the position moves past the length byte only. In
// description_one_byte_short the label is therefore read from the 2 after the 5: two units, 'A'
// and a terminator, giving "A".
INSTANTIATE_TEST_SUITE_P(
    Cases, StorageStrings,
    ::testing::Values(
        StringCase{"exactly_26_bytes", {}, "", ""},
        StringCase{"both_strings", cat({ptp_string(u"SD card"), ptp_string(u"LUMIX")}), "SD card",
                   "LUMIX"},
        StringCase{"non_ascii", cat({ptp_string(u"Kart\u00e9 \u20ac"), ptp_string(u"")}),
                   "Kart\xc3\xa9 \xe2\x82\xac", ""},
        // Length 0: only the length byte is passed; the label's length is at 27.
        StringCase{"description_length_0", cat({Bytes{0}, ptp_string(u"VOL")}), "", "VOL"},
        // Length 5 needs 10 bytes; only 9 follow, so the label starts at 27.
        StringCase{"description_one_byte_short", Bytes{5, 2, 'A', 0, 0, 0, 9, 9, 9, 9}, "", "A"},
        // Length 5 with exactly its 10 bytes; nothing left for the label.
        StringCase{"description_fits_exactly", ptp_string(u"ABCD"), "ABCD", ""},
        // Terminator only: empty text, position moves by 3.
        StringCase{"terminator_only", cat({Bytes{1, 0, 0}, ptp_string(u"L")}), "", "L"},
        // The terminator unit is neither decoded nor checked.
        StringCase{"terminator_not_examined", cat({Bytes{2, 'X', 0, 'Y', 0}, ptp_string(u"L")}),
                   "X", "L"},
        // A zero unit among the counted ones is a character of the text.
        StringCase{"inner_zero_kept", Bytes{3, 'A', 0, 0, 0, 'B', 0}, std::string("A\0", 2), ""},
        // Undecodable: empty, but the position still moves past all units.
        StringCase{"unpaired_surrogate", cat({kUnpaired, ptp_string(u"OK")}), "", "OK"},
        StringCase{"label_cut_short", cat({ptp_string(u"SD"), Bytes{4, 'Z', 0}}), "SD", ""},
        StringCase{"lone_length_byte_at_end", cat({ptp_string(u"SD"), Bytes{200}}), "SD", ""}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST_F(StorageTest, StorageInfoShorterThan26BytesIsAbsent) {
  Bytes cut = storage_fixed();
  // Leaves 25 bytes, one short of the fixed part; exactly_26_bytes shows that one more is enough.
  cut.pop_back();
  camera->override_storage_info(kSlot1, cut);
  EXPECT_FALSE(cam.get_storage_info(kSlot1).has_value());
  EXPECT_THAT(log.lines_from_info(), IsEmpty());
}

// ---- fixed fields and derived sizes ----

TEST_F(StorageTest, RecordFromTheCameraItselfWithTheQueryOnTheWire) {
  sim::StorageSpec card_spec;
  card_spec.storage_type = 4;
  card_spec.filesystem_type = 3;
  card_spec.access_capability = 0;
  card_spec.max_capacity_bytes = 32'000'000'000;
  card_spec.free_space_bytes = 8'000'000'000;
  card_spec.free_objects = 1234;
  card_spec.description = "SD";
  card_spec.volume_label = "LUMIX";
  camera->insert_card(2, card_spec);
  // Clears the record, so that the single command expected below can only be this query.
  camera->clear_record();

  auto info = cam.get_storage_info(kSlot2);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->storage_id, kSlot2);
  EXPECT_EQ(info->storage_type, 4);
  EXPECT_EQ(info->storage_type_name, "Removable RAM");
  EXPECT_EQ(info->filesystem_type, 3);
  EXPECT_EQ(info->access_capability, 0);
  EXPECT_EQ(info->max_capacity_bytes, 32'000'000'000u);
  EXPECT_EQ(info->free_space_bytes, 8'000'000'000u);
  // Used space is capacity minus free space: 32e9 - 8e9 = 24e9.
  EXPECT_EQ(info->used_space_bytes, 24'000'000'000);
  // The GB figures divide by 2^30 and round to two decimals: 32e9 / 1073741824 = 29.802, giving
  // 29.8, and 8e9 gives 7.4506, so 7.45.
  EXPECT_EQ(info->max_capacity_gb, 29.8);
  EXPECT_EQ(info->free_space_gb, 7.45);
  EXPECT_EQ(info->used_space_gb, 22.35);
  EXPECT_EQ(info->percent_used, 75.0);
  EXPECT_EQ(info->free_objects, 1234u);
  EXPECT_EQ(info->description, "SD");
  EXPECT_EQ(info->volume_label, "LUMIX");

  auto sent = commands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, PTP_OC_GetStorageInfo);
  EXPECT_THAT(sent[0].params, ElementsAre(kSlot2));
}

struct SizeCase {
  const char* name;
  std::uint64_t max;
  std::uint64_t free;
  double max_gb;
  double free_gb;
  // Signed, unlike the two sizes it comes from, since a camera may report more free space than
  // capacity.
  std::int64_t used;
  double used_gb;
  double percent;
};

class StorageSizes : public SimCameraTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(StorageSizes, DerivedFields) {
  const auto& c = GetParam();
  camera->override_storage_info(kSlot1, storage_fixed(4, c.max, c.free));
  auto info = cam.get_storage_info(kSlot1);
  ASSERT_TRUE(info.has_value());
  // Exact comparison of doubles works here because the driver's figures are already rounded to the
  // few decimals the literals show.
  EXPECT_EQ(info->max_capacity_gb, c.max_gb);
  EXPECT_EQ(info->free_space_gb, c.free_gb);
  EXPECT_EQ(info->used_space_bytes, c.used);
  EXPECT_EQ(info->used_space_gb, c.used_gb);
  EXPECT_EQ(info->percent_used, c.percent);
}

constexpr std::uint64_t kGiB = 1073741824;

// Eighths of a GiB and quarters of a percent are exact in binary, so these cases are true ties and
// not near misses. In halves_to_even the used space is 1 of 1.125 GiB, 88.88 percent, which rounds
// to 88.9 with one decimal. In huge_no_overflow the capacity is 2^62 bytes, and 2^62 / 2^30 =
// 4294967296.
INSTANTIATE_TEST_SUITE_P(
    Cases, StorageSizes,
    ::testing::Values(
        SizeCase{"card_32e9_8e9_free", 32'000'000'000, 8'000'000'000, 29.8, 7.45, 24'000'000'000,
                 22.35, 75.0},
        // Exact halves go to the even digit: 0.125 -> 0.12, 0.375 -> 0.38,
        // 1.125 -> 1.12; percent 0.25 -> 0.2.
        SizeCase{"halves_to_even", kGiB * 9 / 8, kGiB / 8, 1.12, 0.12, kGiB, 1.0, 88.9},
        SizeCase{"three_eighths", kGiB * 3 / 8, 0, 0.38, 0.0, kGiB * 3 / 8, 0.38, 100.0},
        SizeCase{"percent_quarter", 400, 399, 0.0, 0.0, 1, 0.0, 0.2},
        SizeCase{"percent_three_quarters", 400, 397, 0.0, 0.0, 3, 0.0, 0.8},
        // Capacity 0: no percentage, and the used figure is minus the free space.
        SizeCase{"no_capacity", 0, 5 * kGiB, 0.0, 5.0, -5 * static_cast<std::int64_t>(kGiB), -5.0,
                 0.0},
        // More free than capacity: negative used space, negative percentage.
        SizeCase{"free_above_capacity", 2 * kGiB, 3 * kGiB, 2.0, 3.0,
                 -static_cast<std::int64_t>(kGiB), -1.0, -50.0},
        // Large enough that 100 x used would overflow a 64-bit integer.
        SizeCase{"huge_no_overflow", 0x4000000000000000ULL, 0, 4294967296.0, 0.0,
                 0x4000000000000000LL, 4294967296.0, 100.0}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST_F(StorageTest, StorageTypeNames) {
  // Covers each named type, 0 to 4, then the first value past them, another small one and the
  // largest 16-bit value; an unnamed type still gives a record, with its number kept.
  const std::pair<std::uint16_t, const char*> table[] = {
      {0, "Undefined"},     {1, "Fixed ROM"}, {2, "Removable ROM"}, {3, "Fixed RAM"},
      {4, "Removable RAM"}, {5, "Unknown"},   {7, "Unknown"},       {0xFFFF, "Unknown"}};
  for (const auto& [type, name] : table) {
    // Each pass replaces the answer set by the one before, so a single camera serves the whole
    // table.
    camera->override_storage_info(kSlot1, storage_fixed(type));
    auto info = cam.get_storage_info(kSlot1);
    ASSERT_TRUE(info.has_value()) << type;
    EXPECT_EQ(info->storage_type, type);
    EXPECT_EQ(info->storage_type_name, name) << type;
  }
}

// ---- all storages ----

TEST_F(StorageTest, AllStorageInfoLeavesOutWhatCannotBeRead) {
  sim::StorageSpec second;
  second.volume_label = "B";
  camera->insert_card(2, second);
  // Both cards are readable at first, so the drop to one below is due to the refusal alone.
  EXPECT_EQ(cam.get_all_storage_info().size(), 2u);

  // Refuses only the query whose parameter is slot 1's ID; the loop over the storages has to go on
  // past that failure to reach slot 2.
  camera->refuse(sim::ptp::PTP_OC_GetStorageInfo, sim::ptp::PTP_RC_StoreNotAvailable, kSlot1);
  auto all = cam.get_all_storage_info();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].storage_id, kSlot2);
  EXPECT_EQ(all[0].volume_label, "B");
  EXPECT_THAT(log.lines_from_info(), IsEmpty());
}

TEST_F(StorageTest, AllStorageInfoInTheCamerasIdOrder) {
  camera->insert_card(2);
  // The list is out of numeric order and has an unreadable ID in the middle, so sorting the result
  // or stopping at the first refusal would both show.
  camera->override_storage_ids(cat({le32(3), le32(kSlot2), le32(0x00030001), le32(kSlot1)}));
  auto all = cam.get_all_storage_info();
  ASSERT_EQ(all.size(), 2u);  // 0x00030001 is no card: refused, left out
  EXPECT_EQ(all[0].storage_id, kSlot2);
  EXPECT_EQ(all[1].storage_id, kSlot1);
}

// A refused or silent storage query gives an empty result, but a USB error must reach the caller
// with its own code, so that a broken connection is not taken for a camera without cards.
TEST_F(StorageTest, UsbErrorsPassThroughUnchanged) {
  camera->fail_transfers(usb::kErrorPipe, sim::Pipe::kBulkIn, 1);
  try {
    cam.get_storage_info(kSlot1);
    FAIL() << "no error";
  } catch (const usb::UsbTimeout&) {
    // A time-out stands for a camera that did not answer, so a pipe error turned into one would
    // lose its cause.
    FAIL() << "a pipe error became a time-out";
  } catch (const usb::UsbError& e) {
    EXPECT_EQ(e.code(), usb::kErrorPipe);
  }
  camera->insert_card(2);
  camera->disconnect();
  // With the device gone the call throws; it does not return an empty or partial list.
  EXPECT_THROW(cam.get_all_storage_info(), usb::UsbError);
}

TEST(StorageUnbound, QueriesNeedABinding) {
  // The driver has a backend but connect() was never called, so both queries fail with the
  // driver's own error type and not a USB error.
  TavroPTP cam(std::make_shared<sim::SimBackend>());
  EXPECT_THROW(cam.get_storage_ids(), TavroPTPError);
  EXPECT_THROW(cam.get_storage_info(kSlot1), TavroPTPError);
}

}  // namespace
}  // namespace tavro::test
