// Recorded sessions played back as a camera: the library of recordings
// answers the service as the live camera did; IDs are renumbered, missing
// commands are refused, the recorded packets, zero-length packets and errors
// come back, and a cut or corrupted recording is told apart.
#include "replay.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "camera_description.hpp"
#include "recording_fixture.hpp"
#include "run_program.hpp"

namespace tavro::test {
namespace {

constexpr std::uint16_t kOpenSession = 0x1002;
constexpr std::uint16_t kGetDeviceInfo = 0x1001;
constexpr std::uint16_t kGetObject = 0x1009;
constexpr std::uint16_t kCapture = 0x9404;
constexpr std::uint32_t kSingle = 0x03000011;

// ---- The library: each recording answers the service as the live camera did ----

class ReplayLibraryTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ReplayLibraryTest, RepliesEqualTheLiveOnesButForTimes) {
  const std::string name = GetParam();
  TempPath dir(name + "_replay");
  std::filesystem::create_directories(dir.str());
  const auto run = run_program(TAVRO_HELPER_BIN,
                               {"--simulated-camera=replay:" + recording_path(name + ".pcapng")},
                               session_input(recording_path(name + ".jsonl"), dir.str()));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(masked_replies(run.out, dir.str()),
            masked_replies(read_text(recording_path(name + ".replies"))));
  EXPECT_EQ(run.err.find("no answer"), std::string::npos) << run.err;
  // Every file a reply names landed, with the bytes it says.
  static const std::regex file(R"re("path": "([^"]+)", "filename": "[^"]+", "bytes": ([0-9]+))re");
  for (auto it = std::sregex_iterator(run.out.begin(), run.out.end(), file);
       it != std::sregex_iterator(); ++it) {
    EXPECT_EQ(std::filesystem::file_size((*it)[1].str()), std::stoull((*it)[2].str()))
        << (*it)[1].str();
  }
}

INSTANTIATE_TEST_SUITE_P(Recordings, ReplayLibraryTest,
                         ::testing::Values("typical", "burst", "full_packet", "unplug"));

TEST(ReplayPrograms, TheToolPlaysARecordingOfItself) {
  TempPath file("tool_info.pcapng");
  const auto live =
      run_program(TAVRO_PTP_BIN, {"info", "--simulated-camera", "--record", file.str()});
  ASSERT_EQ(live.exit_code, 0) << live.err;
  const auto replayed =
      run_program(TAVRO_PTP_BIN, {"info", "--simulated-camera=replay:" + file.str()});
  EXPECT_EQ(replayed.exit_code, 0) << replayed.err;
  EXPECT_EQ(replayed.out, live.out);
  const auto list = run_program(
      TAVRO_PTP_BIN, {"list", "--simulated-camera=replay:" + recording_path("typical.pcapng")});
  EXPECT_EQ(list.out, "bus 1 address 5 serial REC0001\n");
}

// ---- The replay on the wire ----

// A camera recorded through raw traffic on its handle, then played back on
// a bus of its own.
class ReplayWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A pipe that starts empty: every read is one the test made.
    camera->set_stale_answer(false);
    live->attach(camera);
    recorder = usb::recording_backend(live, file.str());
    h = recorder->devices(kPanasonicVendor).front()->open();
  }

  // Ends the recording and plugs in a camera that plays it.
  std::shared_ptr<usb::DeviceHandle> play() {
    h.reset();
    recorder.reset();
    replay = std::make_shared<sim::Replay>(usb::read_recording_file(file.str()), "recorded");
    replay->set_log([this](const std::string& line) { log.push_back(line); });
    auto played = std::make_shared<sim::Camera>();
    played->play(replay);
    replayed->attach(played, replay->identity());
    return replayed->devices(kPanasonicVendor).front()->open();
  }

  TempPath file{"wire.pcapng"};
  std::shared_ptr<sim::SimBackend> live = std::make_shared<sim::SimBackend>();
  std::shared_ptr<sim::Camera> camera = std::make_shared<sim::Camera>();
  std::shared_ptr<usb::Backend> recorder;
  std::shared_ptr<usb::DeviceHandle> h;
  std::shared_ptr<sim::Replay> replay;
  std::shared_ptr<sim::SimBackend> replayed = std::make_shared<sim::SimBackend>();
  std::vector<std::string> log;
};

TEST_F(ReplayWireTest, TransactionAndSessionIdsAreTheLiveOnes) {
  h->bulk_write(0x01, command(kOpenSession, 1, {1}), 100);
  ASSERT_EQ(header_of(read_in(*h)).code, 0x2001);
  h->bulk_write(0x01, command(kOpenSession, 2, {1}), 100);
  const Bytes refused = read_in(*h);
  ASSERT_EQ(header_of(refused).code, 0x201E);
  ASSERT_EQ(get_u32(refused, 12), 1u);  // the open session
  h->bulk_write(0x01, command(kCapture, 3, {kSingle}), 100);
  ASSERT_EQ(header_of(read_in(*h)).code, 0x2001);
  h->bulk_write(0x01, command(kGetDeviceInfo, 4), 100);
  const Bytes info = read_in(*h, 4096);
  ASSERT_EQ(header_of(read_in(*h)).code, 0x2001);
  Bytes event(64);
  event.resize(h->interrupt_read(0x82, event, 2000));
  ASSERT_EQ(header_of(event).tid, 3u);  // the release's object-stored event

  auto p = play();
  p->bulk_write(0x01, command(kOpenSession, 70, {9}), 100);
  EXPECT_EQ(header_of(read_in(*p)), (Header{12, 3, 0x2001, 70}));
  p->bulk_write(0x01, command(kOpenSession, 71, {9}), 100);
  const Bytes again = read_in(*p);
  EXPECT_EQ(header_of(again), (Header{16, 3, 0x201E, 71}));
  EXPECT_EQ(get_u32(again, 12), 9u);
  p->bulk_write(0x01, command(kCapture, 72, {kSingle}), 100);
  EXPECT_EQ(header_of(read_in(*p)), (Header{12, 3, 0x2001, 72}));
  p->bulk_write(0x01, command(kGetDeviceInfo, 73), 100);
  const Bytes played_info = read_in(*p, 4096);
  EXPECT_EQ(header_of(played_info),
            (Header{static_cast<std::uint32_t>(info.size()), 2, kGetDeviceInfo, 73}));
  EXPECT_EQ(Bytes(played_info.begin() + 12, played_info.end()),
            Bytes(info.begin() + 12, info.end()));
  EXPECT_EQ(header_of(read_in(*p)), (Header{12, 3, 0x2001, 73}));
  Bytes played_event(64);
  played_event.resize(p->interrupt_read(0x82, played_event, 2000));
  EXPECT_EQ(header_of(played_event).tid, 72u);
  EXPECT_EQ(Bytes(played_event.begin() + 12, played_event.end()),
            Bytes(event.begin() + 12, event.end()));
  EXPECT_TRUE(log.empty());
}

TEST_F(ReplayWireTest, ACommandTheRecordingLacksIsRefusedAndNamed) {
  h->bulk_write(0x01, command(kOpenSession, 1, {1}), 100);
  read_in(*h);
  h->bulk_write(0x01, command(kGetObject, 2, {0x21000001}), 100);
  read_in(*h, 4096);
  auto p = play();
  p->bulk_write(0x01, command(kOpenSession, 1, {1}), 100);
  EXPECT_EQ(header_of(read_in(*p)).code, 0x2001);
  // An operation never recorded, then one recorded but used up.
  p->bulk_write(0x01, command(0x9999, 2, {5}), 100);
  EXPECT_EQ(header_of(read_in(*p)), (Header{12, 3, 0x2005, 2}));
  p->bulk_write(0x01, command(kGetObject, 3, {0x21000001}), 100);
  EXPECT_EQ(header_of(read_in(*p, 4096)).code, 0x2009);  // as recorded: no such object
  p->bulk_write(0x01, command(kGetObject, 4, {0x21000001}), 100);
  EXPECT_EQ(header_of(read_in(*p, 4096)), (Header{12, 3, 0x2002, 4}));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("operation 0x9999 (0x00000005)"), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("0x2005"), std::string::npos) << log[0];
  EXPECT_NE(log[1].find("operation 0x1009 GetObject (0x21000001)"), std::string::npos) << log[1];
  EXPECT_NE(log[1].find("0x2002"), std::string::npos) << log[1];
}

// The recorded camera's packets: a container filling its last packet is
// ended by a zero-length packet, which a read of exactly its bytes leaves for
// the next read and a longer read takes with it; a packet that does not fit
// the buffer overflows it.
TEST_F(ReplayWireTest, PacketsAndZeroLengthPacketsAreTheRecordedOnes) {
  const std::uint32_t card = camera->storage_ids().front();
  const std::uint32_t handle = camera->add_file_bytes(card, 0, "FULL.JPG", 0x3801, pattern(1012));
  h->bulk_write(0x01, command(kOpenSession, 1, {1}), 100);
  read_in(*h);
  for (std::uint32_t tid = 2; tid <= 4; ++tid) {
    h->bulk_write(0x01, command(kGetObject, tid, {handle}), 100);
    ASSERT_EQ(read_in(*h, 1024).size(), 1024u);
    ASSERT_EQ(read_in(*h).size(), 0u);
    ASSERT_EQ(header_of(read_in(*h)).code, 0x2001);
  }
  auto p = play();
  p->bulk_write(0x01, command(kOpenSession, 1, {1}), 100);
  read_in(*p);
  p->bulk_write(0x01, command(kGetObject, 2, {handle}), 100);
  const Bytes exact = read_in(*p, 1024);
  EXPECT_EQ(Bytes(exact.begin() + 12, exact.end()), pattern(1012));
  EXPECT_EQ(read_in(*p).size(), 0u);
  EXPECT_EQ(header_of(read_in(*p)), (Header{12, 3, 0x2001, 2}));

  p->bulk_write(0x01, command(kGetObject, 3, {handle}), 100);
  EXPECT_EQ(read_in(*p, 65536).size(), 1024u);  // the zero-length packet ended it
  EXPECT_EQ(header_of(read_in(*p)), (Header{12, 3, 0x2001, 3}));

  p->bulk_write(0x01, command(kGetObject, 4, {handle}), 100);
  Bytes small(100);
  try {
    p->bulk_read(0x81, small, 100);
    FAIL() << "a 512-byte packet fitted a 100-byte buffer";
  } catch (const usb::UsbError& e) {
    EXPECT_EQ(e.code(), usb::kErrorOverflow);
  }
}

TEST_F(ReplayWireTest, RecordedErrorsFailTheSameReads) {
  h->bulk_write(0x01, command(kOpenSession, 1, {1}), 100);
  read_in(*h);
  camera->fail_transfers(usb::kErrorIo, sim::Pipe::kBulkIn);
  h->bulk_write(0x01, command(kGetDeviceInfo, 2), 100);
  EXPECT_THROW(read_in(*h, 4096), usb::UsbError);
  h->clear_halt(0x81);
  const Bytes rest = read_in(*h, 4096);
  auto p = play();
  p->bulk_write(0x01, command(kOpenSession, 1, {1}), 100);
  read_in(*p);
  p->bulk_write(0x01, command(kGetDeviceInfo, 2), 100);
  try {
    read_in(*p, 4096);
    FAIL() << "the recorded I/O error did not come";
  } catch (const usb::UsbError& e) {
    EXPECT_EQ(e.code(), usb::kErrorIo);
  }
  p->clear_halt(0x81);
  EXPECT_EQ(read_in(*p, 4096), rest);
}

// ---- Cut and corrupted recordings ----

TEST(ReplayFile, ACutRecordingPlaysUpToItsEnd) {
  const Bytes whole = read_file_bytes(recording_path("typical.pcapng"));
  const std::vector<Block> blocks = blocks_of(whole);
  ASSERT_GT(blocks.size(), 100u);
  const Block& middle = blocks[blocks.size() / 2];
  const Bytes cut(whole.begin(),
                  whole.begin() + static_cast<std::ptrdiff_t>(middle.at + middle.length / 2));
  const usb::Recording r = usb::read_recording(cut);
  EXPECT_TRUE(r.truncated);
  EXPECT_NE(r.note.find("ends inside a block at byte " + std::to_string(middle.at)),
            std::string::npos)
      << r.note;
  sim::Replay shortened(r, "cut");
  sim::Replay full(usb::read_recording(whole), "whole");
  EXPECT_FALSE(shortened.note().empty());
  EXPECT_GT(shortened.exchange_count(), 3u);
  EXPECT_LT(shortened.exchange_count(), full.exchange_count());

  // What it holds still answers the service.
  TempPath file("cut.pcapng");
  write_file_bytes(file.str(), cut);
  const auto run = run_program(TAVRO_HELPER_BIN, {"--simulated-camera=replay:" + file.str()},
                               "{\"id\": 1, \"cmd\": \"connect\"}\n");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("\"serial\": \"REC0001\""), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("cut short"), std::string::npos) << run.err;
}

struct Corruption {
  const char* name;
  void (*apply)(Bytes& file, const std::vector<Block>& blocks);
  const char* message;
};

// The first bulk OUT submission of the recording: a command.
std::size_t first_command_block(const Bytes& file, const std::vector<Block>& blocks) {
  for (const Block& b : blocks) {
    if (b.type != 6) continue;
    const std::size_t usbmon = b.at + 28;
    if (file[usbmon + 8] == 'S' && file[usbmon + 9] == 3 && file[usbmon + 10] == 0x01) return b.at;
  }
  return 0;
}

const Corruption kCorruptions[] = {
    {"not_pcapng",
     [](Bytes& f, const auto&) {
       f.assign({'h', 'e', 'l', 'l', 'o', ' ', 'c', 'a', 'm', 'e', 'r', 'a', '!'});
     },
     "not a pcapng file"},
    {"length_not_multiple_of_four", [](Bytes& f, const auto& b) { put32(f, b[4].at + 4, 13); },
     "block length 13 is not a multiple of 4"},
    {"lengths_disagree",
     [](Bytes& f, const auto& b) { put32(f, b[4].at + b[4].length - 4, b[4].length + 4); },
     "is not the length at its start"},
    {"length_past_the_file", [](Bytes& f, const auto& b) { put32(f, b[4].at + 4, 0x7FFFFFF0); },
     "runs past the end of the file, yet whole blocks follow"},
    {"captured_past_block", [](Bytes& f, const auto& b) { put32(f, b[4].at + 20, 100000); },
     "runs past the block"},
    {"usbmon_data_past_packet", [](Bytes& f, const auto& b) { put32(f, b[4].at + 28 + 36, 500); },
     "usbmon header says 500 bytes"},
    {"command_length_wrong",
     [](Bytes& f, const auto& b) { put32(f, first_command_block(f, b) + 28 + 64, 200); },
     "a command container whose length field says 200"},
    {"no_camera", [](Bytes& f, const auto& b) { f.resize(b[2].at); }, "no still-image camera"},
};

class ReplayCorruptionTest : public ::testing::TestWithParam<Corruption> {};

TEST_P(ReplayCorruptionTest, IsAClearErrorAtLoading) {
  Bytes file = read_file_bytes(recording_path("typical.pcapng"));
  GetParam().apply(file, blocks_of(file));
  TempPath path(std::string(GetParam().name) + ".pcapng");
  write_file_bytes(path.str(), file);
  try {
    sim::Replay::load(path.str());
    FAIL() << "the corruption went unseen";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find(path.str()), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
  const auto run = run_program(TAVRO_HELPER_BIN, {"--simulated-camera=replay:" + path.str()}, "");
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Corruptions, ReplayCorruptionTest, ::testing::ValuesIn(kCorruptions),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace tavro::test
