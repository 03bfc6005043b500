// The recording's file: what the limits keep, the names it takes (never
// another file's), the order its events stand in, and the fields a kernel
// capture has.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <regex>
#include <thread>

#include "helper_sim_fixture.hpp"
#include "recording_fixture.hpp"
#include "run_program.hpp"
#include "wrapped_usb.hpp"

namespace tavro::test {
namespace {

constexpr std::uint16_t kOpenSession = 0x1002;
constexpr std::uint16_t kGetDeviceInfo = 0x1001;
constexpr std::uint16_t kGetObject = 0x1009;
constexpr std::size_t kTransfer = 64 * 1024;

class RecordFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A pipe that starts empty: every read is one the test made.
    camera->set_stale_answer(false);
    sim->attach(camera);
  }

  std::shared_ptr<usb::Backend> recording(usb::RecordOptions options = {}) {
    return usb::recording_backend(sim, file.str(), std::move(options));
  }
  static std::shared_ptr<usb::DeviceHandle> open(usb::Backend& b) {
    return b.devices(kPanasonicVendor).front()->open();
  }
  // Opens a session and downloads an object of `size` bytes in transfers
  // of 64 KiB, as the driver does; returns the bytes read.
  std::size_t download(usb::DeviceHandle& h, std::size_t size) {
    const std::uint32_t card = camera->storage_ids().front();
    const std::uint32_t handle = camera->add_file_bytes(card, 0, "BIG.RW2", 0x3800, pattern(size));
    h.bulk_write(0x01, command(kOpenSession, 0, {1}), 100);
    read_in(h);
    h.bulk_write(0x01, command(kGetObject, 1, {handle}), 100);
    std::size_t got = 0;
    for (;;) {
      const Bytes b = read_in(h, kTransfer);
      if (b.size() == 12 && header_of(b).type == 3) break;
      got += b.size();
    }
    return got;
  }

  std::shared_ptr<sim::SimBackend> sim = std::make_shared<sim::SimBackend>();
  std::shared_ptr<sim::Camera> camera = std::make_shared<sim::Camera>();
  TempPath file{"record_file.pcapng"};
};

// The bulk-in transfers after the GetObject command, up to its response.
std::vector<RecordedTransfer> object_phase(const std::vector<RecordedTransfer>& xfers) {
  std::vector<RecordedTransfer> out;
  bool in_phase = false;
  for (const auto& x : xfers) {
    if (x.s.endpoint == 0x01 && x.s.data.size() >= 12) {
      in_phase = header_of(x.s.data).code == kGetObject;
      continue;
    }
    if (in_phase && x.s.endpoint == 0x81) out.push_back(x);
  }
  return out;
}

// A limit holds for a whole object however many transfers carry it: the
// first bytes of the data phase are kept, the rest of its transfers keep
// none, and every transfer still tells its whole length.
TEST_F(RecordFileTest, ALimitCapsAWholeDataPhaseAcrossItsTransfers) {
  constexpr std::size_t kObject = 300'000;
  usb::RecordOptions options;
  options.data_limit = 1000;
  auto backend = recording(options);
  auto h = open(*backend);
  ASSERT_EQ(download(*h, kObject), kObject + 12);

  const auto phase = object_phase(transfers_of(usb::read_recording_file(file.str())));
  ASSERT_GE(phase.size(), 6u);  // five transfers of data, then the response
  std::size_t kept = 0;
  std::uint64_t whole = 0;
  for (std::size_t i = 0; i + 1 < phase.size(); ++i) {
    kept += phase[i].c.data.size();
    whole += phase[i].c.length;
  }
  EXPECT_EQ(kept, 1000u);
  EXPECT_EQ(whole, kObject + 12);
  EXPECT_EQ(header_of(phase.front().c.data),
            (Header{static_cast<std::uint32_t>(kObject + 12), 2, kGetObject, 1}));
  EXPECT_EQ(Bytes(phase.front().c.data.begin() + 12, phase.front().c.data.end()), pattern(988));
  const auto& response = phase.back().c.data;  // the response is whole
  ASSERT_EQ(response.size(), 12u);
  EXPECT_EQ(header_of(response).type, 3);
}

// Past its size limit the recording stops, once, before the block that
// would pass it: the file holds whole blocks and reads without a cut.
TEST_F(RecordFileTest, TheFileStopsBeforeItsSizeLimitAndStaysWhole) {
  usb::RecordOptions options;
  options.max_size = 20'000;
  std::vector<std::string> told;
  options.on_error = [&](const std::string& m) { told.push_back(m); };
  auto backend = recording(options);
  auto h = open(*backend);
  download(*h, 200'000);
  for (std::uint32_t i = 2; i < 6; ++i) {
    h->bulk_write(0x01, command(kGetDeviceInfo, i), 100);
    read_in(*h, 4096);
    read_in(*h);
  }
  EXPECT_LE(std::filesystem::file_size(file.str()), 20'000u);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("size limit of 20000 bytes"), std::string::npos) << told[0];
  const usb::Recording r = usb::read_recording_file(file.str());
  EXPECT_FALSE(r.truncated) << r.note;
  EXPECT_GT(r.events.size(), 4u);
}

// A file already there is never replaced: the recording takes the first
// free name with a suffix, as saved pictures do.
TEST_F(RecordFileTest, AFileAlreadyThereIsKeptAndTheRecordingTakesASuffix) {
  TempPath dir("record_names");
  std::filesystem::create_directories(dir.str());
  const std::string asked = dir.str() + "/session.pcapng";
  write_file_bytes(asked, Bytes{'k', 'e', 'e', 'p'});
  auto first = usb::recording_backend(sim, asked);
  auto second = usb::recording_backend(sim, asked);
  EXPECT_EQ(usb::recording_file(*first), dir.str() + "/session-1.pcapng");
  EXPECT_EQ(usb::recording_file(*second), dir.str() + "/session-2.pcapng");
  EXPECT_EQ(read_file_bytes(asked), (Bytes{'k', 'e', 'e', 'p'}));
  EXPECT_EQ(usb::recording_file(*sim), "");
}

// A folder gets one file per start, named by the time and the camera.
TEST_F(RecordFileTest, AFolderGetsAFileNamedByTimeAndCamera) {
  TempPath dir("record_folder");
  std::filesystem::create_directories(dir.str());
  for (const std::string& path : {dir.str(), dir.str() + "/"}) {
    auto backend = usb::recording_backend(sim, path);
    const std::string name = std::filesystem::path(usb::recording_file(*backend)).filename();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{8}-\d{6}-04da-[0-9a-f]{4}(-1)?\.pcapng)")))
        << name;
    EXPECT_EQ(std::filesystem::path(usb::recording_file(*backend)).parent_path(),
              std::filesystem::path(dir.str()));
  }
}

// A name that is not a regular file is refused at once: a FIFO with no
// reader would block, a device would take the bytes.
TEST_F(RecordFileTest, ANameThatIsNotARegularFileIsRefused) {
  TempPath fifo("record.fifo");
  ASSERT_EQ(::mkfifo(fifo.str().c_str(), 0600), 0);
  for (const std::string& path : {fifo.str(), std::string("/dev/null"), std::string()}) {
    try {
      usb::recording_backend(sim, path);
      ADD_FAILURE() << "recorded to " << path;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(path.empty() ? "empty path" : "not a regular file"),
                std::string::npos)
          << e.what();
    }
  }
}

// Each event is written when it happens: a transfer still waiting stands
// open in the file (a submission without completion), and the file is in
// time order.
TEST_F(RecordFileTest, ATransferStillWaitingStandsOpenAndTheFileIsInTimeOrder) {
  auto backend = recording();
  auto h = open(*backend);
  std::atomic<bool> read{false};
  std::thread listener([&] {
    Bytes buf(64);
    read = h->interrupt_read(0x82, buf, 20'000) > 0;
  });
  const auto open_interrupt = [&] {
    std::size_t open = 0;
    for (const auto& e : usb::read_recording_file(file.str()).events) {
      if (e.endpoint == 0x82) open += e.type == 'S' ? 1 : 0;
      if (e.endpoint == 0x82 && e.type == 'C') --open;
    }
    return open == 1;
  };
  EXPECT_TRUE(helper::session_test::eventually(open_interrupt));
  h->bulk_write(0x01, command(kOpenSession, 0, {1}), 100);
  read_in(*h);
  camera->queue_event(0xC108, {7});
  listener.join();
  EXPECT_TRUE(read);

  const usb::Recording r = usb::read_recording_file(file.str());
  std::int64_t last = 0;
  std::size_t interrupt_submitted = 0;
  std::size_t bulk_before_interrupt_done = 0;
  for (const auto& e : r.events) {
    EXPECT_GE(e.time_us, last) << "packet " << e.packet;
    last = e.time_us;
    if (e.endpoint == 0x82 && e.type == 'S') interrupt_submitted = e.packet;
    if (e.endpoint == 0x82 && e.type == 'C') break;
    if (interrupt_submitted != 0 && e.transfer == usb::TransferType::kBulk) {
      ++bulk_before_interrupt_done;
    }
  }
  EXPECT_NE(interrupt_submitted, 0u);
  EXPECT_GE(bulk_before_interrupt_done, 4u);  // the command and its response
}

// A cancelled read, like a time-out, is the host unlinking the transfer:
// usbmon shows -ENOENT.
TEST_F(RecordFileTest, ACancelIsWrittenAsTheKernelShowsIt) {
  auto backend = recording();
  auto h = open(*backend);
  StopSource stop;
  stop.request_stop();
  Bytes buf(64);
  EXPECT_THROW(h->interrupt_read(0x82, buf, 1000, stop.get_token()), usb::UsbError);
  const auto xfers = transfers_of(usb::read_recording_file(file.str()));
  ASSERT_FALSE(xfers.empty());
  EXPECT_EQ(xfers.back().s.endpoint, 0x82);
  EXPECT_EQ(xfers.back().c.status, -2);
}

// The interrupt endpoint's polling interval is in its descriptor and in the
// usbmon header of each of its transfers.
TEST_F(RecordFileTest, TheInterruptIntervalIsWritten) {
  class Interval final : public sim::ForwardingHandle {
   public:
    using ForwardingHandle::ForwardingHandle;
    usb::ConfigDescriptor active_config() override {
      usb::ConfigDescriptor c = inner().active_config();
      for (auto& i : c.interfaces) {
        for (auto& ep : i.endpoints) {
          if ((ep.attributes & 3) == 3) ep.interval = 9;
        }
      }
      return c;
    }
  };
  auto wrapped = std::make_shared<sim::WrappingBackend>(
      sim, [](std::shared_ptr<usb::DeviceHandle> h) { return std::make_shared<Interval>(h); });
  auto backend = usb::recording_backend(wrapped, file.str());
  auto h = open(*backend);
  camera->queue_event(0xC108, {1});
  Bytes buf(64);
  ASSERT_GT(h->interrupt_read(0x82, buf, 1000), 0u);
  const Bytes bytes = read_file_bytes(file.str());
  const auto xfers = transfers_of(usb::read_recording_file(file.str()));
  ASSERT_GE(xfers.size(), 3u);
  const Bytes& config = xfers[1].c.data;
  bool found = false;
  for (std::size_t at = 0; at + 7 <= config.size(); at += config[at] ? config[at] : 1) {
    if (config[at + 1] == 5 && (config[at + 3] & 3) == 3) found = config[at + 6] == 9;
  }
  EXPECT_TRUE(found);
  // The last packet is the interrupt's completion; its usbmon header's
  // interval field stands at byte 48 of the header.
  const std::size_t last_block = bytes.size() - get_u32(bytes, bytes.size() - 4);
  EXPECT_EQ(get_u32(bytes, last_block + 28 + 48), 9u);
}

}  // namespace
}  // namespace tavro::test

namespace tavro::test {
namespace {

// Both programs: a second start keeps the first recording and names the
// file it writes; an empty path is a usage error; a FIFO with no reader is
// refused rather than waited on; TAVRO_RECORD asks for a recording as
// --record does, a file or a folder.
TEST(RecordProgramFiles, ARestartKeepsTheFirstRecordingAndEveryWayIsChecked) {
  TempPath dir("record_programs");
  std::filesystem::create_directories(dir.str());
  const std::string asked = dir.str() + "/s.pcapng";
  const std::string connect = "{\"id\": 1, \"cmd\": \"connect\"}\n";
  for (const char* bin : {TAVRO_HELPER_BIN, TAVRO_PTP_BIN}) {
    const bool tool = std::string(bin) == TAVRO_PTP_BIN;
    const auto args = [&](std::vector<std::string> a) {
      if (tool) a.insert(a.begin(), "info");
      a.insert(a.begin() + (tool ? 1 : 0), "--simulated-camera");
      return a;
    };
    std::filesystem::remove_all(dir.str());
    std::filesystem::create_directories(dir.str());
    const auto first = run_program(bin, args({"--record", asked}), connect);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const Bytes kept = read_file_bytes(asked);
    const auto second = run_program(bin, args({"--record", asked}), connect);
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(read_file_bytes(asked), kept) << bin;
    EXPECT_NE(second.err.find("recording to " + dir.str() + "/s-1.pcapng"), std::string::npos)
        << second.err;
    EXPECT_GT(transfers_of(usb::read_recording_file(dir.str() + "/s-1.pcapng")).size(), 6u);

    const auto empty = run_program(bin, args({"--record", ""}), connect);
    EXPECT_EQ(empty.exit_code, 2) << bin << empty.err;

    const std::string fifo = dir.str() + "/f.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto to_fifo = run_program(bin, args({"--record", fifo}), connect);
    EXPECT_EQ(to_fifo.exit_code, 2) << bin;
    EXPECT_NE(to_fifo.err.find("not a regular file"), std::string::npos) << to_fifo.err;

    for (const std::string& env : {dir.str() + "/e.pcapng", dir.str() + "/"}) {
      std::vector<std::string> a{"TAVRO_RECORD=" + env, bin};
      for (auto& x : args({})) a.push_back(x);
      const auto run = run_program("/usr/bin/env", a, connect);
      EXPECT_EQ(run.exit_code, 0) << run.err;
    }
    EXPECT_GT(transfers_of(usb::read_recording_file(dir.str() + "/e.pcapng")).size(), 6u);
    std::size_t by_time = 0;
    for (const auto& f : std::filesystem::directory_iterator(dir.str())) {
      by_time += std::regex_match(f.path().filename().string(),
                                  std::regex(R"(\d{8}-\d{6}-04da-[0-9a-f]{4}\.pcapng)"));
    }
    EXPECT_EQ(by_time, 1u) << bin;
  }
}

}  // namespace
}  // namespace tavro::test

namespace tavro::test {
namespace {

// Whatever the command, a recording of the tool holds a DeviceInfo, and a
// comment naming the camera from it.
TEST(RecordProgramFiles, EveryRecordingOfTheToolNamesItsCamera) {
  TempPath file("tool_capture.pcapng");
  const auto run =
      run_program(TAVRO_PTP_BIN, {"capture", "--simulated-camera", "--record", file.str()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string text = read_text(file.str());
  EXPECT_NE(text.find("camera: DC-S5M2, firmware 1.0, serial SIM0001"), std::string::npos);
  EXPECT_NE(text.find("tavro-ptp " TAVRO_VERSION), std::string::npos);
}

}  // namespace
}  // namespace tavro::test
