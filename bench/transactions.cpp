// The transactions each request of the service sends to a camera, counted
// from the simulated camera's record, and the time each takes on a body as
// slow as real ones (--real: every command waits as such a body answers:
// ObjectInfo 75 ms, a listing 2 ms and 20 us per handle, anything else
// 1.5 ms). The card holds --files earlier files in one folder.
//   tavro_transactions [--real] [--files N] [--wire]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "camera.hpp"
#include "sim_backend.hpp"
#include "tavro_helper.hpp"
#include "wrapped_usb.hpp"

namespace {

using namespace tavro;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kSlot1 = 0x00010001;

// Waits before each command as a real body takes to answer it.
class RealBodyHandle final : public sim::ForwardingHandle {
 public:
  // The object count is fixed when the handle is made, so a simulated listing costs the same for
  // the whole run, even after requests have stored more shots.
  RealBodyHandle(std::shared_ptr<usb::DeviceHandle> inner, std::size_t objects)
      : ForwardingHandle(std::move(inner)), objects_(objects) {}
  std::size_t bulk_write(std::uint8_t endpoint, std::span<const std::uint8_t> data,
                         unsigned timeout_ms) override {
    // Only a command container is delayed: its 12-byte header holds the type in bytes 4 and 5, low
    // byte first, and 1 means command. Data sent to the camera goes straight through, so a
    // transaction with a data phase waits once. The operation code is read the same way: bytes 07
    // 10 give 0x1007.
    if (data.size() >= 12 && data[4] == 1 && data[5] == 0) {
      const unsigned code = data[6] | data[7] << 8;
      std::this_thread::sleep_for(cost(code));
    }
    return ForwardingHandle::bulk_write(endpoint, data, timeout_ms);
  }

 private:
  std::chrono::microseconds cost(unsigned code) const {
    switch (code) {
      case sim::ptp::PTP_OC_GetObjectInfo:
        return std::chrono::microseconds(75'000);
      case sim::ptp::PTP_OC_GetObjectHandles:
        // With the default 200 files the handle is made with 204 objects, so a listing waits 2000
        // + 20 * 204 = 6080 us.
        return std::chrono::microseconds(2'000 + 20 * objects_);
      default:
        return std::chrono::microseconds(1'500);
    }
  }
  std::size_t objects_;
};

struct Row {
  const char* request;
  std::string line;
};

}  // namespace

// Builds one camera and one service, sends each row's JSON line through the command loop's
// handler, and reads what reached the camera from its record. With --real only the backend given
// to the service changes; the camera object and its record stay the same.
int main(int argc, char** argv) {
  bool real = false;
  bool show = false;  // --wire: each request's operation codes
  std::size_t files = 200;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--real") real = true;
    if (a == "--wire") show = true;
    // Takes the next argument as the count and steps over it. As the last argument, --files is
    // ignored; text that is not a number gives 0, a card without earlier files.
    if (a == "--files" && i + 1 < argc) files = std::strtoul(argv[++i], nullptr, 10);
  }
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/tavro_transactions_XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;

  auto sim_backend = std::make_shared<sim::SimBackend>();
  auto camera = std::make_shared<sim::Camera>();
  camera->set_capture_format(sim::CaptureFormat::kRawJpeg);
  camera->set_capture_sizes(30000, 10000);
  camera->set_event_delay(std::chrono::milliseconds(50));
  // Even indexes are stored as RAW and odd ones as JPEG, so 200 files make 100 of each.
  for (std::size_t i = 0; i < files; ++i)
    camera->store_image(kSlot1, i % 2 ? sim::ptp::PTP_OFC_EXIF_JPEG : sim::ptp::PTP_OFC_RAW, 1000);
  sim_backend->attach(camera, {});
  std::shared_ptr<usb::Backend> backend = sim_backend;
  if (real) {
    backend = std::make_shared<sim::WrappingBackend>(
        sim_backend, [files](std::shared_ptr<usb::DeviceHandle> inner) {
          return std::make_shared<RealBodyHandle>(std::move(inner), files + 4);
        });
  }
  helper::Helper service(backend);
  const std::string in_dir = R"(, "dir": ")" + dir + "\"";
  // The rows run in order on the same service and camera, so each starts from the state the
  // earlier ones left, and moving one can change the counts of others. The two shoot lines are
  // identical; only their place differs.
  const std::vector<Row> rows = {
      {"connect", R"({"cmd": "connect"})"},
      {"status", R"({"cmd": "status"})"},
      {"fire", R"({"cmd": "fire"})"},
      {"first shoot", R"({"cmd": "shoot")" + in_dir + "}"},
      {"later shoot", R"({"cmd": "shoot")" + in_dir + "}"},
      {"fire (for import)", R"({"cmd": "fire"})"},
      {"import", R"({"cmd": "import", "wait_s": 5)" + in_dir + "}"},
      {"files (limit 5)", R"({"cmd": "files", "limit": 5})"},
      {"download latest", R"({"cmd": "download", "latest": "any", "out": ")" + dir + "/latest\"}"},
      {"storage", R"({"cmd": "storage"})"},
      {"liveview", R"({"cmd": "liveview"})"},
  };
  std::printf("%-20s %12s %16s %10s\n", "request", "transactions", "before release", "ms");
  for (const Row& row : rows) {
    // Cleared before the clock starts, so the record covers this row alone and clearing it is not
    // timed.
    camera->clear_record();
    std::string reply;
    const auto t0 = Clock::now();
    helper::handle_line(service, *backend, row.line, reply);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const auto commands = camera->record().commands();
    // Counts the commands ahead of the first capture. Four commands with the capture third give 4
    // transactions and 2 before release; a row without a capture prints "-" instead of a count.
    std::size_t before = 0;
    bool released = false;
    for (const auto& c : commands) {
      if (c.code == sim::ptp::PANASONIC_OC_Capture) {
        released = true;
        break;
      }
      ++before;
    }
    std::printf("%-20s %12zu %16s %10.1f\n", row.request, commands.size(),
                released ? std::to_string(before).c_str() : "-", ms);
    // A failed request shows its reply under its row, but the run goes on and the exit status
    // stays 0.
    if (reply.find("\"ok\": false") != std::string::npos) std::printf("  %s\n", reply.c_str());
    if (show) {
      std::printf("  %s\n ", reply.c_str());
      for (const auto& c : commands) std::printf(" %04x", c.code);
      std::printf("\n");
    }
  }
  service.close();
  fs::remove_all(dir);
  return 0;
}
