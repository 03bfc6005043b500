// An anonymous recording: no serial number and no picture byte in the file,
// yet a replay of it answers the session's requests as the live camera did,
// but for the serial's stand-in.
#include <gtest/gtest.h>

#include "record_ptp.hpp"
#include "recording_fixture.hpp"
#include "run_program.hpp"

namespace tavro::test {
namespace {

constexpr std::uint16_t kGetObject = 0x1009;

bool holds(const Bytes& file, const std::string& text, bool utf16) {
  Bytes needle;
  for (const char c : text) {
    needle.push_back(static_cast<std::uint8_t>(c));
    if (utf16) needle.push_back(0);
  }
  return std::search(file.begin(), file.end(), needle.begin(), needle.end()) != file.end();
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at; (at = text.find(from)) != std::string::npos;)
    text.replace(at, from.size(), to);
  return text;
}

// The camera's data containers of GetObject as the recording holds them:
// their payloads, put together across transfers.
std::vector<Bytes> objects_in(const usb::Recording& r) {
  std::vector<Bytes> out;
  bool in_object = false;
  for (const auto& x : transfers_of(r)) {
    if (x.s.transfer != usb::TransferType::kBulk || x.c.status != 0) continue;
    if (x.s.endpoint == 0x01) {
      in_object = false;
      continue;
    }
    const Bytes& d = x.c.data;
    if (d.size() >= 12 && header_of(d).type == 2 && header_of(d).code == kGetObject) {
      in_object = true;
      out.emplace_back(d.begin() + 12, d.end());
    } else if (d.size() >= 12 && header_of(d).type == 3) {
      in_object = false;
    } else if (in_object) {
      out.back().insert(out.back().end(), d.begin(), d.end());
    }
  }
  return out;
}

TEST(RecordAnonymous, NoSerialNoPictureByteAndTheReplayAnswersTheSame) {
  TempPath dir("anonymous");
  std::filesystem::create_directories(dir.str() + "/live");
  std::filesystem::create_directories(dir.str() + "/replayed");
  const std::string file = dir.str() + "/anonymous.pcapng";
  const auto live =
      run_program(TAVRO_HELPER_BIN,
                  {"--simulated-camera=" + recording_path("typical.cameras"), "--record", file,
                   "--record-anonymous"},
                  session_input(recording_path("typical.jsonl"), dir.str() + "/live"));
  ASSERT_EQ(live.exit_code, 0) << live.err;
  ASSERT_NE(live.out.find("\"serial\": \"REC0001\""), std::string::npos) << live.out;

  const Bytes bytes = read_file_bytes(file);
  for (const bool utf16 : {false, true}) EXPECT_FALSE(holds(bytes, "REC0001", utf16)) << utf16;
  const std::string stand_in = usb::stand_in("REC0001");
  EXPECT_EQ(stand_in.size(), 7u);
  EXPECT_TRUE(holds(bytes, stand_in, true));  // in the USB string and in DeviceInfo
  EXPECT_TRUE(holds(bytes, "camera: DC-S5M2, firmware 1.0", false));
  const std::vector<Bytes> objects = objects_in(usb::read_recording_file(file));
  ASSERT_EQ(objects.size(), 4u);  // a RAW and a JPEG of each of two shots
  for (const Bytes& o : objects) {
    EXPECT_TRUE(o.size() == 3000 || o.size() == 1200) << o.size();
    EXPECT_EQ(o, Bytes(o.size(), 0));
  }

  const auto replayed =
      run_program(TAVRO_HELPER_BIN, {"--simulated-camera=replay:" + file},
                  session_input(recording_path("typical.jsonl"), dir.str() + "/replayed"));
  EXPECT_EQ(replayed.exit_code, 0) << replayed.err;
  EXPECT_EQ(replayed.err.find("no answer"), std::string::npos) << replayed.err;
  EXPECT_EQ(masked_replies(replaced(replayed.out, stand_in, "REC0001"), dir.str() + "/replayed"),
            masked_replies(live.out, dir.str() + "/live"));
}

// A stand-in is the serial's length, the same for the same serial and
// another for another.
TEST(RecordAnonymous, AStandInIsStableAndTellsSerialsApart) {
  for (const std::string serial : {"A", "SIM0001", "X123456789012345678901234"}) {
    EXPECT_EQ(usb::stand_in(serial).size(), serial.size());
    EXPECT_EQ(usb::stand_in(serial), usb::stand_in(serial));
    EXPECT_NE(usb::stand_in(serial), serial);
  }
  EXPECT_NE(usb::stand_in("SIM0001"), usb::stand_in("SIM0002"));
}

}  // namespace
}  // namespace tavro::test
