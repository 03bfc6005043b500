// Recording and replay over the real libusb: the library's recordings played
// by the end-to-end host answer the service as the live cameras did, and a
// session recorded through the real libusb plays back in-process alike.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>

#include "camera_description.hpp"
#include "host_process.hpp"
#include "run_program.hpp"
#include "tavro/usb_record.hpp"
#include "usb_identity.hpp"

namespace tavro::e2e {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kRecordings =
    std::filesystem::path(__FILE__).parent_path().parent_path() / "tests" / "recordings";

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Time members masked, the session's folder put back as @DIR@.
std::string masked(const std::string& replies, const std::string& dir = {}) {
  static const std::regex times(
      R"re("(latency_ms|ms|confirm_age_s|age_s|ms_to_files|released_at)": (-?[0-9][0-9.eE+-]*|null))re");
  const std::string text = dir.empty() ? replies : replaced(replies, dir, "@DIR@");
  return std::regex_replace(text, times, "\"$1\": <time>");
}

class TempDir {
 public:
  explicit TempDir(const std::string& name)
      : path_(std::filesystem::temp_directory_path() /
              ("tavro_e2e_" + std::to_string(::getpid()) + "_" + name)) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

std::string run_session(const std::vector<std::string>& cameras,
                        const std::vector<std::string>& program, const std::string& input) {
  HostProcess host(cameras, program);
  host.write(input);
  host.close_input();
  std::string out = host.read_rest(60000ms);
  EXPECT_EQ(host.wait(10000ms), 0) << host.error_output();
  return out;
}

class ReplayE2eTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ReplayE2eTest, RepliesEqualTheLiveOnesButForTimes) {
  const std::string name = GetParam();
  TempDir dir(name);
  const std::string input =
      replaced(read_text(kRecordings / (name + ".jsonl")), "@DIR@", dir.str());
  const std::string out = run_session({"replay:" + (kRecordings / (name + ".pcapng")).string()},
                                      {TAVRO_HELPER_BIN}, input);
  EXPECT_EQ(masked(out, dir.str()), masked(read_text(kRecordings / (name + ".replies"))));
}

INSTANTIATE_TEST_SUITE_P(Recordings, ReplayE2eTest,
                         ::testing::Values("typical", "burst", "full_packet", "unplug"));

// A recording over libusb holds the descriptors the device gave, byte for
// byte, and reads a string as libusb does: the language list, then the
// string in the language it names.
void expect_the_device_own_descriptors(const usb::Recording& r, const sim::UsbIdentity& id) {
  std::map<std::uint64_t, const usb::UsbmonEvent*> submitted;
  std::vector<std::pair<const usb::UsbmonEvent*, const usb::UsbmonEvent*>> reads;
  for (const auto& e : r.events) {
    if (e.transfer != usb::TransferType::kControl) continue;
    if (e.type == 'S') {
      submitted[e.id] = &e;
    } else if (submitted.count(e.id) != 0 && submitted[e.id]->setup[1] == 6) {
      reads.emplace_back(submitted[e.id], &e);
    }
  }
  ASSERT_GE(reads.size(), 4u);
  EXPECT_EQ(reads[0].second->data, sim::device_descriptor_bytes(id));
  EXPECT_EQ(reads[1].second->data, sim::config_descriptor_bytes(id));
  bool string_read = false;
  for (std::size_t i = 2; i + 1 < reads.size(); ++i) {
    const auto& list = *reads[i].first;
    if (list.setup[3] != 3 || list.setup[2] != 0) continue;
    const auto& languages = reads[i].second->data;
    ASSERT_GE(languages.size(), 4u);
    const auto& string = *reads[i + 1].first;
    EXPECT_EQ(string.setup[3], 3);
    EXPECT_EQ(string.setup[4], languages[2]);  // wIndex: the first language listed
    EXPECT_EQ(string.setup[5], languages[3]);
    string_read = true;
  }
  EXPECT_TRUE(string_read);
}

TEST(RecordE2e, ASessionRecordedOverLibusbPlaysBackInProcess) {
  TempDir dir("recorded");
  const std::string file = dir.str() + "/session.pcapng";
  const std::string input =
      "{\"id\": 0, \"cmd\": \"list\"}\n"
      "{\"id\": 1, \"cmd\": \"connect\"}\n"
      "{\"id\": 2, \"cmd\": \"fire\", \"iso\": 800, \"aperture\": 4.0, \"shutter_s\": 0.01}\n"
      "{\"id\": 3, \"cmd\": \"import\", \"dir\": \"" +
      dir.str() +
      "\", \"wait_s\": 2}\n"
      "{\"id\": 4, \"cmd\": \"storage\"}\n"
      "{\"id\": 5, \"cmd\": \"quit\"}\n";
  const std::string camera = "serial=E2EREC,typical,capture=jpeg,capture_sizes=2000:1500";
  const std::string live = run_session({camera}, {TAVRO_HELPER_BIN, "--record", file}, input);
  ASSERT_NE(live.find("\"filename\": \"P1000001.JPG\""), std::string::npos) << live;
  expect_the_device_own_descriptors(usb::read_recording_file(file),
                                    sim::parse_camera_config(camera).identity);
  std::filesystem::remove(dir.str() + "/P1000001.JPG");
  const auto replayed =
      test::run_program(TAVRO_HELPER_BIN, {"--simulated-camera=replay:" + file}, input);
  EXPECT_EQ(replayed.exit_code, 0) << replayed.err;
  EXPECT_EQ(masked(replayed.out), masked(live));
}

}  // namespace
}  // namespace tavro::e2e
