// What the replay takes as a recording: the common capture forms (classic
// pcap, a snap length), only regular files of bounded size, never the file
// it is recording to; and a host whose data phase differs from the recorded
// one is told so, with both side by side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "recording_fixture.hpp"
#include "replay.hpp"
#include "run_program.hpp"

namespace tavro::test {
namespace {

// `pcapng` as a classic pcap file, little-endian, with microsecond or
// nanosecond time stamps, every packet cut to `snap` bytes (0: whole).
Bytes classic_pcap(const Bytes& pcapng, bool nanoseconds, std::uint32_t snap = 0) {
  Bytes out;
  put_u32(out, nanoseconds ? 0xA1B23C4D : 0xA1B2C3D4);
  put_u16(out, 2);
  put_u16(out, 4);
  put_u32(out, 0);
  put_u32(out, 0);
  put_u32(out, snap == 0 ? 262144 : snap);
  put_u32(out, 220);
  for (const Block& b : blocks_of(pcapng)) {
    if (b.type != 6) continue;
    const std::uint64_t us =
        (static_cast<std::uint64_t>(get_u32(pcapng, b.at + 12)) << 32) | get_u32(pcapng, b.at + 16);
    std::uint32_t captured = get_u32(pcapng, b.at + 20);
    const std::uint32_t original = get_u32(pcapng, b.at + 24);
    if (snap != 0) captured = std::min(captured, snap);
    put_u32(out, static_cast<std::uint32_t>(us / 1'000'000));
    put_u32(out, static_cast<std::uint32_t>(nanoseconds ? us % 1'000'000 * 1000 : us % 1'000'000));
    put_u32(out, captured);
    put_u32(out, original);
    out.insert(out.end(), pcapng.begin() + static_cast<std::ptrdiff_t>(b.at + 28),
               pcapng.begin() + static_cast<std::ptrdiff_t>(b.at + 28 + captured));
  }
  return out;
}

// `pcapng` with every packet cut to `snap` bytes, as editcap -s writes it.
Bytes snapped_pcapng(const Bytes& pcapng, std::uint32_t snap) {
  Bytes out;
  for (const Block& b : blocks_of(pcapng)) {
    const auto from = pcapng.begin() + static_cast<std::ptrdiff_t>(b.at);
    const std::uint32_t captured = b.type == 6 ? get_u32(pcapng, b.at + 20) : 0;
    if (b.type != 6 || captured <= snap) {
      out.insert(out.end(), from, from + b.length);
      continue;
    }
    const std::size_t start = out.size();
    out.insert(out.end(), from, from + 28 + snap);
    out.resize(out.size() + (4 - snap % 4) % 4, 0);
    put_u32(out, 0);
    const auto length = static_cast<std::uint32_t>(out.size() - start);
    put32(out, start + 4, length);
    put32(out, start + 20, snap);
    put32(out, out.size() - 4, length);
  }
  return out;
}

TEST(ReplayInput, ClassicPcapAndSnapLengthFilesPlayAsTheOriginal) {
  const Bytes whole = read_file_bytes(recording_path("typical.pcapng"));
  const usb::Recording original = usb::read_recording(whole);
  const sim::Replay reference(original, "pcapng");
  struct Form {
    const char* name;
    Bytes bytes;
  };
  const Form forms[] = {{"pcap", classic_pcap(whole, false)},
                        {"pcap_ns", classic_pcap(whole, true)},
                        {"pcap_snap", classic_pcap(whole, false, 200)},
                        {"pcapng_snap", snapped_pcapng(whole, 200)}};
  for (const Form& f : forms) {
    const usb::Recording r = usb::read_recording(f.bytes);
    EXPECT_FALSE(r.truncated) << f.name << ": " << r.note;
    ASSERT_EQ(r.events.size(), original.events.size()) << f.name;
    for (std::size_t i = 0; i < r.events.size(); ++i) {
      EXPECT_EQ(r.events[i].time_us, original.events[i].time_us) << f.name << " " << i;
      EXPECT_EQ(r.events[i].length, original.events[i].length) << f.name << " " << i;
    }
    EXPECT_EQ(sim::Replay(r, f.name).exchange_count(), reference.exchange_count()) << f.name;
  }
  // And the service plays one, as it plays the pcapng file.
  TempPath file("typical.pcap");
  write_file_bytes(file.str(), classic_pcap(whole, false));
  const auto run = run_program(TAVRO_HELPER_BIN, {"--simulated-camera=replay:" + file.str()},
                               "{\"id\": 1, \"cmd\": \"connect\"}\n");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("\"serial\": \"REC0001\""), std::string::npos) << run.out;
}

// A FIFO with no writer, a device without end, a file past the bound: each
// a clear error at once, none waited on or read without end.
TEST(ReplayInput, OnlyARegularFileOfBoundedSizeIsRead) {
  TempPath fifo("replay.fifo");
  ASSERT_EQ(::mkfifo(fifo.str().c_str(), 0600), 0);
  TempPath huge("huge.pcapng");
  {
    const int fd = ::open(huge.str().c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(usb::kLargestRecording + 1)), 0);  // sparse
    ::close(fd);
  }
  const std::pair<std::string, std::string> cases[] = {
      {fifo.str(), "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {huge.str(), "larger than the largest recording"}};
  for (const auto& [path, message] : cases) {
    const auto run = run_program(TAVRO_HELPER_BIN, {"--simulated-camera=replay:" + path}, "");
    EXPECT_EQ(run.exit_code, 2) << path;
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
  }
}

// Recording a replayed session never writes over the recording played.
TEST(ReplayInput, RecordingWhileReplayingKeepsTheRecordingPlayed) {
  TempPath dir("replay_record");
  std::filesystem::create_directories(dir.str());
  const std::string played = dir.str() + "/played.pcapng";
  std::filesystem::copy_file(recording_path("typical.pcapng"), played);
  const Bytes before = read_file_bytes(played);
  const auto run =
      run_program(TAVRO_HELPER_BIN, {"--simulated-camera=replay:" + played, "--record", played},
                  "{\"id\": 1, \"cmd\": \"connect\"}\n");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(read_file_bytes(played), before);
  EXPECT_NE(run.out.find("\"serial\": \"REC0001\""), std::string::npos) << run.out;
  EXPECT_GT(transfers_of(usb::read_recording_file(dir.str() + "/played-1.pcapng")).size(), 6u);
}

// A setting the recording did not make is refused, never reported done, and
// the line sets the data sent beside the data recorded.
TEST(ReplayInput, ADataPhaseTheRecordingLacksFailsWithBothSideBySide) {
  TempPath file("iso800.pcapng");
  const auto live = run_program(
      TAVRO_PTP_BIN, {"settings", "--iso", "800", "--simulated-camera", "--record", file.str()});
  ASSERT_EQ(live.exit_code, 0) << live.err;
  const auto same = run_program(
      TAVRO_PTP_BIN, {"settings", "--iso", "800", "--simulated-camera=replay:" + file.str()});
  EXPECT_EQ(same.exit_code, 0) << same.err;
  const auto other = run_program(
      TAVRO_PTP_BIN, {"settings", "--iso", "3200", "--simulated-camera=replay:" + file.str()});
  EXPECT_NE(other.exit_code, 0) << other.out;
  // 3200 is 0x0C80, 800 is 0x0320, each the last four bytes of its data.
  EXPECT_NE(other.err.find("received data [21 00 00 02 04 00 00 00 80 0C 00 00]"),
            std::string::npos)
      << other.err;
  EXPECT_NE(other.err.find("recorded data [21 00 00 02 04 00 00 00 20 03 00 00]"),
            std::string::npos)
      << other.err;
}

}  // namespace
}  // namespace tavro::test
