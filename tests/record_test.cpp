// The recording backend: what a session leaves in the pcapng file, the
// errors it records and passes on unchanged, the cap on data, and that every
// transfer is on disk once it completed.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "recording_fixture.hpp"
#include "run_program.hpp"
#include "tavro/tavro_ptp.hpp"

namespace tavro::test {
namespace {

// PTP operation codes, as they stand in the code field of a command container. The tests send
// OpenSession with transaction 0 and number the operations after it from 1.
constexpr std::uint16_t kOpenSession = 0x1002;
constexpr std::uint16_t kGetDeviceInfo = 0x1001;
constexpr std::uint16_t kGetObject = 0x1009;

class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A pipe that starts empty: every read is one the test made.
    camera->set_stale_answer(false);
    sim->attach(camera);
  }

  std::shared_ptr<usb::Backend> recording(usb::RecordOptions options = {}) {
    return usb::recording_backend(sim, file.str(), std::move(options));
  }
  // front() needs a device in the list, which SetUp provides by attaching the camera before the
  // test body runs.
  static std::shared_ptr<usb::DeviceHandle> open(usb::Backend& b) {
    return b.devices(kPanasonicVendor).front()->open();
  }
  usb::Recording read() const { return usb::read_recording_file(file.str()); }

  std::shared_ptr<sim::SimBackend> sim = std::make_shared<sim::SimBackend>();
  std::shared_ptr<sim::Camera> camera = std::make_shared<sim::Camera>();
  TempPath file{"record.pcapng"};
};

// Runs a whole session through the driver, then checks the file against the camera's own record.
// The inner scope destroys the driver before the file is read, so whatever its destructor sends is
// in both counts.
TEST_F(RecordTest, DescriptorsComeFirstThenEveryTransferAsSubmissionAndCompletion) {
  auto backend = recording();
  {
    TavroPTP cam(backend);
    ASSERT_TRUE(cam.connect());
    ASSERT_TRUE(cam.open_session());
    ASSERT_TRUE(cam.capture());
    ASSERT_TRUE(cam.get_device_info());
  }
  const usb::Recording r = read();
  EXPECT_FALSE(r.truncated);
  const auto xfers = transfers_of(r);
  ASSERT_GE(xfers.size(), 2u);

  // The device descriptor, then the configuration with its still-image interface.
  const auto& device = xfers[0];
  // In a control setup packet, byte 1 is the request and byte 3 the high byte of wValue, which
  // holds the descriptor type. A device descriptor is 18 bytes long with the vendor id at offset
  // 8.
  EXPECT_EQ(device.s.transfer, usb::TransferType::kControl);
  EXPECT_EQ(device.s.setup[1], 6);  // GET_DESCRIPTOR
  EXPECT_EQ(device.s.setup[3], 1);  // DEVICE
  ASSERT_EQ(device.c.data.size(), 18u);
  EXPECT_EQ(get_u16(device.c.data, 8), kPanasonicVendor);
  const auto& config = xfers[1];
  EXPECT_EQ(config.s.setup[3], 2);  // CONFIGURATION
  const Bytes& cd = config.c.data;
  // The configuration descriptor takes 9 bytes and the interface descriptor after it another 9, so
  // index 9 + n below is byte n of the interface descriptor.
  ASSERT_GE(cd.size(), 9u + 9u);
  EXPECT_EQ(get_u16(cd, 2), cd.size());  // wTotalLength
  EXPECT_EQ(cd[9 + 1], 4);               // an interface descriptor
  EXPECT_EQ(cd[9 + 5], 6);               // of class 6, still image

  // Bulk OUT carries its data in the submission, bulk IN in the completion:
  // together they are the containers the camera saw and sent.
  std::vector<Header> commands;
  std::vector<Header> answers;
  std::size_t outs = 0;
  std::size_t ins = 0;
  for (const auto& x : xfers) {
    EXPECT_EQ(x.s.status, usb::kUsbmonInProgress);
    EXPECT_EQ(x.s.id, x.c.id);
    EXPECT_LE(x.s.time_us, x.c.time_us);
    if (x.s.transfer != usb::TransferType::kBulk) continue;
    if (x.s.endpoint == 0x01) {
      ++outs;
      EXPECT_TRUE(x.c.data.empty());
      ASSERT_GE(x.s.data.size(), 12u);
      // Only type 1 is a command. A data container sent to the camera counts as a write but has no
      // entry among the commands.
      if (header_of(x.s.data).type == 1) commands.push_back(header_of(x.s.data));
    } else {
      ++ins;
      EXPECT_TRUE(x.s.data.empty());
      EXPECT_EQ(x.c.data.size(), x.c.length);
      // Failed and zero-length reads count as reads but carry no header to compare. A later piece
      // of a long container would be taken for a header here, so the sizes below agree only when
      // each answer arrives in one read.
      if (x.c.status == 0 && x.c.data.size() >= 12) answers.push_back(header_of(x.c.data));
    }
  }
  const sim::Record truth = camera->record();
  EXPECT_EQ(outs, truth.bulk_writes);
  EXPECT_EQ(ins, truth.bulk_reads);
  // A fatal check, because the loop below indexes both lists by the same position.
  ASSERT_EQ(commands.size(), truth.commands().size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    EXPECT_EQ(commands[i].code, truth.commands()[i].code);
    EXPECT_EQ(commands[i].tid, truth.commands()[i].transaction_id);
  }
  ASSERT_EQ(answers.size(), truth.camera.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].type, truth.camera[i].type);
    EXPECT_EQ(answers[i].code, truth.camera[i].code);
    EXPECT_EQ(answers[i].tid, truth.camera[i].transaction_id);
  }
}

// Pairs the error code the caller must see with the negated Linux errno the file must hold, such
// as -110 for a timeout. The pipe says whether the write or the read is made to fail.
struct FailureCase {
  const char* name;
  int code;
  sim::Pipe pipe;
  std::int32_t status;
};

class RecordFailureTest : public RecordTest, public ::testing::WithParamInterface<FailureCase> {};

// With the OUT pipe failing, bulk_write throws and read_in is never reached, so the last transfer
// is on 0x01. In the other cases the command goes through and the last transfer is the failed read
// on 0x81.
TEST_P(RecordFailureTest, KeepsTheStatusAndPassesTheErrorOnUnchanged) {
  const FailureCase& f = GetParam();
  auto backend = recording();
  auto h = open(*backend);
  camera->fail_transfers(f.code, f.pipe);
  try {
    h->bulk_write(0x01, command(kGetDeviceInfo, 0), 100);
    read_in(*h);
    FAIL() << "the failure did not come";
  } catch (const usb::UsbError& e) {
    EXPECT_EQ(e.code(), f.code);
    // The exception is caught by reference and keeps its dynamic type, so this shows that a
    // timeout arrives as UsbTimeout and the other failures do not.
    EXPECT_EQ(dynamic_cast<const usb::UsbTimeout*>(&e) != nullptr, f.code == usb::kErrorTimeout);
  }
  const auto xfers = transfers_of(read());
  ASSERT_FALSE(xfers.empty());
  const auto& last = xfers.back();
  EXPECT_EQ(last.c.status, f.status);
  EXPECT_EQ(last.s.endpoint, f.pipe == sim::Pipe::kBulkOut ? 0x01 : 0x81);
  EXPECT_EQ(last.c.length, 0u);
  // The mapping has to work backwards too, so the recorded status leads to the same error code the
  // caller got.
  EXPECT_EQ(usb::error_code_of_usbmon_status(f.status), f.code);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, RecordFailureTest,
    ::testing::Values(FailureCase{"io", usb::kErrorIo, sim::Pipe::kBulkIn, -71},
                      FailureCase{"stall", usb::kErrorPipe, sim::Pipe::kBulkIn, -32},
                      FailureCase{"timeout", usb::kErrorTimeout, sim::Pipe::kBulkIn, -2},
                      FailureCase{"overflow", usb::kErrorOverflow, sim::Pipe::kBulkIn, -75},
                      FailureCase{"unplugged", usb::kErrorNoDevice, sim::Pipe::kBulkOut, -19}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A recording's status field comes from a file: a value no Linux status
// takes (the lowest int, a positive one, an unknown errno) is another error.
TEST(UsbmonStatus, AValueNoStatusTakesIsAnotherError) {
  // The lowest int has no positive counterpart in 32 bits, so a conversion that simply negated the
  // status would overflow on it.
  for (std::int32_t status : {std::numeric_limits<std::int32_t>::min(), -9999, 5,
                              std::numeric_limits<std::int32_t>::max()}) {
    EXPECT_EQ(usb::error_code_of_usbmon_status(status), usb::kErrorOther) << status;
  }
}

// A container that fills its last packet is ended by a zero-length packet:
// a read that asked for exactly its bytes leaves it for the next read, which
// the recording shows as a completion of no bytes.
TEST_F(RecordTest, AZeroLengthPacketIsACompletionOfNoBytes) {
  const std::uint32_t card = camera->storage_ids().front();
  // 1012 bytes of object and 12 of header make 1024, exactly two packets of 512, so no short
  // packet marks the end.
  const std::uint32_t handle =
      camera->add_file_bytes(card, 0, "FULL.JPG", 0x3801, pattern(1012));  // 1024 with its header
  auto backend = recording();
  auto h = open(*backend);
  h->bulk_write(0x01, command(kOpenSession, 0, {1}), 100);
  read_in(*h);
  h->bulk_write(0x01, command(kGetObject, 1, {handle}), 100);
  EXPECT_EQ(read_in(*h, 1024).size(), 1024u);
  EXPECT_EQ(read_in(*h, 512).size(), 0u);
  EXPECT_EQ(header_of(read_in(*h, 512)).type, 3);

  const auto xfers = transfers_of(read());
  ASSERT_GE(xfers.size(), 3u);
  // The last three transfers are the data, the zero-length packet and the response, hence the
  // offsets 3 and 2 from the end.
  const auto& zlp = xfers[xfers.size() - 2];
  EXPECT_EQ(zlp.s.endpoint, 0x81);
  EXPECT_EQ(zlp.s.length, 512u);
  EXPECT_EQ(zlp.c.status, 0);
  EXPECT_EQ(zlp.c.length, 0u);
  const auto& data = xfers[xfers.size() - 3];
  EXPECT_EQ(data.c.length, 1024u);
  EXPECT_EQ(Bytes(data.c.data.begin() + 12, data.c.data.end()), pattern(1012));
}

// The limit counts the container header: of 600 bytes kept, 12 are header and 588 are the start of
// the object. The caller still receives all 3012 bytes, and the recorded length stays 3012, so a
// reader can tell that data was cut.
TEST_F(RecordTest, ALimitKeepsTheHeadersAndTheFirstBytesOfLongTransfers) {
  const std::uint32_t card = camera->storage_ids().front();
  const std::uint32_t handle = camera->add_file_bytes(card, 0, "BIG.RW2", 0x3800, pattern(3000));
  usb::RecordOptions options;
  options.data_limit = 600;
  auto backend = recording(options);
  auto h = open(*backend);
  h->bulk_write(0x01, command(kOpenSession, 0, {1}), 100);
  read_in(*h);
  h->bulk_write(0x01, command(kGetObject, 1, {handle}), 100);
  EXPECT_EQ(read_in(*h, 4096).size(), 3012u);
  // 3012 is not a multiple of 512, so a short packet ends the data and the next read gets the
  // response at once.
  EXPECT_EQ(header_of(read_in(*h)).type, 3);

  const auto xfers = transfers_of(read());
  const auto& data = xfers[xfers.size() - 2];
  EXPECT_EQ(data.c.length, 3012u);
  ASSERT_EQ(data.c.data.size(), 600u);
  EXPECT_EQ(header_of(data.c.data), (Header{3012, 2, kGetObject, 1}));
  const Bytes object = pattern(3000);
  EXPECT_EQ(Bytes(data.c.data.begin() + 12, data.c.data.end()),
            Bytes(object.begin(), object.begin() + 588));
  EXPECT_EQ(xfers.back().c.data.size(), 12u);  // the response is whole
}

// A kill or an unplug keeps everything before it: each transfer is in the
// file as soon as it completed, while the recording is still open.
TEST_F(RecordTest, EveryTransferIsInTheFileOnceItCompleted) {
  auto backend = recording();
  auto h = open(*backend);
  h->bulk_write(0x01, command(kOpenSession, 0, {1}), 100);
  read_in(*h);
  h->bulk_write(0x01, command(kGetDeviceInfo, 1), 100);
  const Bytes info = read_in(*h, 4096);
  // Reading here means no destructor has had a chance to flush or close anything, so the data must
  // already have been written out.
  const usb::Recording r = read();  // the backend and handle are still open
  EXPECT_FALSE(r.truncated);
  const auto xfers = transfers_of(r);
  ASSERT_FALSE(xfers.empty());
  EXPECT_EQ(xfers.back().c.data, info);
}

// The listener reads events on its own thread while bulk transfers go on:
// every transfer lands whole, none torn by the other.
TEST_F(RecordTest, InterruptReadsOnAnotherThreadAreRecordedWhole) {
  constexpr int kEvents = 40;
  auto backend = recording();
  auto h = open(*backend);
  std::atomic<int> got{0};
  std::thread listener([&] {
    Bytes buf(64);
    while (got < kEvents) {
      try {
        if (h->interrupt_read(0x82, buf, 50) > 0) ++got;
      } catch (const usb::UsbTimeout&) {
      }
    }
  });
  h->bulk_write(0x01, command(kOpenSession, 0, {1}), 100);
  read_in(*h);
  for (int i = 0; i < kEvents; ++i) {
    camera->queue_event(0xC108, {static_cast<std::uint32_t>(i)});
    h->bulk_write(0x01, command(kGetDeviceInfo, static_cast<std::uint32_t>(i + 1)), 100);
    read_in(*h, 4096);
    read_in(*h);
  }
  listener.join();
  std::vector<std::uint32_t> params;
  for (const auto& x : transfers_of(read())) {
    if (x.s.transfer != usb::TransferType::kInterrupt || x.c.status != 0) continue;
    ASSERT_EQ(x.c.data.size(), 16u);
    EXPECT_EQ(header_of(x.c.data), (Header{16, 4, 0xC108, 0xFFFFFFFF}));
    params.push_back(get_u32(x.c.data, 12));
  }
  ASSERT_EQ(params.size(), static_cast<std::size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i)
    EXPECT_EQ(params[static_cast<std::size_t>(i)], static_cast<std::uint32_t>(i));
}

// The error has to come when the backend is made, before any device is opened or transfer tried.
TEST_F(RecordTest, AFileThatCannotBeMadeIsNamed) {
  try {
    usb::recording_backend(sim, "/nonexistent-folder/session.pcapng");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent-folder/session.pcapng"), std::string::npos);
  }
}

TEST(RecordPrograms, BothProgramsRecordWithTheirOption) {
  TempPath service("service.pcapng");
  // The service takes its commands as lines on standard input, so one connect line followed by the
  // end of input is the whole run.
  const auto run = run_program(TAVRO_HELPER_BIN, {"--simulated-camera", "--record", service.str()},
                               "{\"id\": 1, \"cmd\": \"connect\"}\n");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const auto service_xfers = transfers_of(usb::read_recording_file(service.str()));
  EXPECT_GT(service_xfers.size(), 6u);

  TempPath tool("tool.pcapng");
  // The limit shortens the data kept, not the number of transfers, so the same minimum count holds
  // with it.
  const auto info = run_program(TAVRO_PTP_BIN, {"info", "--simulated-camera", "--record",
                                                tool.str(), "--record-limit", "0.001"});
  EXPECT_EQ(info.exit_code, 0) << info.err;
  EXPECT_GT(transfers_of(usb::read_recording_file(tool.str())).size(), 6u);

  for (const char* bin : {TAVRO_HELPER_BIN, TAVRO_PTP_BIN}) {
    std::vector<std::string> args{"--simulated-camera", "--record", "/nonexistent-folder/x.pcapng"};
    // The tool needs its subcommand ahead of the options, while the service takes the options
    // alone.
    if (std::string(bin) == TAVRO_PTP_BIN) args.insert(args.begin(), "info");
    const auto bad = run_program(bin, args, "");
    EXPECT_EQ(bad.exit_code, 2) << bin;
    EXPECT_NE(bad.err.find("cannot record to /nonexistent-folder/x.pcapng"), std::string::npos)
        << bad.err;
  }
}

}  // namespace
}  // namespace tavro::test
