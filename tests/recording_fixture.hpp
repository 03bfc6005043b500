// Shared scaffolding of the recording and replay tests: temporary files, a
// simulated camera seen through the recording backend, raw PTP traffic on
// an open handle, and the recorded transfers as submission-completion pairs.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "camera.hpp"
#include "sim_backend.hpp"
#include "sim_fixture.hpp"
#include "tavro/usb_record.hpp"

namespace tavro::test {

inline constexpr std::uint16_t kPanasonicVendor = 0x04DA;

// A path in the temporary folder, unique to this process; removed when the
// object goes.
class TempPath {
 public:
  explicit TempPath(const std::string& name)
      : path_(std::filesystem::temp_directory_path() /
              ("tavro_" + std::to_string(::getpid()) + "_" + name)) {
    std::filesystem::remove_all(path_);
  }
  ~TempPath() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

inline Bytes read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file_bytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// The library of recordings in the source tree.
inline std::string recording_path(const std::string& name) {
  return std::string(TAVRO_SOURCE_DIR) + "/tests/recordings/" + name;
}

// A command container with its parameters.
inline Bytes command(std::uint16_t op, std::uint32_t tid, std::vector<std::uint32_t> params = {}) {
  Bytes payload;
  for (std::uint32_t p : params) append_le(payload, p, 4);
  return container(1, op, tid, payload);
}

// One bulk read of `size` bytes.
inline Bytes read_in(usb::DeviceHandle& h, std::size_t size = 512) {
  Bytes buf(size);
  buf.resize(h.bulk_read(0x81, buf, 100));
  return buf;
}

// The header fields of a container at the start of `b`.
struct Header {
  std::uint32_t length = 0;
  std::uint16_t type = 0;
  std::uint16_t code = 0;
  std::uint32_t tid = 0;
  friend bool operator==(const Header&, const Header&) = default;
};
inline Header header_of(const Bytes& b, std::size_t at = 0) {
  return {get_u32(b, at), get_u16(b, at + 4), get_u16(b, at + 6), get_u32(b, at + 8)};
}

// A recorded transfer: its submission and its completion.
struct RecordedTransfer {
  usb::UsbmonEvent s;
  usb::UsbmonEvent c;
};

// The transfers of a recording in completion order; fails the test when a
// submission has no completion or a completion no submission.
inline std::vector<RecordedTransfer> transfers_of(const usb::Recording& r) {
  std::vector<RecordedTransfer> out;
  std::map<std::uint64_t, usb::UsbmonEvent> open;
  for (const auto& e : r.events) {
    if (e.type == 'S') {
      EXPECT_TRUE(open.emplace(e.id, e).second) << "two submissions with ID " << e.id;
      continue;
    }
    auto it = open.find(e.id);
    EXPECT_NE(it, open.end()) << "a completion without its submission, ID " << e.id;
    if (it == open.end()) continue;
    out.push_back({it->second, e});
    open.erase(it);
  }
  EXPECT_TRUE(open.empty()) << open.size() << " submissions without completion";
  return out;
}

// The blocks of a pcapng file as they stand, for tests that change them.
struct Block {
  std::size_t at;
  std::uint32_t type;
  std::uint32_t length;
};

inline std::vector<Block> blocks_of(const Bytes& file) {
  std::vector<Block> out;
  for (std::size_t at = 0; at + 8 <= file.size();) {
    out.push_back({at, get_u32(file, at), get_u32(file, at + 4)});
    at += get_u32(file, at + 4);
  }
  return out;
}

inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Masks the members whose values are times (they differ from run to run)
// and puts the folder the session wrote to back as @DIR@.
inline std::string masked_replies(std::string text, const std::string& dir = {}) {
  if (!dir.empty()) {
    for (std::size_t at; (at = text.find(dir)) != std::string::npos;)
      text.replace(at, dir.size(), "@DIR@");
  }
  static const std::regex times(
      R"re("(latency_ms|ms|confirm_age_s|age_s|ms_to_files|released_at)": (-?[0-9][0-9.eE+-]*|null))re");
  return std::regex_replace(text, times, "\"$1\": <time>");
}

// The requests of a session with @DIR@ made `dir`.
inline std::string session_input(const std::string& jsonl_path, const std::string& dir) {
  std::string text = read_text(jsonl_path);
  for (std::size_t at; (at = text.find("@DIR@")) != std::string::npos;) text.replace(at, 5, dir);
  return text;
}

}  // namespace tavro::test
