// Frames a second that a host gets by polling "liveview" through the
// service: the real tavro_helper on pipes, its simulated camera giving
// 1280 x 720 JPEG frames (a real body's live view) at 30 a second
// (liveview_fps=30), the host sending the next request as soon as a reply
// comes. Side by side: the camera's rate, and the same polling against a
// camera that answers every frame at once (the service's own ceiling).
// Each row is polled for its seconds, in the frame's base64 in the reply and
// written to a file ("out"). Prints a table; asserts nothing, and exits 1
// only when a request fails or the service cannot run.
//
//   tavro_liveview_rate [--seconds S] [--short]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "picture.hpp"
#include "statistics.hpp"
#include "temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Row {
  double camera_fps = 0;  // 0: every frame at once
  bool to_file = false;
  bool large = false;  // the frame padded to kLargeFrame bytes
};

// A busier scene's frame: the same 1280 x 720 picture with comment
// segments making it up to this size.
constexpr std::size_t kLargeFrame = 150'000;

struct Figures {
  double fps = 0;
  long frames = 0;
  long bytes = 0;        // of the last frame
  double median_ms = 0;  // one poll, request to reply
  double p99_ms = 0;
};

// A number member of a reply line, or -1.
long number_member(const std::string& line, const std::string& name) {
  const std::string key = "\"" + name + "\": ";
  const std::size_t at = line.find(key);
  if (at == std::string::npos) return -1;
  return std::strtol(line.c_str() + at + key.size(), nullptr, 10);
}

// The simulated camera's 1280 x 720 frame, comment segments (0xFFFE, at
// most 65,535 bytes each with their length) inserted after its start until
// it has `size` bytes.
std::string large_frame(const tavro::bench::TempDir& dir, std::size_t size) {
  tavro::sim::Bytes jpeg = tavro::sim::live_view_jpeg("1");
  tavro::sim::Bytes padding;
  while (jpeg.size() + padding.size() < size) {
    const std::size_t body = std::min<std::size_t>(65'533, size - jpeg.size() - padding.size() - 4);
    const std::size_t length = body + 2;
    padding.insert(padding.end(), {0xFF, 0xFE, static_cast<std::uint8_t>(length >> 8),
                                   static_cast<std::uint8_t>(length & 0xFF)});
    padding.insert(padding.end(), body, 0x20);
  }
  jpeg.insert(jpeg.begin() + 2, padding.begin(), padding.end());
  const std::string file = (dir / "large.jpg").string();
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
  return file;
}

std::string cameras_file(const tavro::bench::TempDir& dir, const Row& row) {
  const std::string file = (dir / "liveview.cameras").string();
  std::ofstream out(file);
  out << "model=DC-S5M2, pictures, liveview_fps=" << row.camera_fps;
  if (row.large) out << ", liveview=" << large_frame(dir, kLargeFrame);
  out << "\n";
  return file;
}

// Polls for `seconds` after one frame that starts the camera's clock.
Figures poll(const Row& row, double seconds, const tavro::bench::TempDir& dir) {
  tavro::bench::ChildProcess helper(
      {TAVRO_LIVEVIEW_HELPER, "--simulated-camera=" + cameras_file(dir, row)},
      tavro::bench::ChildProcess::Errors::discard, std::chrono::seconds(10));
  const std::string connect = helper.request(R"({"id": 1, "cmd": "connect"})");
  if (connect.find("\"ok\": true") == std::string::npos) throw std::runtime_error(connect);
  const std::string request = row.to_file ? R"({"id": 2, "cmd": "liveview", "out": ")" +
                                                (dir / "frame.jpg").string() + "\"}"
                                          : std::string(R"({"id": 2, "cmd": "liveview"})");
  Figures f;
  const auto check = [&](const std::string& reply) {
    if (reply.find("\"ok\": true") == std::string::npos) throw std::runtime_error(reply);
    f.bytes = number_member(reply, "bytes");
  };
  check(helper.request(request));
  std::vector<double> polls;
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto last = start;
  while (last < end) {
    check(helper.request(request));
    const auto now = Clock::now();
    polls.push_back(std::chrono::duration<double, std::milli>(now - last).count());
    last = now;
  }
  f.frames = static_cast<long>(polls.size());
  f.fps = static_cast<double>(f.frames) / std::chrono::duration<double>(last - start).count();
  f.median_ms = tavro::bench::median(polls);
  f.p99_ms = tavro::bench::percentile(polls, 0.99);
  helper.request(R"({"id": 3, "cmd": "quit"})");
  if (helper.wait() != 0) throw std::runtime_error("the service did not end cleanly");
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--short") {
      seconds = 0.5;
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--seconds S] [--short]\n", argv[0]);
      return 2;
    }
  }
  try {
    tavro::bench::TempDir dir("tavro_liveview_rate");
    std::printf("%-24s %-8s %12s %10s %8s %12s %10s\n", "camera", "frame", "frame bytes",
                "host fps", "frames", "poll median", "poll p99");
    for (const Row row :
         {Row{30, false, false}, Row{30, true, false}, Row{30, false, true}, Row{30, true, true},
          Row{0, false, false}, Row{0, true, false}, Row{0, false, true}, Row{0, true, true}}) {
      const Figures f = poll(row, seconds, dir);
      const std::string camera = row.camera_fps > 0 ? "30 frames a second" : "every frame at once";
      std::printf("%-24s %-8s %12ld %10.1f %8ld %9.2f ms %7.2f ms\n", camera.c_str(),
                  row.to_file ? "file" : "base64", f.bytes, f.fps, f.frames, f.median_ms, f.p99_ms);
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavro_liveview_rate: %s\n", e.what());
    return 1;
  }
  return 0;
}
