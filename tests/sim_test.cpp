// Tests of the simulated camera's own decoding and behaviour: what it makes of
// the bytes a host writes, how it frames what the host reads, the camera rules
// the driver depends on, and the Linux USB rules of the in-process backend.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "camera.hpp"
#include "camera_description.hpp"
#include "object_pattern.hpp"
#include "sim_backend.hpp"
#include "sim_host.hpp"

namespace tavro::sim {
namespace {

using namespace ptp;
using namespace direct;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---- Sessions and framing ----

TEST(SimCameraModel, SessionRulesAndTransactionIds) {
  // One camera serves the whole table, so the rows depend on their order: each starts in the
  // session state the row before it left. The unknown code 0x9999 sits between the open and the
  // close, so its refusal is about the code and not about a missing session.
  Camera cam;
  Host host{cam};
  struct Case {
    std::uint16_t op;
    std::vector<std::uint32_t> params;
    std::uint16_t expected;
  };
  const Case cases[] = {
      {PTP_OC_GetStorageIDs, {}, PTP_RC_SessionNotOpen},
      {PANASONIC_OC_Capture, {PANASONIC_CAPTURE_SINGLE}, PTP_RC_SessionNotOpen},
      {PTP_OC_CloseSession, {}, PTP_RC_SessionNotOpen},
      {PTP_OC_OpenSession, {0}, PTP_RC_InvalidParameter},
      {PTP_OC_OpenSession, {1}, PTP_RC_OK},
      {PTP_OC_OpenSession, {1}, PTP_RC_SessionAlreadyOpen},
      {0x9999, {}, PTP_RC_OperationNotSupported},
      {PTP_OC_CloseSession, {}, PTP_RC_OK},
      {PTP_OC_CloseSession, {}, PTP_RC_SessionNotOpen},
  };
  for (const auto& c : cases) {
    // The ID the host gave this command is kept, because the response must carry the same one, in
    // a refusal as well as in a success.
    const std::uint32_t id = host.send(c.op, c.params);
    auto r = host.read();
    ASSERT_TRUE(r) << std::hex << c.op;
    EXPECT_EQ(r->type, PTP_USB_CONTAINER_RESPONSE);
    EXPECT_EQ(r->code, c.expected) << std::hex << "op " << c.op;
    EXPECT_EQ(r->tid, id);
    EXPECT_FALSE(host.read()) << "a refusal carries no data phase";
  }
  EXPECT_FALSE(cam.session_open());
  // Three OpenSession commands were sent, with IDs 0, 1 and 1 again, and only the middle one was
  // accepted, so refused attempts must not be counted.
  EXPECT_EQ(cam.sessions_opened(), 1);
}

// The dataset is walked from front to back with a running offset, so a field that is missing,
// added or of the wrong width shifts what follows and fails a later check. No session is opened
// before the query.
TEST(SimCameraModel, DeviceInfoNeedsNoSessionAndHoldsTheFieldsInOrder) {
  Camera cam;
  DeviceInfoFields fields;
  fields.model = "DC-GH6";
  fields.serial_number = "XY123";
  fields.operations = {0x1001, 0x1002};
  cam.set_device_info(fields);
  Host host{cam};
  const Bytes p = host.query(PTP_OC_GetDeviceInfo);
  ASSERT_GE(p.size(), 8u);
  EXPECT_EQ(u16_at(p, 0), 100);
  EXPECT_EQ(u32_at(p, 2), 0x1Cu);
  // ptp_string_at moves the offset past the string it reads, which is why consecutive calls below
  // name consecutive strings. The fixed fields before the first string take 2 + 4 + 2 = 8 bytes.
  std::size_t at = 8;
  EXPECT_EQ(ptp_string_at(p, at), "panasonic.com: 1.0");
  at += 2;  // functional mode
  EXPECT_EQ(u32_at(p, at), 2u);
  EXPECT_EQ(u16_at(p, at + 4), 0x1001);
  // Steps over the operations array: a 32-bit count, then two 16-bit codes, 8 bytes in all.
  at += 4 + 2 * 2;
  // Four more arrays of 16-bit codes lie before the manufacturer string. Each is skipped by its
  // own count, so the test doesn't depend on their contents; an empty one takes just the 4 bytes
  // of its count.
  for (int array = 0; array < 4; ++array) at += 4 + 2 * u32_at(p, at);
  EXPECT_EQ(ptp_string_at(p, at), "Panasonic");
  EXPECT_EQ(ptp_string_at(p, at), "DC-GH6");
  EXPECT_EQ(ptp_string_at(p, at), "1.0");
  EXPECT_EQ(ptp_string_at(p, at), "XY123");
  // The walk must end exactly at the last byte, which rules out anything trailing after the serial
  // number.
  EXPECT_EQ(at, p.size());
}

TEST(SimCameraModel, LongContainerIsSplitOverReadsThatNeverSpanTwoContainers) {
  Camera cam;
  Bytes frame(100'000);
  // Neighbouring bytes differ, so a piece that is joined a few bytes too early or too late can't
  // compare equal.
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
  cam.set_live_view_frame(frame);
  Host host{cam};
  host.open();
  // Reads go straight to the camera from here on, not through the host helper, because the size of
  // each single read is what is being tested.
  const std::uint32_t id = host.send(PANASONIC_OC_GetLiveViewFrame);

  auto first = cam.bulk_in(65536);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 65536u);
  // The length field gives the whole container, header included: 100,012 bytes, although this read
  // returned only 65,536 of them.
  EXPECT_EQ(u32_at(*first, 0), 12u + frame.size());
  EXPECT_EQ(u16_at(*first, 4), PTP_USB_CONTAINER_DATA);
  EXPECT_EQ(u32_at(*first, 8), id);
  auto second = cam.bulk_in(65536);
  ASSERT_TRUE(second);
  // 100,012 - 65,536 = 34,476 bytes. The read asked for 65,536 and there was a response waiting
  // too, but a read stops at the end of a container.
  EXPECT_EQ(second->size(), 12u + frame.size() - 65536u)
      << "the rest of the data, not the response";
  // Only the first piece starts with the 12-byte header; the second continues the payload
  // directly, so nothing is cut from it.
  Bytes joined(first->begin() + 12, first->end());
  append(joined, *second);
  EXPECT_EQ(joined, frame);

  auto response = cam.bulk_in(65536);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->size(), 12u);
  EXPECT_EQ(u16_at(*response, 6), PTP_RC_OK);
  EXPECT_FALSE(cam.bulk_in(65536));
}

TEST(SimCameraModel, ObjectDownloadStreamsTheDocumentedPattern) {
  Camera cam;
  // The subfolder has to exist first, since its handle is the parent the new file is added under.
  const std::uint32_t folder = cam.dcim_subfolder(0x00010001);
  // 197,842 bytes, deliberately not a multiple of the read size. With the header that is 197,854,
  // which takes three full reads and a last one of 1,246 bytes.
  const std::uint32_t size = 3 * 65536 + 1234;
  const std::uint32_t handle = cam.add_file(0x00010001, folder, "P1000001.RW2", PTP_OFC_RAW, size);
  Host host{cam};
  host.open();
  host.send(PTP_OC_GetObject, {handle});
  Bytes received;
  std::size_t reads = 0;
  // The loop stops on the byte count, not on a short read, so the response is left in the pipe for
  // the check at the end.
  while (received.size() < 12u + size) {
    auto chunk = cam.bulk_in(65536);
    ASSERT_TRUE(chunk);
    append(received, *chunk);
    ++reads;
  }
  EXPECT_EQ(reads, 4u);
  EXPECT_EQ(u32_at(received, 0), 12u + size);
  const Bytes payload(received.begin() + 12, received.end());
  // The pattern depends on the handle and the offset, so the expected bytes can be computed
  // without the camera having to hold the file.
  EXPECT_EQ(payload, object_pattern(handle, 0, size));
  EXPECT_EQ(cam.object_bytes(handle), payload);
  // The response comes in a read of its own after the data. Had the download loop read once more,
  // it would have been swallowed there.
  EXPECT_EQ(host.read()->code, PTP_RC_OK);
}

TEST(SimCameraModel, PatternIsTheSameByteByByteAndInBulkAndDiffersPerHandle) {
  // Offsets chosen around the table's period and a 64 KiB chunk boundary.
  for (std::uint64_t offset : {0ull, 65520ull, 65521ull, 65536ull, 1'000'000'007ull}) {
    // The block is longer than three 64 KiB chunks (196,608 bytes), so even the run from offset 0
    // crosses several chunk boundaries.
    const Bytes bulk = object_pattern(42, offset, 200'000);
    // Checking one byte in 997 gives about 200 samples per offset, and since 997 is odd they fall
    // on changing positions within a chunk.
    for (std::size_t i = 0; i < bulk.size(); i += 997) {
      ASSERT_EQ(bulk[i], object_pattern_byte(42, offset + i)) << offset << "+" << i;
    }
  }
  EXPECT_NE(object_pattern(1, 0, 64), object_pattern(2, 0, 64));
  // Two places in one object that lie exactly 64 KiB apart must differ too. Otherwise a download
  // that repeated a chunk or wrote chunks in the wrong order could pass a comparison.
  EXPECT_NE(object_pattern(1, 0, 64), object_pattern(1, 65536, 64));
}

TEST(SimCameraModel, EmptyObjectAndExplicitBytes) {
  Camera cam;
  const std::uint32_t folder = cam.dcim_subfolder(0x00010001);
  // A size of 0 is a valid object: its download succeeds with an empty payload, unlike the unknown
  // handle below, which is refused.
  const std::uint32_t empty = cam.add_file(0x00010001, folder, "EMPTY.JPG", PTP_OFC_EXIF_JPEG, 0);
  const std::uint32_t small =
      cam.add_file_bytes(0x00010001, folder, "S.JPG", PTP_OFC_EXIF_JPEG, {1, 2, 3});
  Host host{cam};
  host.open();
  EXPECT_THAT(host.query(PTP_OC_GetObject, {empty}), IsEmpty());
  // add_file_bytes fixes the content, so this object returns exactly the given bytes and not the
  // generated pattern.
  EXPECT_THAT(host.query(PTP_OC_GetObject, {small}), ElementsAre(1, 2, 3));
  EXPECT_EQ(host.transact(PTP_OC_GetObject, {0xDEAD}), PTP_RC_InvalidObjectHandle);
}

// ---- Host-to-camera decoding ----

TEST(SimCameraModel, SetPropertyDataPhaseIsDecodedAndReadBack) {
  Camera cam;
  Host host{cam};
  host.open();
  // The last argument is the width of the value in bytes: 2 for the aperture, 4 for ISO and
  // shutter. The aperture is in tenths of an f-number, so 56 is f/5.6.
  EXPECT_EQ(host.set_property(PANASONIC_PROP_APERTURE, 56, 2), PTP_RC_OK);
  EXPECT_EQ(cam.aperture(), 56);
  EXPECT_EQ(host.set_property(PANASONIC_PROP_ISO, PANASONIC_ISO_AUTO, 4), PTP_RC_OK);
  EXPECT_EQ(host.get_property(PANASONIC_PROP_ISO), PANASONIC_ISO_AUTO);
  EXPECT_EQ(host.set_property(PANASONIC_PROP_SHUTTER, 0x800007D0, 4), PTP_RC_OK);
  EXPECT_EQ(host.get_property(PANASONIC_PROP_SHUTTER), 0x800007D0u);

  // The example write of f/8.0 byte for byte; the aperture reads back as u16.
  const std::uint32_t id = host.send(PANASONIC_OC_SetPropertyValue, {PANASONIC_PROP_APERTURE});
  // The payload is three little-endian parts: property code 0x02000041, value size 2, and value
  // 0x0050 = 80. The aperture was left at 56 above, so reading 80 afterwards proves that this
  // write took effect.
  cam.bulk_out(container(PTP_USB_CONTAINER_DATA, PANASONIC_OC_SetPropertyValue, id,
                         {0x41, 0x00, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00, 0x50, 0x00}));
  EXPECT_EQ(host.read()->code, PTP_RC_OK);
  const Bytes p = host.query(PANASONIC_OC_GetPropertyValue, {PANASONIC_PROP_APERTURE});
  EXPECT_THAT(p, ElementsAre(0x41, 0x00, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00, 0x50, 0x00));
  // Three writes through the helper and the one built by hand. The reads in between don't count.
  EXPECT_EQ(cam.property_writes(), 4);

  const auto commands = cam.record().commands();
  ASSERT_FALSE(commands.empty());
  // The last command is the property read just made. Data containers are not among the commands,
  // or the parameters here would not be those of a command.
  EXPECT_THAT(commands.back().params, ElementsAre(PANASONIC_PROP_APERTURE));
}

TEST(SimCameraModel, DataPhaseSplitOverSeveralWritesIsReassembled) {
  Camera cam;
  Host host{cam};
  host.open();
  const std::uint32_t id = host.send(PANASONIC_OC_SetPropertyValue, {PANASONIC_PROP_ISO});
  // A property write's payload is the property code, the size of the value and the value itself:
  // 12 bytes here, so 24 with the container header.
  Bytes payload = le32(PANASONIC_PROP_ISO);
  append(payload, le32(4));
  append(payload, le32(1600));
  const Bytes data = container(PTP_USB_CONTAINER_DATA, PANASONIC_OC_SetPropertyValue, id, payload);
  // The first 14 bytes are the header and half of the property code, so the cut falls inside a
  // field and the camera can't decode either write on its own.
  cam.bulk_out(std::span(data).first(14));
  EXPECT_FALSE(cam.bulk_in_ready()) << "no answer before the data phase is whole";
  cam.bulk_out(std::span(data).subspan(14));
  EXPECT_EQ(host.read()->code, PTP_RC_OK);
  EXPECT_EQ(cam.iso(), 1600u);
  const Record rec = cam.record();
  // The record holds containers, not USB writes: the two writes appear as a single data container
  // with the joined payload and the full 24 bytes.
  EXPECT_EQ(rec.count(PTP_USB_CONTAINER_DATA), 1u);
  EXPECT_EQ(rec.host.back().payload, payload);
  EXPECT_EQ(rec.host.back().size, data.size());
}

TEST(SimCameraModel, MalformedDataPhasesAreRefusedWithoutEffect) {
  struct Case {
    const char* what;
    // The command below names the aperture in every case; this is the property the data phase
    // claims, so that the two can disagree.
    std::uint32_t prop_in_data;
    std::uint32_t size;
    // How many bytes of the value are really sent, independent of the size field above. In the
    // cut-short case the field says 2 and one byte follows.
    std::size_t value_bytes;
    int tid_offset;
    std::uint16_t data_code;
    std::uint16_t expected;
  };
  const Case cases[] = {
      {"size 4 for a u16 property", PANASONIC_PROP_APERTURE, 4, 4, 0, PANASONIC_OC_SetPropertyValue,
       PTP_RC_InvalidDevicePropFormat},
      {"value cut short", PANASONIC_PROP_APERTURE, 2, 1, 0, PANASONIC_OC_SetPropertyValue,
       PTP_RC_InvalidDevicePropFormat},
      {"other property in the data", PANASONIC_PROP_ISO, 2, 2, 0, PANASONIC_OC_SetPropertyValue,
       PTP_RC_InvalidParameter},
      {"wrong transaction ID", PANASONIC_PROP_APERTURE, 2, 2, 1, PANASONIC_OC_SetPropertyValue,
       PTP_RC_InvalidTransactionID},
      {"wrong data code", PANASONIC_PROP_APERTURE, 2, 2, 0, PANASONIC_OC_GetPropertyValue,
       PTP_RC_GeneralError},
  };
  for (const auto& c : cases) {
    // A new camera for each case, so that the aperture starts at 80 and a refused data phase can't
    // influence the next case.
    Camera cam;
    Host host{cam};
    host.open();
    const std::uint32_t id = host.send(PANASONIC_OC_SetPropertyValue, {PANASONIC_PROP_APERTURE});
    Bytes payload = le32(c.prop_in_data);
    append(payload, le32(c.size));
    // 56 in little-endian is 38 00 00 00, so taking the first 1, 2 or 4 bytes gives the value cut
    // short, as a u16 or as a u32.
    const Bytes value = le32(56);
    payload.insert(payload.end(), value.begin(), value.begin() + static_cast<long>(c.value_bytes));
    cam.bulk_out(container(PTP_USB_CONTAINER_DATA, c.data_code, id + c.tid_offset, payload));
    auto r = host.read();
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->code, c.expected) << c.what;
    // The response carries the ID of the command even where the data phase came with id + 1, so
    // the host can still match it.
    EXPECT_EQ(r->tid, id) << c.what;
    // 80 is the starting value and 56 was in the data, so any partly applied write would show
    // here.
    EXPECT_EQ(cam.aperture(), 80) << c.what;
  }
}

TEST(SimCameraModel, HostileTransfersAreRecordedAndIgnored) {
  Camera cam;
  Host host{cam};
  cam.bulk_out(Bytes{1, 2, 3});  // shorter than a header
  // The last argument replaces the length field. A length of 4 is less than the 12-byte header
  // itself, so the container is malformed even though its bytes are all there, and the session
  // stays closed.
  cam.bulk_out(container(PTP_USB_CONTAINER_COMMAND, PTP_OC_OpenSession, 1, le32(1), 4));
  EXPECT_FALSE(cam.bulk_in_ready());
  // A command whose length field claims more than was written: the parameters
  // present are used; seven of them are recorded, five reach the operation.
  Bytes seven;
  // Parameter 1 comes first and is what OpenSession takes as the session ID, so the command can
  // succeed in spite of the surplus.
  for (std::uint32_t p = 1; p <= 7; ++p) append(seven, le32(p));
  cam.bulk_out(container(PTP_USB_CONTAINER_COMMAND, PTP_OC_OpenSession, 9, seven, 4096));
  auto r = host.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, PTP_RC_OK);
  EXPECT_EQ(r->tid, 9u);
  // A data phase announcing 16 MiB is swallowed, not stored, then refused.
  host.tid = 9;
  const std::uint32_t id = host.send(PANASONIC_OC_SetPropertyValue, {PANASONIC_PROP_ISO});
  // Only 112 bytes are written of the 16,777,216 announced, so the camera has to keep waiting for
  // the rest instead of answering.
  cam.bulk_out(
      container(PTP_USB_CONTAINER_DATA, PANASONIC_OC_SetPropertyValue, id, Bytes(100), 16u << 20));
  EXPECT_FALSE(cam.bulk_in_ready());
  const Bytes chunk(1 << 20);
  // The 112 bytes already sent count towards the announced length, so the sixteenth chunk runs 112
  // bytes past it. The CloseSession below shows that the surplus isn't taken for the start of the
  // next command.
  for (int i = 0; i < 16; ++i) cam.bulk_out(chunk);
  r = host.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, PTP_RC_GeneralError);
  EXPECT_EQ(host.transact(PTP_OC_CloseSession), PTP_RC_OK) << "the stream is back in step";

  const Record rec = cam.record();
  ASSERT_GE(rec.host.size(), 3u);
  EXPECT_TRUE(rec.host[0].malformed);
  EXPECT_TRUE(rec.host[1].malformed);
  EXPECT_THAT(rec.host[2].params, ElementsAre(1, 2, 3, 4, 5, 6, 7));
  // Entries 0 and 1 are the malformed containers, 2 the OpenSession, 3 the property command and 4
  // its data phase. The size recorded is the announced one, while the payload stays empty because
  // it was not kept.
  EXPECT_EQ(rec.host[4].size, 16u << 20);
  EXPECT_THAT(rec.host[4].payload, IsEmpty());
}

// ---- Exposure ----

TEST(SimCameraModel, ExposureModeDecidesWhichWritesAreTakenAndWhichValuesMove) {
  // The response code and the effect are separate columns, because an accepted write need not
  // change anything: in shutter priority an aperture write gets OK and the value stays where it
  // was.
  struct Case {
    ExposureMode mode;
    std::uint32_t prop;
    std::uint32_t value;
    std::uint32_t size;
    std::uint16_t expected;
    // False means the property must still read as it did before the write, whatever the response
    // said.
    bool moves;
  };
  // DeviceBusy is what the camera answers by default when the mode forbids a write. PropertyKnobs
  // below switches it to another code.
  constexpr auto kRefused = PTP_RC_DeviceBusy;
  const Case cases[] = {
      {ExposureMode::kManual, PANASONIC_PROP_SHUTTER, 500000, 4, PTP_RC_OK, true},
      {ExposureMode::kManual, PANASONIC_PROP_APERTURE, 56, 2, PTP_RC_OK, true},
      {ExposureMode::kManual, PANASONIC_PROP_ISO, 800, 4, PTP_RC_OK, true},
      {ExposureMode::kManual, PANASONIC_PROP_SHUTTER, PANASONIC_SHUTTER_BULB, 4, PTP_RC_OK, true},
      {ExposureMode::kAperturePriority, PANASONIC_PROP_SHUTTER, 500000, 4, kRefused, false},
      {ExposureMode::kAperturePriority, PANASONIC_PROP_APERTURE, 56, 2, PTP_RC_OK, true},
      {ExposureMode::kShutterPriority, PANASONIC_PROP_SHUTTER, 500000, 4, PTP_RC_OK, true},
      {ExposureMode::kShutterPriority, PANASONIC_PROP_SHUTTER, PANASONIC_SHUTTER_BULB, 4, kRefused,
       false},
      {ExposureMode::kShutterPriority, PANASONIC_PROP_APERTURE, 56, 2, PTP_RC_OK, false},
      {ExposureMode::kProgram, PANASONIC_PROP_SHUTTER, 500000, 4, kRefused, false},
      {ExposureMode::kProgram, PANASONIC_PROP_APERTURE, 56, 2, kRefused, false},
      {ExposureMode::kProgram, PANASONIC_PROP_ISO, 800, 4, PTP_RC_OK, true},
      {ExposureMode::kManual, PANASONIC_PROP_DRIVE_MODE, 1, 2, PTP_RC_AccessDenied, false},
  };
  for (const auto& c : cases) {
    // Each row gets its own camera, so a value moved by one row is not the starting value of the
    // next.
    Camera cam;
    cam.set_exposure_mode(c.mode);
    Host host{cam};
    host.open();
    // The starting value is read from the camera and not written into the table, so rows that must
    // not move a value hold whatever the defaults are.
    const std::uint32_t before = host.get_property(c.prop);
    EXPECT_EQ(host.set_property(c.prop, c.value, c.size), c.expected)
        << static_cast<int>(c.mode) << " " << std::hex << c.prop;
    EXPECT_EQ(host.get_property(c.prop), c.moves ? c.value : before)
        << static_cast<int>(c.mode) << " " << std::hex << c.prop;
  }
}

TEST(SimCameraModel, ApertureSettlesOnTheNthReadAfterAWrite) {
  Camera cam;
  // With 3, the first two reads after a write still give the old value and the third gives the new
  // one. A driver that checks an aperture write with a single read would see 80 here, not 110.
  cam.set_aperture_settle_reads(3);
  Host host{cam};
  host.open();
  ASSERT_EQ(host.set_property(PANASONIC_PROP_APERTURE, 110, 2), PTP_RC_OK);
  EXPECT_EQ(host.get_property(PANASONIC_PROP_APERTURE), 80u);
  EXPECT_EQ(host.get_property(PANASONIC_PROP_APERTURE), 80u);
  EXPECT_EQ(host.get_property(PANASONIC_PROP_APERTURE), 110u);
  EXPECT_EQ(host.get_property(PANASONIC_PROP_APERTURE), 110u);
}

TEST(SimCameraModel, PropertyKnobs) {
  Camera cam;
  Host host{cam};
  host.open();
  // Automatic ISO makes the property read as the auto value and also makes the camera refuse the
  // host's ISO writes, which the next write relies on to show the changed refusal code.
  cam.set_auto_iso(true);
  EXPECT_EQ(host.get_property(PANASONIC_PROP_ISO), PANASONIC_ISO_AUTO);
  cam.set_mode_refusal_code(PANASONIC_RC_Refused);
  EXPECT_EQ(host.set_property(PANASONIC_PROP_ISO, 200, 4), PANASONIC_RC_Refused);

  cam.set_aperture_readable(false);
  EXPECT_EQ(host.transact(PANASONIC_OC_GetPropertyValue, {PANASONIC_PROP_APERTURE}),
            PTP_RC_DevicePropNotSupported);

  // The override replaces only what a read returns. Writes to the shutter are still decoded and
  // checked as usual, as the steps below show.
  cam.override_property_payload(PANASONIC_PROP_SHUTTER, Bytes{});
  EXPECT_THAT(host.query(PANASONIC_OC_GetPropertyValue, {PANASONIC_PROP_SHUTTER}), IsEmpty());

  // From here on only the listed values are accepted: 320000 lies between the two and is still
  // refused, so the camera doesn't round to a neighbour.
  cam.restrict_values(PANASONIC_PROP_SHUTTER, {250000, 500000});
  EXPECT_EQ(host.set_property(PANASONIC_PROP_SHUTTER, 320000, 4), PTP_RC_InvalidDevicePropValue);
  EXPECT_EQ(host.set_property(PANASONIC_PROP_SHUTTER, 500000, 4), PTP_RC_OK);

  // The refusal is limited to this operation with the shutter as its first parameter, and to one
  // occurrence.
  cam.refuse(PANASONIC_OC_SetPropertyValue, PTP_RC_DeviceBusy, PANASONIC_PROP_SHUTTER, 1);
  EXPECT_EQ(host.set_property(PANASONIC_PROP_SHUTTER, 250000, 4), PTP_RC_DeviceBusy);
  // Asked of the camera object directly, because a read through the host would return the empty
  // override set above.
  EXPECT_EQ(cam.shutter(), 500000u);
  EXPECT_EQ(host.set_property(PANASONIC_PROP_SHUTTER, 250000, 4), PTP_RC_OK) << "refused once only";
  EXPECT_EQ(cam.shutter(), 250000u);
}

// ---- Releases, events and the session-visibility rule ----

TEST(SimCameraModel, ShotIsListedOnlyInASessionOpenedAfterIt) {
  Camera cam;
  cam.set_lists_new_objects_at_once(false);  // the next-session form
  cam.set_capture_format(CaptureFormat::kRawJpeg);
  Host host{cam};
  host.open();
  // With the root as parent only top-level objects are listed, so the first is the top folder, and
  // listing under it gives the subfolder where shots are stored.
  const std::uint32_t folder = host.handles(0x00010001, 0, PTP_PARENT_ROOT).at(0);
  const std::uint32_t sub = host.handles(0x00010001, 0, folder).at(0);
  EXPECT_THAT(host.handles(PTP_STORAGE_ALL, 0, sub), IsEmpty());

  EXPECT_EQ(host.transact(PANASONIC_OC_Capture, {PANASONIC_CAPTURE_SINGLE}), PTP_RC_OK);
  std::vector<std::uint32_t> stored;
  // Taking events until none is left collects one handle per stored file, two here for raw and
  // JPEG.
  while (auto event = cam.take_event(64)) {
    // The 12-byte header and one 32-bit parameter, the handle, which therefore lies at offset 12.
    ASSERT_EQ(event->size(), 16u);
    EXPECT_EQ(u16_at(*event, 4), PTP_USB_CONTAINER_EVENT);
    EXPECT_EQ(u16_at(*event, 6), PANASONIC_EC_ObjectStored);
    stored.push_back(u32_at(*event, 12));
  }
  ASSERT_EQ(stored.size(), 2u);
  // The events have already named the files, yet the listing of the open session still leaves them
  // out.
  EXPECT_THAT(host.handles(PTP_STORAGE_ALL, 0, sub), IsEmpty());
  // Parent 0 lists objects at any depth, so this also shows that the new files don't turn up
  // somewhere else in the tree.
  EXPECT_THAT(host.handles(PTP_STORAGE_ALL, 0, 0), ElementsAre(folder, sub));
  // The handle the event named can be asked about all the same.
  const Bytes info = host.query(PTP_OC_GetObjectInfo, {stored[0]});
  // The file name follows the fixed part of the dataset, which is 52 bytes long.
  std::size_t at = 52;
  EXPECT_EQ(ptp_string_at(info, at), "P1000001.RW2");

  // Closing and opening again is what makes the files visible; the time passed or the events taken
  // don't.
  ASSERT_EQ(host.transact(PTP_OC_CloseSession), PTP_RC_OK);
  host.open();
  EXPECT_EQ(host.handles(PTP_STORAGE_ALL, 0, sub), stored);
  // The raw file is stored before the JPEG, so the second handle is the one the JPEG filter must
  // return.
  EXPECT_EQ(host.handles(PTP_STORAGE_ALL, PTP_OFC_EXIF_JPEG, sub), std::vector{stored[1]});
}

TEST(SimCameraModel, ObjectStoredEventWaitsForItsDelay) {
  Camera cam;
  cam.set_event_delay(std::chrono::milliseconds(30));
  // The hook counts how often the camera reports something to read. Opening the session brings it
  // to 1 through its response.
  int notified = 0;
  cam.set_ready_hook([&] { ++notified; });
  Host host{cam};
  host.open();
  EXPECT_EQ(notified, 1);
  // Taken before the capture, so the lower bound on the due time holds however long the
  // transaction itself takes.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(host.transact(PANASONIC_OC_Capture, {PANASONIC_CAPTURE_SINGLE}), PTP_RC_OK);
  EXPECT_EQ(notified, 2) << "once for the response and the delayed event together";
  ASSERT_TRUE(cam.next_event_due());
  // Copied now, since there is no due time left to ask for once the event has been taken.
  const auto due = *cam.next_event_due();
  EXPECT_GE(due, before + std::chrono::milliseconds(30));
  // Whatever a take hands out, its due time had come.
  if (auto early = cam.take_event(64)) {
    EXPECT_GE(std::chrono::steady_clock::now(), due) << "delivered before its due time";
    EXPECT_EQ(u16_at(*early, 6), PANASONIC_EC_ObjectStored);
    EXPECT_FALSE(cam.next_event_due());
    return;
  }
  // The 30 seconds are only an upper limit that keeps a failure from hanging the test. The wait
  // ends as soon as the event is due.
  auto event = cam.wait_event(64, std::chrono::steady_clock::now() + std::chrono::seconds(30), {});
  ASSERT_TRUE(event);
  EXPECT_EQ(u16_at(*event, 6), PANASONIC_EC_ObjectStored);
  EXPECT_GE(std::chrono::steady_clock::now(), due) << "handed out before it was due";
  EXPECT_FALSE(cam.next_event_due());
}

TEST(SimCameraModel, BulbAndBurstStoreOnStop) {
  Camera cam;
  Host host{cam};
  host.open();
  // Folders are counted too, so the checks compare with the count at the start and not with a
  // fixed number.
  const auto count = [&] { return cam.objects().size(); };
  const std::size_t start = count();
  EXPECT_EQ(host.transact(PANASONIC_OC_Capture, {PANASONIC_CAPTURE_BULB_STOP}), PTP_RC_OK);
  EXPECT_EQ(count(), start) << "a stop without a start stores nothing";
  EXPECT_EQ(host.transact(PANASONIC_OC_Capture, {PANASONIC_CAPTURE_BULB_START}), PTP_RC_OK);
  EXPECT_TRUE(cam.bulb_open());
  // While the bulb exposure is open a single release is refused as busy, and the stop that follows
  // still stores its one image.
  EXPECT_EQ(host.transact(PANASONIC_OC_Capture, {PANASONIC_CAPTURE_SINGLE}), PTP_RC_DeviceBusy);
  EXPECT_EQ(host.transact(PANASONIC_OC_Capture, {PANASONIC_CAPTURE_BULB_STOP}), PTP_RC_OK);
  EXPECT_EQ(count(), start + 1);
  // In this drive mode the same start and stop codes run a burst, and the stop stores as many
  // frames as set below.
  cam.set_drive_mode(1);
  cam.set_burst_frames(4);
  host.transact(PANASONIC_OC_Capture, {PANASONIC_CAPTURE_BULB_START});
  host.transact(PANASONIC_OC_Capture, {PANASONIC_CAPTURE_BULB_STOP});
  // One image from the bulb exposure and four from the burst. No event has been taken so far, so
  // five are waiting as well.
  EXPECT_EQ(count(), start + 5);
  EXPECT_EQ(cam.pending_events(), 5u);
  EXPECT_EQ(host.transact(PANASONIC_OC_Capture, {0x03000099}), PTP_RC_InvalidParameter);
}

// ---- The camera's own shutter button ----

// The object-stored events queued now: (transaction ID, handle) each.
std::vector<std::pair<std::uint32_t, std::uint32_t>> stored_events(Camera& cam) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  // Taking an event removes it, so a second call returns only what was stored after the first.
  while (auto event = cam.take_event(64)) {
    EXPECT_EQ(u16_at(*event, 6), PANASONIC_EC_ObjectStored);
    // An event too short to hold a parameter gives handle 0 instead of a read past its end.
    out.emplace_back(u32_at(*event, 8), event->size() >= 16 ? u32_at(*event, 12) : 0);
  }
  return out;
}

TEST(SimCameraButton, APressStoresAShotHiddenFromTheOpenSession) {
  Camera cam;
  cam.set_lists_new_objects_at_once(false);  // the next-session form
  cam.set_capture_format(CaptureFormat::kRawJpeg);
  Host host{cam};
  host.open();
  const std::uint32_t sub = cam.dcim_subfolder(0x00010001);
  ASSERT_TRUE(cam.press_button());
  const auto events = stored_events(cam);
  ASSERT_EQ(events.size(), 2u);
  // No host transaction asked for it.
  EXPECT_EQ(events[0].first, 0xFFFFFFFFu);
  EXPECT_EQ(events[1].first, 0xFFFFFFFFu);
  EXPECT_EQ(cam.object(events[0].second)->name, "P1000001.RW2");
  EXPECT_EQ(cam.object(events[1].second)->name, "P1000001.JPG");
  // The flag is what hides the file from the listing below, although the object itself can already
  // be looked up.
  EXPECT_TRUE(cam.object(events[0].second)->hidden_until_next_session);
  EXPECT_THAT(host.handles(PTP_STORAGE_ALL, 0, sub), IsEmpty());
  EXPECT_EQ(cam.button_presses(), 1);
  // The counters of host releases and shots stay at zero; a press has its own counter, so a test
  // can tell who took a picture.
  EXPECT_EQ(cam.releases(), 0);
  EXPECT_EQ(cam.shots(), 0);
  ASSERT_EQ(host.transact(PTP_OC_CloseSession), PTP_RC_OK);
  host.open();
  EXPECT_THAT(host.handles(PTP_STORAGE_ALL, 0, sub),
              ElementsAre(events[0].second, events[1].second));

  // The next shot of the host takes the next file number.
  cam.set_capture_format(CaptureFormat::kRaw);
  EXPECT_EQ(host.transact(PANASONIC_OC_Capture, {PANASONIC_CAPTURE_SINGLE}), PTP_RC_OK);
  const auto host_shot = stored_events(cam);
  ASSERT_EQ(host_shot.size(), 1u);
  EXPECT_EQ(cam.object(host_shot[0].second)->name, "P1000002.RW2");
}

TEST(SimCameraButton, APressThatStoresNothing) {
  // arrange gets the host as well as the camera, because a bulb exposure is started by a
  // transaction while the card cases are set up on the camera directly.
  struct Case {
    const char* name;
    std::function<void(Camera&, Host&)> arrange;
  };
  const std::vector<Case> cases = {
      {"a bulb holds the shutter open",
       [](Camera&, Host& h) {
         ASSERT_EQ(h.transact(PANASONIC_OC_Capture, {PANASONIC_CAPTURE_BULB_START}), PTP_RC_OK);
       }},
      {"no card", [](Camera& c, Host&) { c.remove_card(1); }},
      {"a full card",
       [](Camera& c, Host&) {
         // A copy of the storage description is changed and put back, so the other fields keep
         // their values and only the free object count drops to zero.
         auto card = *c.storage(0x00010001);
         card.free_objects = 0;
         c.set_storage(0x00010001, card);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Camera cam;
    Host host{cam};
    host.open();
    c.arrange(cam, host);
    // Counted after arrange, so whatever the setup itself did to the card is not mistaken for an
    // effect of the press.
    const std::size_t objects = cam.objects().size();
    EXPECT_FALSE(cam.press_button());
    EXPECT_EQ(cam.objects().size(), objects);
    EXPECT_EQ(cam.pending_events(), 0u);
    // A press that stores nothing isn't counted at all.
    EXPECT_EQ(cam.button_presses(), 0);
  }
}

TEST(SimCameraButton, OutsideASessionTheShotIsListedAtOnce) {
  Camera cam;
  // No host exists in this test, so no session is open and there is nothing to hide the shot from.
  ASSERT_TRUE(cam.press_button());
  const auto objects = cam.objects();
  ASSERT_FALSE(objects.empty());
  EXPECT_EQ(objects.back().name, "P1000001.RW2");
  EXPECT_FALSE(objects.back().hidden_until_next_session);
}

// On the camera's own clock: presses come every period while a session is
// open, from the session's opening, and stop when it closes.
TEST(SimCameraButton, PressedEveryPeriodWhileASessionIsOpen) {
  Camera cam;
  const auto base = std::chrono::steady_clock::now();
  // The clock below reads this variable by reference, so time passes only when the test adds to it
  // and the counts don't depend on the speed of the machine.
  std::chrono::milliseconds elapsed{0};
  cam.set_clock([&] { return base + elapsed; });
  apply_camera_settings(cam, "button_every_ms=100");
  // Moving the clock alone triggers nothing: the camera catches up on overdue presses when it is
  // reached, here by taking an event. The event is thrown away, as only the count matters.
  const auto after = [&](int ms) {
    elapsed += std::chrono::milliseconds(ms);
    cam.take_event(64);  // the host reaches the camera
    return cam.button_presses();
  };
  EXPECT_EQ(after(1000), 0) << "no session";
  EXPECT_FALSE(cam.next_event_due());
  Host host{cam};
  host.open();
  EXPECT_TRUE(cam.next_event_due()) << "the next press is due";
  EXPECT_EQ(after(99), 0);
  EXPECT_EQ(after(1), 1);
  // The session opened at 1000 ms, so presses fall due at 1100, 1200, 1300 and so on. The clock
  // went to 1099 (none), 1100 (one) and now 1350, which adds those of 1200 and 1300.
  EXPECT_EQ(after(250), 3);
  // A host's transfer brings them too.
  elapsed += std::chrono::milliseconds(50);
  host.handles(PTP_STORAGE_ALL, 0, PTP_PARENT_ROOT);
  EXPECT_EQ(cam.button_presses(), 4);
  ASSERT_EQ(host.transact(PTP_OC_CloseSession), PTP_RC_OK);
  // The closed session gets no presses for the whole second, and they are not made up for later:
  // the new session counts its first 100 ms from its own opening.
  EXPECT_EQ(after(1000), 4);
  host.open();
  EXPECT_EQ(after(100), 5);
  // A period of 0 turns the presses off even though the session is still open.
  apply_camera_settings(cam, "button_every_ms=0");
  EXPECT_EQ(after(1000), 5);
  // The camera is declared before the elapsed time and so outlives it. Dropping the lambda here
  // leaves no clock that refers to a variable already gone.
  cam.set_clock({});
}

// A reader waiting for events is woken by the press on its own.
TEST(SimCameraButton, AWaitingReaderGetsTheButtonsEvents) {
  Camera cam;
  Host host{cam};
  host.open();
  cam.press_button_every(std::chrono::milliseconds(20));
  // The real clock runs here and nothing else reaches the camera, so the wait itself has to notice
  // that a press falls due. The minute is only an upper limit.
  auto event = cam.wait_event(64, std::chrono::steady_clock::now() + std::chrono::seconds(60), {});
  ASSERT_TRUE(event);
  EXPECT_EQ(u16_at(*event, 6), PANASONIC_EC_ObjectStored);
  EXPECT_EQ(u32_at(*event, 8), 0xFFFFFFFFu);
  // At least one and not exactly one, since on a slow machine a further period may have passed by
  // now.
  EXPECT_GE(cam.button_presses(), 1);
}

TEST(SimCameraModel, FreshCardGetsItsFoldersFromTheFirstShot) {
  Camera cam;
  cam.set_lists_new_objects_at_once(false);  // the next-session form
  cam.set_capture_format(CaptureFormat::kJpeg);
  Host host{cam};
  host.open();
  // Formatting removes the folders as well, so the next shot finds no place to go and has to
  // create one.
  ASSERT_EQ(host.transact(PTP_OC_FormatStore, {0x00010001}), PTP_RC_OK);
  EXPECT_THAT(host.handles(PTP_STORAGE_ALL, 0, PTP_PARENT_ROOT), IsEmpty());
  ASSERT_EQ(host.transact(PANASONIC_OC_Capture, {PANASONIC_CAPTURE_SINGLE}), PTP_RC_OK);
  // The folders the shot created are hidden like the file in them, so the root still looks empty
  // until the next session.
  EXPECT_THAT(host.handles(PTP_STORAGE_ALL, 0, PTP_PARENT_ROOT), IsEmpty());
  host.transact(PTP_OC_CloseSession);
  host.open();
  // Walks down from the root one level at a time. Exactly one entry on each level shows that the
  // shot made one top folder, one subfolder and one file.
  const auto top = host.handles(PTP_STORAGE_ALL, 0, PTP_PARENT_ROOT);
  ASSERT_EQ(top.size(), 1u);
  const auto subs = host.handles(PTP_STORAGE_ALL, 0, top[0]);
  ASSERT_EQ(subs.size(), 1u);
  const auto files = host.handles(PTP_STORAGE_ALL, 0, subs[0]);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(cam.object(files[0])->name, "P1000001.JPG");
}

// ---- Storage and objects ----

TEST(SimCameraModel, StorageIdsAndInfoDataset) {
  Camera cam;
  StorageSpec card_spec;
  card_spec.max_capacity_bytes = 32'000'000'000;
  card_spec.free_space_bytes = 8'000'000'000;
  card_spec.free_objects = 77;
  card_spec.description = "SD2";
  card_spec.volume_label = "LUMIX";
  // The card in slot 2 becomes storage 0x00020001: the slot is in the upper half of the ID.
  cam.insert_card(2, card_spec);
  Host host{cam};
  host.open();
  // A 32-bit count of 2, then the IDs 0x00010001 and 0x00020001, all little-endian.
  EXPECT_EQ(host.query(PTP_OC_GetStorageIDs), (Bytes{2, 0, 0, 0, 1, 0, 1, 0, 1, 0, 2, 0}));
  const Bytes p = host.query(PTP_OC_GetStorageInfo, {0x00020001});
  EXPECT_EQ(u16_at(p, 0), PTP_ST_RemovableRAM);
  EXPECT_EQ(u16_at(p, 2), PTP_FST_GenericHierarchical);
  EXPECT_EQ(u16_at(p, 4), PTP_AC_ReadWrite);
  // Three 16-bit fields take the first 6 bytes, then come two 64-bit sizes and the 32-bit image
  // count, so the strings start at 6 + 8 + 8 + 4 = 26.
  EXPECT_EQ(u64_at(p, 6), 32'000'000'000u);
  EXPECT_EQ(u64_at(p, 14), 8'000'000'000u);
  EXPECT_EQ(u32_at(p, 22), 77u);
  std::size_t at = 26;
  EXPECT_EQ(ptp_string_at(p, at), "SD2");
  EXPECT_EQ(ptp_string_at(p, at), "LUMIX");
  EXPECT_EQ(at, p.size());
  EXPECT_EQ(host.transact(PTP_OC_GetStorageInfo, {0x00030001}), PTP_RC_InvalidStorageID);
}

TEST(SimCameraModel, ObjectInfoFixedPartAndFilename) {
  Camera cam;
  const std::uint32_t sub = cam.dcim_subfolder(0x00010001);
  const std::uint32_t file =
      cam.add_file(0x00010001, sub, "P1000042.RW2", PTP_OFC_RAW, 5'000'000'000ull);
  Host host{cam};
  host.open();
  const Bytes p = host.query(PTP_OC_GetObjectInfo, {file});
  EXPECT_EQ(u32_at(p, 0), 0x00010001u);
  EXPECT_EQ(u16_at(p, 4), PTP_OFC_RAW);
  // The size field has 32 bits. 5,000,000,000 is more than 4,294,967,295, so it reads as all ones
  // and not as the low half of the true size.
  EXPECT_EQ(u32_at(p, 8), 0xFFFFFFFFu) << "sizes past 4 GiB saturate";
  EXPECT_EQ(u32_at(p, 38), sub) << "ParentObject";
  EXPECT_EQ(u16_at(p, 42), 0) << "AssociationType of a file";
  std::size_t at = 52;
  EXPECT_EQ(ptp_string_at(p, at), "P1000042.RW2");
  const Bytes folder = host.query(PTP_OC_GetObjectInfo, {sub});
  EXPECT_EQ(u16_at(folder, 4), PTP_OFC_Folder);
  EXPECT_EQ(u16_at(folder, 42), PTP_AT_GenericFolder);
  EXPECT_EQ(u32_at(folder, 38), cam.object(sub)->parent);
}

TEST(SimCameraModel, HandleListingFilters) {
  Camera cam;
  cam.insert_card(2);
  const std::uint32_t s1 = 0x00010001, s2 = 0x00020001;
  const std::uint32_t sub1 = cam.dcim_subfolder(s1);
  const std::uint32_t dcim1 = cam.object(sub1)->parent;
  const std::uint32_t raw = cam.add_file(s1, sub1, "A.RW2", PTP_OFC_RAW, 10);
  const std::uint32_t jpg = cam.add_file(s1, sub1, "A.JPG", PTP_OFC_EXIF_JPEG, 10);
  // A lower-case folder and, below, a file bearing the folder's name: a host that looks for the
  // picture folder by name alone meets both at the top level of the second card.
  const std::uint32_t lower = cam.add_folder(s2, 0, "dcim");
  const std::uint32_t top_file = cam.add_file(s2, 0, "DCIM", PTP_OFC_Undefined, 1);
  Host host{cam};
  host.open();
  // Both cards are covered, but only their top level: the subfolder and the two files under it are
  // missing from the result.
  EXPECT_EQ(host.handles(PTP_STORAGE_ALL, 0, PTP_PARENT_ROOT),
            (std::vector{dcim1, lower, top_file}));
  EXPECT_EQ(host.handles(s2, 0, PTP_PARENT_ROOT), (std::vector{lower, top_file}));
  // A format of all ones filters nothing, just like 0 in the calls above.
  EXPECT_EQ(host.handles(s1, 0xFFFFFFFF, sub1), (std::vector{raw, jpg}));
  // Parent 0 searches the whole card, so the raw file is found although it lies two folders down.
  EXPECT_EQ(host.handles(s1, PTP_OFC_RAW, 0), std::vector{raw});
  EXPECT_EQ(host.handles(s1, PTP_OFC_Folder, 0), (std::vector{dcim1, sub1}));
  // The parent given is a file, which can't contain anything, so the answer is an error and not an
  // empty list.
  EXPECT_EQ(host.transact(PTP_OC_GetObjectHandles, {s1, 0, raw}), PTP_RC_InvalidParentObject);
  EXPECT_EQ(host.transact(PTP_OC_GetObjectHandles, {0x00050001, 0, 0}), PTP_RC_InvalidStorageID);
}

TEST(SimCameraModel, DeleteAndFormatChangeTheCard) {
  Camera cam;
  const std::uint32_t sub = cam.dcim_subfolder(0x00010001);
  const std::uint32_t a = cam.store_image(0x00010001, PTP_OFC_RAW, 1000);
  const std::uint32_t b = cam.store_image(0x00010001, PTP_OFC_RAW, 1000);
  // Noted after both images are stored, so the later comparison sees only what the deletions give
  // back.
  const std::uint64_t free_before = cam.storage(0x00010001)->free_space_bytes;
  // The last argument ties the refusal to this one handle, so deleting the other image still
  // works.
  cam.refuse(PTP_OC_DeleteObject, 0x200D, b);
  Host host{cam};
  host.open();
  EXPECT_EQ(host.transact(PTP_OC_DeleteObject, {a, 0}), PTP_RC_OK);
  EXPECT_EQ(host.transact(PTP_OC_DeleteObject, {b, 0}), 0x200D);
  EXPECT_EQ(host.transact(PTP_OC_DeleteObject, {a, 0}), PTP_RC_InvalidObjectHandle);
  EXPECT_EQ(host.handles(PTP_STORAGE_ALL, 0, sub), std::vector{b});
  // One of the two images is gone, so 1000 bytes are free again. The refused deletion returned
  // nothing.
  EXPECT_EQ(cam.storage(0x00010001)->free_space_bytes, free_before + 1000);

  // No parameter is given to match on, and the silence lasts for one command, so the second
  // attempt below is answered.
  cam.silence(PTP_OC_FormatStore, std::nullopt, 1);
  host.send(PTP_OC_FormatStore, {0x00010001, 0});
  EXPECT_FALSE(host.read()) << "silenced: neither data nor response";
  // The two folders and the image whose deletion was refused: a silenced command has no effect on
  // the card either.
  EXPECT_EQ(cam.objects().size(), 3u);
  EXPECT_EQ(host.transact(PTP_OC_FormatStore, {0x00010001, 0}), PTP_RC_OK);
  EXPECT_THAT(cam.objects(), IsEmpty());
  EXPECT_EQ(cam.storage(0x00010001)->free_space_bytes, cam.storage(0x00010001)->max_capacity_bytes);
}

TEST(SimCameraModel, OverridesAndScriptsReplaceTheAnswer) {
  Camera cam;
  Host host{cam};
  host.open();
  // The count says 3 but only one ID follows. The camera sends the bytes as given, so a driver can
  // be tested against a dataset that contradicts itself.
  cam.override_storage_ids(Bytes{3, 0, 0, 0, 1, 0, 1, 0});
  EXPECT_EQ(host.query(PTP_OC_GetStorageIDs), (Bytes{3, 0, 0, 0, 1, 0, 1, 0}));
  // One byte less than the 52-byte fixed part of the dataset.
  cam.override_object_info(77, Bytes(51, 0));
  EXPECT_EQ(host.query(PTP_OC_GetObjectInfo, {77}).size(), 51u);

  // A response where data was expected, then a cut container, each its own read.
  cam.script_reply({container(PTP_USB_CONTAINER_RESPONSE, PTP_RC_OK, 99, {}), Bytes{0x10, 0, 0}},
                   PTP_OC_GetDeviceInfo);
  // Another operation passes the script by without using it up, and still gets the 8 bytes of the
  // override set above.
  EXPECT_EQ(host.query(PTP_OC_GetStorageIDs).size(), 8u) << "the script waits for its operation";
  host.send(PTP_OC_GetDeviceInfo);
  auto first = cam.bulk_in(1024);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 12u);
  // The scripted transaction ID 99 is sent as it stands, and not replaced by that of the command.
  EXPECT_EQ(u32_at(*first, 8), 99u);
  EXPECT_EQ(cam.bulk_in(1024), (Bytes{0x10, 0, 0}));
  EXPECT_FALSE(cam.bulk_in(1024));
  EXPECT_EQ(host.query(PTP_OC_GetDeviceInfo).size() > 8, true) << "the script was used up";
}

// ---- Transfer failures ----

TEST(SimCameraModel, TransferFailureKnobsAndDisconnection) {
  Camera cam;
  Host host{cam};
  cam.fail_transfers(usb::kErrorPipe, Pipe::kBulkOut, 1);
  // Caught by hand because the error code has to be checked as well as the type.
  try {
    host.send(PTP_OC_OpenSession, {1});
    ADD_FAILURE() << "write did not fail";
  } catch (const usb::UsbError& e) {
    EXPECT_EQ(e.code(), usb::kErrorPipe);
  }
  EXPECT_FALSE(cam.session_open()) << "a failed write reaches nothing";
  host.open();
  cam.fail_transfers(usb::kErrorTimeout, Pipe::kBulkIn, 2);
  // Only the read pipe is failing, so the command arrives and its response is queued. The two
  // failed reads must not use it up.
  host.send(PTP_OC_CloseSession);
  EXPECT_THROW(cam.bulk_in(512), usb::UsbTimeout);
  EXPECT_THROW(cam.bulk_in(512), usb::UsbTimeout);
  EXPECT_EQ(cam.bulk_in(512)->size(), 12u) << "the answer waited behind the failures";

  cam.disconnect();
  // One transfer on each pipe: a bulk write, a bulk read and an interrupt read. The expected error
  // is asked for by pipe, since the interrupt pipe may report an unplug differently from the bulk
  // pipes.
  for (auto attempt : {0, 1, 2}) {
    try {
      if (attempt == 0) cam.bulk_out(command(PTP_OC_OpenSession, 5, {1}));
      if (attempt == 1) cam.bulk_in(512);
      if (attempt == 2) cam.take_event(64);
      ADD_FAILURE() << "transfer " << attempt << " worked after disconnect";
    } catch (const usb::UsbError& e) {
      EXPECT_EQ(e.code(), cam.unplug_error(attempt == 2 ? Pipe::kInterrupt : Pipe::kBulkIn));
      EXPECT_NE(e.code(), 0);
    }
  }
}

// ---- The in-process backend ----

struct SimBackendTest : ::testing::Test {
  // A pipe that starts empty: every read is one the test made.
  SimBackendTest() { cam->set_stale_answer(false); }

  std::shared_ptr<SimBackend> backend = std::make_shared<SimBackend>();
  // Shared with the backend once attached, so a test can change or inspect the camera while it
  // talks to it through a USB handle.
  std::shared_ptr<Camera> cam = std::make_shared<Camera>();

  // Each call opens a new handle, so calling it twice gives two competing users of one device.
  std::shared_ptr<usb::DeviceHandle> open_first() {
    auto devs = backend->devices(0x04DA);
    // A fatal assertion can't be used in a function that returns a value. If the list is empty,
    // at() throws and ends the test anyway.
    EXPECT_FALSE(devs.empty());
    return devs.at(0)->open();
  }
  // Returns 0 when nothing was thrown, so comparing with an error code also fails if the call
  // unexpectedly succeeded.
  static int code_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const usb::UsbError& e) {
      return e.code();
    }
    return 0;
  }
};

TEST_F(SimBackendTest, ClaimHeldByAnotherOpenHandleIsBusyUntilThatHandleCloses) {
  backend->attach(cam);
  auto first = open_first();
  auto second = open_first();
  first->claim_interface(0);
  EXPECT_EQ(code_of([&] { second->claim_interface(0); }), usb::kErrorBusy);
  const Bytes open_cmd = command(PTP_OC_OpenSession, 1, {1});
  // The endpoint is right, but the interface belongs to the first handle, so the transfer fails.
  EXPECT_EQ(code_of([&] { second->bulk_write(0x01, open_cmd, 1000); }), usb::kErrorIo);
  EXPECT_EQ(code_of([&] { second->release_interface(0); }), usb::kErrorNotFound);
  EXPECT_THAT(backend->port_state(cam).claimed_interfaces, ElementsAre(0));
  // This was the only reference, so dropping it closes the handle, and the claim goes with it
  // without an explicit release.
  first.reset();
  EXPECT_EQ(backend->port_state(cam).open_handles, 1);
  EXPECT_THAT(backend->port_state(cam).claimed_interfaces, IsEmpty());
  second->claim_interface(0);
  EXPECT_EQ(second->bulk_write(0x01, open_cmd, 1000), open_cmd.size());
}

TEST_F(SimBackendTest, KernelDriverAndConfigurationRules) {
  UsbIdentity id;
  // The device starts without an active configuration, so it has no interfaces yet: both the
  // descriptor and a claim are reported as not found until one is set.
  id.configured = false;
  id.kernel_driver_bound = true;
  // An extra interface takes number 0 and moves the camera's own to number 1, so code that assumes
  // interface 0 would get the wrong one.
  usb::InterfaceDescriptor other;
  other.number = 0;
  other.interface_class = 6;
  other.interface_subclass = 0;
  id.extra_interfaces.push_back(other);
  backend->attach(cam, id);
  auto handle = open_first();
  EXPECT_EQ(code_of([&] { handle->active_config(); }), usb::kErrorNotFound);
  EXPECT_EQ(code_of([&] { handle->claim_interface(1); }), usb::kErrorNotFound);
  handle->set_configuration(1);
  const usb::ConfigDescriptor config = handle->active_config();
  ASSERT_EQ(config.interfaces.size(), 2u);
  EXPECT_EQ(config.interfaces[0].interface_subclass, 0);
  EXPECT_EQ(config.interfaces[1].number, 1);
  ASSERT_EQ(config.interfaces[1].endpoints.size(), 3u);
  EXPECT_EQ(config.interfaces[1].endpoints[2].address, 0x82);
  // The two low bits of the attributes give the transfer type, and 3 means interrupt.
  EXPECT_EQ(config.interfaces[1].endpoints[2].attributes & 3, 3);

  EXPECT_TRUE(handle->kernel_driver_active(1));
  EXPECT_FALSE(handle->kernel_driver_active(0));
  // A bound kernel driver blocks the claim. It has to be detached first, and only once: a second
  // detach finds no driver.
  EXPECT_EQ(code_of([&] { handle->claim_interface(1); }), usb::kErrorBusy);
  handle->detach_kernel_driver(1);
  EXPECT_EQ(code_of([&] { handle->detach_kernel_driver(1); }), usb::kErrorNotFound);
  handle->claim_interface(1);
  // The configuration can't be changed while an interface is claimed, not even by the handle that
  // holds the claim.
  EXPECT_EQ(code_of([&] { handle->set_configuration(-1); }), usb::kErrorBusy);
}

TEST_F(SimBackendTest, EnumerationIdentityAndStrings) {
  UsbIdentity one;
  one.serial = "SIM0001";
  UsbIdentity two;
  two.bus = 2;
  two.address = 9;
  two.product_id = 0x2375;
  two.serial = "hidden";
  // The identity has a serial text, but index 0 in the descriptor means there is none, so a host
  // never learns it.
  two.serial_index = 0;
  UsbIdentity other_vendor;
  other_vendor.vendor_id = 0x1234;
  backend->attach(cam, one);
  auto cam2 = std::make_shared<Camera>();
  backend->attach(cam2, two);
  backend->attach(std::make_shared<Camera>(), other_vendor);

  auto devs = backend->devices(0x04DA);
  ASSERT_EQ(devs.size(), 2u);
  EXPECT_EQ(devs[0]->address(), 5);
  EXPECT_EQ(devs[0]->descriptor().serial_index, 3);
  EXPECT_EQ(devs[1]->bus_number(), 2);
  EXPECT_EQ(devs[1]->descriptor().product_id, 0x2375);
  EXPECT_EQ(devs[1]->descriptor().serial_index, 0);

  auto handle = devs[0]->open();
  // The text comes as UTF-16 in little-endian order, without the length and type bytes of the raw
  // descriptor.
  EXPECT_EQ(handle->string_descriptor(3),
            (Bytes{'S', 0, 'I', 0, 'M', 0, '0', 0, '0', 0, '0', 0, '1', 0}));
  // Index 0 is no text but the list of languages, here the single entry 0x0409.
  EXPECT_EQ(handle->string_descriptor(0), (Bytes{0x09, 0x04}));
  EXPECT_EQ(code_of([&] { handle->string_descriptor(7); }), usb::kErrorPipe);
  // The change is made after the handle was opened and still applies to it, so a failure can be
  // switched on in mid-use.
  backend->update_identity(cam, [](UsbIdentity& id) { id.serial_read_fails = true; });
  EXPECT_EQ(code_of([&] { handle->string_descriptor(3); }), usb::kErrorPipe);

  const Bytes dev = device_descriptor_bytes(one);
  ASSERT_EQ(dev.size(), 18u);
  EXPECT_EQ(u16_at(dev, 8), 0x04DA);
  EXPECT_EQ(dev[16], 3);
  const Bytes cfg = config_descriptor_bytes(one);
  EXPECT_EQ(u16_at(cfg, 2), cfg.size());
  // 9 bytes for the configuration, 9 for the interface and 7 for each of three endpoints: 39,
  // which the total length field must also say.
  EXPECT_EQ(cfg.size(), 9u + 9u + 3 * 7u);
}

TEST_F(SimBackendTest, BulkReadWithNothingQueuedTimesOutAtOnceAndRecordsTheTimeout) {
  backend->attach(cam);
  auto handle = open_first();
  handle->claim_interface(0);
  // No session is open, so the camera answers with a refusal, which is a single short response and
  // leaves the pipe empty after one read.
  const Bytes capture = command(PANASONIC_OC_Capture, 1, {PANASONIC_CAPTURE_SINGLE});
  handle->bulk_write(0x01, capture, 1000);
  Bytes buf(512);
  EXPECT_EQ(handle->bulk_read(0x81, buf, 3000), 12u);
  EXPECT_EQ(u16_at(buf, 6), PTP_RC_SessionNotOpen);
  EXPECT_THROW(handle->bulk_read(0x81, buf, 5000), usb::UsbTimeout);
  EXPECT_EQ(code_of([&] { handle->bulk_read(0x82, buf, 5000); }), usb::kErrorIo)
      << "wrong endpoint";

  const Record rec = cam->record();
  EXPECT_EQ(rec.bulk_writes, 1u);
  EXPECT_EQ(rec.count(PTP_USB_CONTAINER_COMMAND), 1u);
  EXPECT_EQ(rec.camera.size(), 1u);
  // The read on the wrong endpoint never got to the camera, so it is missing from the count and
  // from the time-outs below.
  EXPECT_EQ(rec.bulk_reads, 2u);
  // These are the limits the reads asked for, in order, whether they succeeded or timed out.
  EXPECT_THAT(rec.read_timeouts_ms, ElementsAre(3000u, 5000u));
  cam->clear_record();
  EXPECT_EQ(cam->record().bulk_reads, 0u);
}

TEST_F(SimBackendTest, InterruptReadDeliversEventsAndStopsAtOnceOnRequest) {
  backend->attach(cam);
  auto handle = open_first();
  handle->claim_interface(0);
  cam->queue_event(PANASONIC_EC_ObjectStored, {0x1234});
  Bytes buf(64);
  ASSERT_EQ(handle->interrupt_read(0x82, buf, 250), 16u);
  EXPECT_EQ(u32_at(buf, 12), 0x1234u);
  EXPECT_THROW(handle->interrupt_read(0x82, buf, 10), usb::UsbTimeout);

  StopSource stopped;
  stopped.request_stop();
  // The stop was requested before the read began, so the read must look at the token first and not
  // wait out its 250 ms.
  EXPECT_EQ(code_of([&] { handle->interrupt_read(0x82, buf, 250, stopped.get_token()); }),
            usb::kErrorInterrupted);

  // A read with no time-out at all, ended from another thread.
  StopSource stop;
  int code = 0;
  std::thread reader(
      [&] { code = code_of([&] { handle->interrupt_read(0x82, buf, 0, stop.get_token()); }); });
  // Gives the thread time to enter the read. Should it be late, the request is already there when
  // it starts, and the result is the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop.request_stop();
  // The join comes before the check because the thread writes the code.
  reader.join();
  EXPECT_EQ(code, usb::kErrorInterrupted);

  // An unplug ends a pending read with "no device".
  std::thread unplugged([&] { code = code_of([&] { handle->interrupt_read(0x82, buf, 0); }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  backend->detach(cam);
  unplugged.join();
  EXPECT_EQ(code, usb::kErrorNoDevice);
}

TEST_F(SimBackendTest, DetachAndResetRules) {
  UsbIdentity id;
  // After a reset the device stays away for the next two enumerations and comes back on the third.
  id.vanish_after_reset = 2;
  backend->attach(cam, id);
  auto handle = open_first();
  handle->claim_interface(0);
  const Bytes open_cmd = command(PTP_OC_OpenSession, 1, {1});
  handle->bulk_write(0x01, open_cmd, 1000);
  Bytes buf(512);
  handle->bulk_read(0x81, buf, 5000);
  ASSERT_TRUE(cam->session_open());

  EXPECT_EQ(code_of([&] { handle->reset_device(); }), usb::kErrorNotFound);
  EXPECT_FALSE(cam->session_open()) << "a reset ends the session";
  // The old handle is dead for good, so a host has to enumerate and open again instead of going on
  // with it.
  EXPECT_EQ(code_of([&] { handle->bulk_write(0x01, open_cmd, 1000); }), usb::kErrorNoDevice);
  // Each call counts as one of the two empty enumerations, so adding or removing a call here
  // changes when the device returns.
  EXPECT_THAT(backend->devices(0x04DA), IsEmpty());
  EXPECT_THAT(backend->devices(0x04DA), IsEmpty());
  auto back = backend->devices(0x04DA);
  ASSERT_EQ(back.size(), 1u);
  auto fresh = back[0]->open();
  fresh->claim_interface(0);
  // The same OpenSession with the same transaction ID is accepted again, since the reset ended the
  // earlier session.
  fresh->bulk_write(0x01, open_cmd, 1000);
  EXPECT_EQ(fresh->bulk_read(0x81, buf, 5000), 12u);
  EXPECT_EQ(u16_at(buf, 6), PTP_RC_OK);

  backend->detach(cam);
  EXPECT_THAT(backend->devices(0x04DA), IsEmpty());
  EXPECT_EQ(code_of([&] { fresh->bulk_read(0x81, buf, 5000); }), usb::kErrorNoDevice);
  // A device entry from an earlier enumeration doesn't keep the device alive: opening it after the
  // unplug fails.
  EXPECT_EQ(code_of([&] { back[0]->open(); }), usb::kErrorNoDevice);
  EXPECT_FALSE(backend->port_state(cam).attached);
}

TEST_F(SimBackendTest, RealTimeTimeoutsReallyWait) {
  backend->attach(cam);
  backend->set_real_time_timeouts(true);
  // The interface isn't claimed here, and the read goes through all the same, as no other handle
  // holds it.
  auto handle = open_first();
  Bytes buf(512);
  // The read waits, so an answer queued while it waits reaches it; without
  // real-time time-outs it would have given up at once.
  std::thread late_host([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Handed to the camera directly, so that the reading thread alone uses the handle.
    cam->bulk_out(command(PTP_OC_OpenSession, 1, {1}));
  });
  std::size_t n = 0;
  const int code = code_of([&] { n = handle->bulk_read(0x81, buf, 30'000); });
  late_host.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(n, 12u);
  EXPECT_EQ(u16_at(buf, 6), PTP_RC_OK);
  // With nothing queued the full time is waited, so the limit is kept at one millisecond.
  EXPECT_THROW(handle->bulk_read(0x81, buf, 1), usb::UsbTimeout);
}

}  // namespace
}  // namespace tavro::sim
