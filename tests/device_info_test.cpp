// Device information and battery: the DeviceInfo walk on whole, cut and
// hostile datasets, the PTP string and array steps, and the battery query.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "datasets.hpp"
#include "sim_fixture.hpp"

namespace tavro::test {
namespace {

// A DeviceInfo dataset written field by field, remembering where each
// string after the arrays begins so that a test can cut it there.
struct Dataset {
  Bytes b;
  // Everything is written low byte first, the byte order of PTP datasets; the last argument is the
  // width in bytes.
  void u16(std::uint16_t v) { append_le(b, v, 2); }
  void u32(std::uint32_t v) { append_le(b, v, 4); }
  // Writes a count byte that includes the terminator, then 16-bit units and a zero unit: "A"
  // becomes 02 41 00 00 00. An empty string is a single 0 byte with no terminator. The count is
  // one byte, so s may have at most 254 units.
  void str(const std::u16string& s) {
    if (s.empty()) {
      b.push_back(0);
      return;
    }
    b.push_back(static_cast<std::uint8_t>(s.size() + 1));
    for (char16_t u : s) u16(static_cast<std::uint16_t>(u));
    u16(0);
  }
  // Writes a 32-bit item count followed by 16-bit items, so {0xC108} becomes 01 00 00 00 08 C1 and
  // an empty array is four zero bytes.
  void array(const std::vector<std::uint16_t>& items) {
    u32(static_cast<std::uint32_t>(items.size()));
    for (auto v : items) u16(v);
  }
};

struct Fields {
  std::u16string model = u"DC-GH6";
  std::u16string serial = u"X123";
  std::uint32_t operations_count_override = 0;  // 0: the true count
};

// Returns the dataset and the offsets of the manufacturer, model, device
// version and serial number strings.
std::pair<Bytes, std::vector<std::size_t>> device_info(const Fields& f = {}) {
  Dataset d;
  // These three numbers take 2 + 4 + 2 = 8 bytes, which is why the tests treat a cut at 8 as
  // readable and one at 7 as absent.
  d.u16(100);
  d.u32(0x0000001C);
  d.u16(110);
  d.str(u"panasonic.com: 1.0");
  d.u16(0);
  // The override writes only a count, with no items behind it, so a walk that believes the count
  // is led far past the end of the data.
  if (f.operations_count_override) {
    d.u32(f.operations_count_override);
  } else {
    d.array({0x1001, 0x1002, 0x1003, 0x9402});
  }
  d.array({0xC108});
  d.array({0x5001, 0xD000});
  d.array({});
  d.array({0x3800, 0x3801});
  std::vector<std::size_t> at;
  // Each offset is taken before its string is written, so it points at the count byte, and cutting
  // there removes the whole string.
  at.push_back(d.b.size());
  d.str(u"Panasonic");
  at.push_back(d.b.size());
  d.str(f.model);
  at.push_back(d.b.size());
  d.str(u"2.1");
  at.push_back(d.b.size());
  d.str(f.serial);
  return {d.b, at};
}

// n must not exceed the size, since resize would then pad with zeros instead of cutting.
Bytes cut(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

// The three numbers repeat those that device_info() writes, so the cases need to state only the
// strings.
DeviceInfo info(std::string manufacturer, std::string model, std::string version,
                std::string serial) {
  return DeviceInfo{100,
                    0x1C,
                    110,
                    std::move(manufacturer),
                    std::move(model),
                    std::move(version),
                    std::move(serial)};
}

void expect_same(const std::optional<DeviceInfo>& got, const std::optional<DeviceInfo>& want) {
  // In a helper, ASSERT returns from the helper alone, so the caller goes on with its next case.
  // It also guards the dereferences of want below.
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!got) return;
  EXPECT_EQ(got->standard_version, want->standard_version);
  EXPECT_EQ(got->vendor_extension_id, want->vendor_extension_id);
  EXPECT_EQ(got->vendor_extension_version, want->vendor_extension_version);
  EXPECT_EQ(got->manufacturer, want->manufacturer);
  EXPECT_EQ(got->model, want->model);
  EXPECT_EQ(got->device_version, want->device_version);
  EXPECT_EQ(got->serial_number, want->serial_number);
}

class DeviceInfoTest : public SimCameraTest {};

TEST_F(DeviceInfoTest, ReadsTheSimulatedBodysIdentity) {
  auto got = cam.get_device_info();
  auto f = camera->device_info();
  expect_same(got, DeviceInfo{f.standard_version, f.vendor_extension_id, f.vendor_extension_version,
                              f.manufacturer, f.model, f.device_version, f.serial_number});
  auto host = camera->record().host;
  // One command goes out, and its 12 bytes are a bare PTP container header: length 4, type 2, code
  // 2 and transaction id 4, with no parameters.
  ASSERT_EQ(host.size(), 1u);
  EXPECT_EQ(host[0].size, 12u);
  EXPECT_EQ(host[0].code, PTP_OC_GetDeviceInfo);
  // Two reads, one for the data and one for the response, each with a timeout of 5000 ms.
  EXPECT_EQ(camera->record().read_timeouts_ms,
            (std::vector<std::optional<unsigned>>{5000u, 5000u}));
}

TEST_F(DeviceInfoTest, WalksWholeCutAndHostileDatasets) {
  const auto built = device_info();
  const Bytes& whole = built.first;
  const std::size_t manufacturer = built.second[0], model = built.second[1],
                    serial = built.second[3];
  struct Case {
    const char* name;
    Bytes dataset;
    std::optional<DeviceInfo> expected;
  };
  // Where a string cannot be read it comes out empty, and so do those behind it once the data has
  // run out. "DC-GH6" takes 1 + 7 * 2 = 15 bytes, so a cut at model + 5 loses it. A missing
  // terminator costs nothing as long as the characters are there. An unpaired surrogate empties
  // only its own string, and the walk goes on to the version and serial. That literal is split
  // before the 6 because the hex escape would otherwise take the digit in.
  const std::vector<Case> cases = {
      {"whole", whole, info("Panasonic", "DC-GH6", "2.1", "X123")},
      {"trailing bytes are not read",
       [&] {
         Bytes b = whole;
         b.insert(b.end(), {0xde, 0xad, 0xbe, 0xef});
         return b;
       }(),
       info("Panasonic", "DC-GH6", "2.1", "X123")},
      {"serial terminator missing", cut(whole, whole.size() - 2),
       info("Panasonic", "DC-GH6", "2.1", "X123")},
      {"exactly the three numbers", cut(whole, 8), info("", "", "", "")},
      {"seven bytes", cut(whole, 7), std::nullopt},
      // The last array's count is at manufacturer - 8; two of its bytes remain.
      {"cut inside the last array's count", cut(whole, manufacturer - 6), info("", "", "", "")},
      {"cut after the manufacturer", cut(whole, model), info("Panasonic", "", "", "")},
      {"model claims more than remains", cut(whole, model + 5), info("Panasonic", "", "", "")},
      {"cut inside the serial", cut(whole, serial + 3), info("Panasonic", "DC-GH6", "2.1", "")},
      {"unpaired surrogate in the model",
       device_info({u"GH\xD800"
                    u"6",
                    u"X123"})
           .first,
       info("Panasonic", "", "2.1", "X123")},
      {"zero unit inside the serial", device_info({u"DC-GH6", std::u16string(u"X\0Y", 3)}).first,
       info("Panasonic", "DC-GH6", "2.1", std::string("X\0Y", 3))},
      {"characters beyond ASCII", device_info({u"Lumix S5\u2161 \U0001F4F7", u"\u00e9"}).first,
       info("Panasonic", "Lumix S5\xe2\x85\xa1 \xf0\x9f\x93\xb7", "2.1", "\xc3\xa9")},
      {"an array that claims four billion items",
       device_info({u"DC-GH6", u"X123", 0xFFFFFFFF}).first, info("", "", "", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    camera->set_device_info_raw(c.dataset);
    expect_same(cam.get_device_info(), c.expected);
  }
  // Covers all the cases at once: not even a cut or hostile dataset may produce a log line.
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(DeviceInfoTest, RefusedOrEmptyIsAbsent) {
  camera->refuse(PTP_OC_GetDeviceInfo, 0x2002);
  EXPECT_FALSE(cam.get_device_info());
  camera->clear_refusals();
  // An empty data phase with an OK response must give no value at all, not a DeviceInfo with blank
  // fields.
  camera->script_reply(
      {data_container(PTP_OC_GetDeviceInfo, next_tid(), {}), response(PTP_RC_OK, next_tid())},
      PTP_OC_GetDeviceInfo);
  EXPECT_FALSE(cam.get_device_info());
  // A dataset followed by a refusal counts for nothing either.
  camera->script_reply({data_container(PTP_OC_GetDeviceInfo, next_tid(), device_info().first),
                        response(0x2019, next_tid())},
                       PTP_OC_GetDeviceInfo);
  EXPECT_FALSE(cam.get_device_info());
}

TEST_F(DeviceInfoTest, PtpStringSteps) {
  struct Case {
    const char* name;
    Bytes data;
    std::size_t offset;
    std::string text;
    std::size_t next;
  };
  // The expected next offset is the start plus 1 plus 2 bytes per counted unit, terminator
  // included: count 3 gives 1 + 6 = 7. It may lie past the end, as with count 2 in three bytes,
  // which gives 5. If the characters themselves are cut off, the terminator is left out: count 5
  // gives 1 + 4 * 2 = 9. An offset at or past the end comes back unchanged.
  const std::vector<Case> cases = {
      {"two characters", {0x03, 0x41, 0x00, 0x42, 0x00, 0x00, 0x00}, 0, "AB", 7},
      {"at an offset", {0xEE, 0xEE, 0x03, 0x41, 0x00, 0x42, 0x00, 0x00, 0x00}, 2, "AB", 9},
      {"count 1: terminator only", {0x01, 0x00, 0x00}, 0, "", 3},
      {"count 0", {0x00, 0x41}, 0, "", 1},
      {"offset at the end", {0x03, 0x41}, 2, "", 2},
      {"offset past the end", {0x03, 0x41}, 9, "", 9},
      {"characters past the end", {0x05, 0x41, 0x00}, 0, "", 9},
      {"terminator past the end is not needed", {0x02, 0x41, 0x00}, 0, "A", 5},
      {"unpaired high surrogate", {0x02, 0x00, 0xD8, 0x00, 0x00}, 0, "", 5},
      {"unpaired low surrogate", {0x03, 0x41, 0x00, 0x00, 0xDC, 0x00, 0x00}, 0, "", 7},
      {"zero unit kept", {0x03, 0x00, 0x00, 0x41, 0x00, 0x00, 0x00}, 0, std::string("\0A", 2), 7},
      {"surrogate pair", {0x03, 0x3D, 0xD8, 0x00, 0xDE, 0x00, 0x00}, 0, "\xf0\x9f\x98\x80", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [text, next] = ptp::parse_ptp_string(c.data, c.offset);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(next, c.next);
  }
}

TEST_F(DeviceInfoTest, PtpStringOfTheLongestCount) {
  Bytes data = {0xFF};
  // 254 characters and the terminator make 255, the most a one-byte count can state, so the next
  // offset is 1 + 255 * 2 = 511.
  for (int i = 0; i < 254; ++i) data.insert(data.end(), {0x7A, 0x00});
  data.insert(data.end(), {0x00, 0x00});
  auto [text, next] = ptp::parse_ptp_string(data, 0);
  EXPECT_EQ(text, std::string(254, 'z'));
  EXPECT_EQ(next, 511u);
}

TEST_F(DeviceInfoTest, PtpArraySteps) {
  struct Case {
    const char* name;
    Bytes data;
    std::size_t offset;
    std::size_t item_size;
    std::size_t next;
  };
  // The expected result is offset + 4 + count * item_size, whether or not the items are present:
  // 16 items of 2 bytes give 4 + 32 = 36. With fewer than four bytes left for the count, the
  // offset comes back unchanged. The four billion case gives 8589934594, which does not fit in 32
  // bits, so the multiplication must be done in a wider type.
  const std::vector<Case> cases = {
      {"three 16-bit items", {0x03, 0, 0, 0, 1, 0, 2, 0, 3, 0}, 0, 2, 10},
      {"empty array", {0, 0, 0, 0}, 0, 2, 4},
      {"at an offset", {9, 9, 0x02, 0, 0, 0}, 2, 2, 10},
      {"items need not be there", {0x10, 0, 0, 0}, 0, 2, 36},
      {"32-bit items", {0x02, 0, 0, 0}, 0, 4, 12},
      {"count cut short", {0x03, 0, 0}, 0, 2, 0},
      {"count cut short at an offset", {1, 2, 3, 0x03, 0, 0}, 3, 2, 3},
      {"offset past the end", {0x03, 0, 0, 0}, 6, 2, 6},
      {"four billion items", {0xFF, 0xFF, 0xFF, 0xFF}, 0, 2, 4 + 0xFFFFFFFFull * 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ptp::skip_ptp_array(c.data, c.offset, c.item_size), c.next);
  }
}

// ---- Battery ----

TEST_F(DeviceInfoTest, BatteryIsTheFirstByteUnchanged) {
  // 255 is included to show that the byte is passed on as it is, neither limited to 100 nor taken
  // as a missing value.
  for (std::uint8_t level : {100, 0, 255, 37}) {
    camera->set_battery(level);
    // Cleared in every round so that the size check below counts only this round's command.
    camera->clear_record();
    EXPECT_EQ(cam.get_battery_level(), level);
    auto host = camera->record().host;
    ASSERT_EQ(host.size(), 1u);
    EXPECT_EQ(host[0].code, 0x1015);
    EXPECT_EQ(host[0].params, std::vector<std::uint32_t>{0x5001});
  }
  camera->script_reply(
      {data_container(0x1015, next_tid(), {0x2A, 0xFF}), response(PTP_RC_OK, next_tid())}, 0x1015);
  // 0x2A is 42; the second byte of the value plays no part.
  EXPECT_EQ(cam.get_battery_level(), 42);
}

TEST_F(DeviceInfoTest, BatteryAbsentCases) {
  struct Case {
    const char* name;
    // Takes the fixture as a parameter so that next_tid() is called when the case runs, not when
    // the table is built; an id taken earlier could belong to an earlier query.
    std::function<void(DeviceInfoTest&)> arm;
    // The timeouts of the reads the query is expected to make, in order, which shows whether it
    // went on to a second read.
    std::vector<std::optional<unsigned>> timeouts;
  };
  const std::vector<Case> cases = {
      {"empty value",
       [](DeviceInfoTest& t) {
         t.camera->script_reply(
             {data_container(0x1015, t.next_tid(), {}), response(PTP_RC_OK, t.next_tid())}, 0x1015);
       },
       {5000u, 5000u}},
      // The refusal comes in place of the data phase: it is the whole answer,
      // and no response read waits for another.
      {"refused without data",
       [](DeviceInfoTest& t) { t.camera->refuse(0x1015, 0x2002); },
       {5000u}},
      {"value then a refusal",
       [](DeviceInfoTest& t) {
         t.camera->script_reply(
             {data_container(0x1015, t.next_tid(), {0x64}), response(0x2019, t.next_tid())},
             0x1015);
       },
       {5000u, 5000u}},
      {"silence", [](DeviceInfoTest& t) { t.camera->silence(0x1015); }, {5000u, 5000u}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the refusal that an earlier case armed, so that it cannot answer for the next one.
    camera->clear_refusals();
    c.arm(*this);
    // Comes after arming and before the query, so the record holds this query's reads alone.
    camera->clear_record();
    EXPECT_EQ(cam.get_battery_level(), std::nullopt);
    EXPECT_EQ(camera->record().read_timeouts_ms, c.timeouts);
  }
}

TEST_F(DeviceInfoTest, UsbErrorsPassFromBothQueries) {
  // A transfer that fails because the device is gone must reach the caller as an exception, unlike
  // a refusal or silence, which both become an absent value.
  camera->fail_transfers(usb::kErrorNoDevice, sim::Pipe::kBulkIn);
  EXPECT_THROW(cam.get_battery_level(), usb::UsbError);
  camera->fail_transfers(usb::kErrorNoDevice, sim::Pipe::kBulkIn);
  EXPECT_THROW(cam.get_device_info(), usb::UsbError);
}

}  // namespace
}  // namespace tavro::test
