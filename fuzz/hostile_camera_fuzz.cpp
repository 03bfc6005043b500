// Fuzz target: the whole service against a hostile camera.
//
// Threat model: a camera (broken firmware, a fake device, a damaged cable)
// controls every byte that comes back over USB and when it comes: lengths,
// container types, codes, transaction IDs, short and over-long reads, answers
// that come late or never, stalls and unplugging. The host is trusted but
// careless: request lines are chosen by the fuzzer too. The service must
// answer every line without crashing, reading outside a buffer or growing
// without bound, must never ask USB for a wait past its time-outs or sleep
// longer than a request asked for, and once the camera behaves again a
// "connect" and a "fire" must work: nothing a bad camera did may leave the
// transaction stream out of step for good.
//
// The camera is the simulated one, cutting its answers into packets and
// ending a full last packet with a zero-length one as hardware does; between
// it and the driver sits a USB handle that, while the fuzzer's input lasts,
// lets each bulk transfer through, holds it back, loses it, cuts it, garbles
// it, stalls it, fails it with an I/O error (its packets lost or not),
// overflows it, brings a zero-length packet or unplugs the camera. Whatever
// happened, every file an import saved holds exactly an object's bytes. Only the main thread reads
// the fuzzer's input: the event listener's interrupt reads pass straight through.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "camera.hpp"
#include "command_loop.hpp"
#include "sim_backend.hpp"
#include "tavro_helper.hpp"
#include "wrapped_usb.hpp"

namespace {

using namespace tavro;

// The longest time-out the driver may ask for (a download's), in ms.
constexpr unsigned kLongestTimeoutMs = 30'000;
// Holds and bulbs in the requests stay below this; so must every pause.
constexpr double kLongestPauseS = 10.0;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
  std::abort();
}

struct Script {
  FuzzedDataProvider* data = nullptr;
  bool hostile = true;  // false once the camera must behave
  std::shared_ptr<sim::SimBackend> backend;
  std::shared_ptr<sim::Camera> camera;
  sim::UsbIdentity identity;
  bool attached = true;

  bool active() const { return hostile && data->remaining_bytes() > 0; }

  void unplug() {
    if (!attached) return;
    backend->detach(camera);
    attached = false;
  }
  void plug_back() {
    if (attached) return;
    backend->attach(camera, identity);
    attached = true;
  }
};

class HostileHandle final : public sim::ForwardingHandle {
 public:
  HostileHandle(std::shared_ptr<usb::DeviceHandle> inner, Script& script)
      : ForwardingHandle(std::move(inner)), script_(script) {}

  std::size_t bulk_write(std::uint8_t endpoint, std::span<const std::uint8_t> bytes,
                         unsigned timeout_ms) override {
    check_timeout(timeout_ms);
    if (!script_.active()) return inner().bulk_write(endpoint, bytes, timeout_ms);
    switch (script_.data->ConsumeIntegralInRange(0, 7)) {
      case 0:  // never arrives
        throw usb::UsbTimeout();
      case 1:  // arrives, but the host is not told so
        inner().bulk_write(endpoint, bytes, timeout_ms);
        throw usb::UsbTimeout();
      case 2:
        throw usb::UsbError(usb::kErrorPipe);
      case 3:
        script_.unplug();
        return inner().bulk_write(endpoint, bytes, timeout_ms);
      case 4:  // an I/O error: the camera did not take it
        throw usb::UsbError(usb::kErrorIo);
      default:
        return inner().bulk_write(endpoint, bytes, timeout_ms);
    }
  }

  std::size_t bulk_read(std::uint8_t endpoint, std::span<std::uint8_t> buf,
                        unsigned timeout_ms) override {
    check_timeout(timeout_ms);
    if (!script_.active()) return inner().bulk_read(endpoint, buf, timeout_ms);
    FuzzedDataProvider& d = *script_.data;
    switch (d.ConsumeIntegralInRange(0, 15)) {
      case 0:  // late: the answer stays queued for a later read
        throw usb::UsbTimeout();
      case 1: {  // lost: read and dropped
        inner().bulk_read(endpoint, buf, timeout_ms);
        throw usb::UsbTimeout();
      }
      case 2: {  // cut short
        const std::size_t n = inner().bulk_read(endpoint, buf, timeout_ms);
        return d.ConsumeIntegralInRange<std::size_t>(0, n);
      }
      case 3: {  // garbled: a few bytes of the real answer overwritten
        const std::size_t n = inner().bulk_read(endpoint, buf, timeout_ms);
        for (int i = d.ConsumeIntegralInRange(1, 4); i > 0 && n > 0; --i) {
          buf[d.ConsumeIntegralInRange<std::size_t>(0, n - 1)] = d.ConsumeIntegral<std::uint8_t>();
        }
        return n;
      }
      case 4: {  // made up whole, of any length the buffer takes
        const std::size_t n =
            d.ConsumeIntegralInRange<std::size_t>(0, std::min<std::size_t>(buf.size(), 1024));
        const auto bytes = d.ConsumeBytes<std::uint8_t>(n);
        std::copy(bytes.begin(), bytes.end(), buf.begin());
        return bytes.size();
      }
      case 5:
        throw usb::UsbError(usb::kErrorPipe);
      case 6:
        script_.unplug();
        return inner().bulk_read(endpoint, buf, timeout_ms);
      case 7:  // an I/O error that lost the transfer's packets
        inner().bulk_read(endpoint, buf, timeout_ms);
        throw usb::UsbError(usb::kErrorIo);
      case 8:  // an I/O error before anything moved
        throw usb::UsbError(d.ConsumeBool() ? usb::kErrorIo : usb::kErrorOverflow);
      case 9:  // a zero-length packet
        return 0;
      default:
        return inner().bulk_read(endpoint, buf, timeout_ms);
    }
  }

 private:
  static void check_timeout(unsigned timeout_ms) {
    if (timeout_ms == 0 || timeout_ms > kLongestTimeoutMs) {
      fail("a bulk transfer asked for a time-out of " + std::to_string(timeout_ms) + " ms");
    }
  }

  Script& script_;
};

// A hold or bulb time: never above the longest pause, so that any longer
// pause is the service's own doing.
std::string duration(FuzzedDataProvider& d) {
  switch (d.ConsumeIntegralInRange(0, 3)) {
    case 0:
      return "Infinity";
    case 1:
      return "-1";
    case 2:
      return "\"5\"";
    default:
      return std::to_string(d.ConsumeFloatingPointInRange(0.0, kLongestPauseS));
  }
}

std::string number(FuzzedDataProvider& d) {
  switch (d.ConsumeIntegralInRange(0, 5)) {
    case 0:
      return std::to_string(d.ConsumeIntegral<std::int64_t>());
    case 1:
      return std::to_string(d.ConsumeIntegralInRange(0, 5));
    case 2:
      return "NaN";
    case 3:
      return "\"auto\"";
    case 4:
      return "1e400";
    default:
      return std::to_string(d.ConsumeFloatingPointInRange(0.0, 100.0));
  }
}

// A request line: one of the service's commands with fuzzer-chosen members,
// or any text at all. Not "list" (it ends the system's camera daemons) and
// not "quit".
std::string request(FuzzedDataProvider& d, const std::string& dir) {
  switch (d.ConsumeIntegralInRange(0, 10)) {
    case 0:
      return R"({"id": 1, "cmd": "connect", "address": 5, "bus": 1})";
    case 1:
      return R"({"id": 2, "cmd": "status"})";
    case 2:
      return R"({"id": 3, "cmd": "fire", "iso": )" + number(d) + R"(, "aperture": )" + number(d) +
             R"(, "shutter_s": )" + number(d) + "}";
    case 3:
      return R"({"id": 4, "cmd": "fire", "bulb_s": )" + duration(d) + "}";
    case 4:
      return R"({"id": 5, "cmd": "fire", "hold_s": )" + duration(d) + "}";
    case 5:
      return R"({"id": 6, "cmd": "manual_check"})";
    case 6:
      return R"({"id": 7, "cmd": "storage"})";
    case 7:
      return R"({"id": 8, "cmd": "connect"})";
    case 8:
      return R"({"id": 9, "cmd": "import", "dir": ")" + dir + R"(", "limit": 3})";
    case 9:
      return R"({"id": 10, "cmd": "files", "limit": 3})";
    default: {
      std::string line = d.ConsumeRandomLengthString(256);
      if (line.find("list") != std::string::npos || line.find("quit") != std::string::npos) {
        return "{}";
      }
      return line;
    }
  }
}

// A folder of the run's own, for the imports.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/tavro_fuzz_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) fail("mkdtemp");
    path = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Every file in the folder holds exactly the bytes of one of the camera's
// objects, and no temporary is left.
void check_saved_files(const std::string& dir, const sim::Camera& camera) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const sim::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool matched = false;
    for (const auto& object : camera.objects()) {
      if (object.size != bytes.size()) continue;
      if (camera.object_bytes(object.handle) == bytes) {
        matched = true;
        break;
      }
    }
    if (!matched) fail("a saved file is no object's bytes: " + entry.path().string());
  }
}

void pause_checked(double seconds) {
  if (!(seconds >= 0.0 && seconds <= kLongestPauseS)) {
    fail("a pause of " + std::to_string(seconds) + " s");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  FuzzedDataProvider data(bytes, size);
  Script script;
  script.data = &data;
  script.backend = std::make_shared<sim::SimBackend>();
  script.camera = std::make_shared<sim::Camera>();
  script.identity.bus = 1;
  script.identity.address = 5;
  script.identity.serial = "SIM0001";
  script.camera->set_capture_format(sim::CaptureFormat::kRawJpeg);
  script.camera->set_capture_sizes(70'000, 1'100);
  if (data.ConsumeBool()) {
    script.camera->set_packet_size(64);
    script.identity.bulk_packet_size = 64;
  }
  script.backend->attach(script.camera, script.identity);
  TempDir dir;
  auto hostile = std::make_shared<sim::WrappingBackend>(
      script.backend, [&script](std::shared_ptr<usb::DeviceHandle> inner) {
        return std::make_shared<HostileHandle>(std::move(inner), script);
      });

  helper::Helper service(hostile);
  service.set_sleeper(pause_checked);
  std::string reply;
  for (int lines = 0; lines < 64 && data.remaining_bytes() > 0; ++lines) {
    helper::handle_line(service, *hostile, request(data, dir.path), reply);
    if (service.cam()) service.cam()->set_sleeper(pause_checked);
  }

  // The camera behaves from here on, plugged in again if it was pulled.
  script.hostile = false;
  script.plug_back();
  helper::handle_line(service, *hostile, R"({"id": 1, "cmd": "connect", "address": 5, "bus": 1})",
                      reply);
  if (reply.find(R"("ok": true)") == std::string::npos) fail("connect after the faults: " + reply);
  helper::handle_line(
      service, *hostile,
      R"({"id": 2, "cmd": "fire", "iso": 400, "aperture": 5.6, "shutter_s": 0.004})", reply);
  if (reply.find(R"("fired": true)") == std::string::npos) {
    // A release-stop that the faults kept from the camera leaves its shutter
    // open, and a camera in a bulb refuses a shot: no fault of the stream.
    // The settings the fire wrote must still read back in step.
    if (!script.camera->bulb_open() || reply.find(R"("set_ok": true)") == std::string::npos) {
      fail("fire after the faults: " + reply);
    }
    helper::handle_line(service, *hostile, R"({"id": 3, "cmd": "status"})", reply);
    if (reply.find(R"("settings": {"iso": 400, "aperture": 5.6, "shutter_speed": 250})") ==
        std::string::npos) {
      fail("status after the faults, the shutter held open: " + reply);
    }
  }
  service.close();
  check_saved_files(dir.path, *script.camera);
  return 0;
}
