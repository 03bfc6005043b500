// An unplug as libusb on macOS reports it: the transfers in flight end with a
// transfer error (USB 2) or a cancel (USB 3), never "no device", and the
// camera is gone from the bus. The service answers every request as after
// any unplug, and the listener stops reaching USB.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "camera.hpp"
#include "sim_backend.hpp"
#include "tavro/usb.hpp"
#include "tavro_helper.hpp"
#include "wrapped_usb.hpp"

namespace tavro::helper {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// What reaches the camera's USB: once pulled, every transfer ends with the
// code the platform gives, and is counted.
struct Cable {
  std::atomic<bool> pulled{false};
  std::atomic<int> code{usb::kErrorIo};
  std::atomic<int> reads_after{0};  // interrupt reads that reached USB once pulled
};

class PulledHandle : public sim::ForwardingHandle {
 public:
  PulledHandle(std::shared_ptr<usb::DeviceHandle> inner, std::shared_ptr<Cable> cable)
      : ForwardingHandle(std::move(inner)), cable_(std::move(cable)) {}
  std::size_t bulk_write(std::uint8_t ep, std::span<const std::uint8_t> bytes,
                         unsigned timeout_ms) override {
    if (cable_->pulled) throw usb::UsbError(cable_->code);
    return ForwardingHandle::bulk_write(ep, bytes, timeout_ms);
  }
  std::size_t bulk_read(std::uint8_t ep, std::span<std::uint8_t> buf,
                        unsigned timeout_ms) override {
    if (cable_->pulled) throw usb::UsbError(cable_->code);
    return ForwardingHandle::bulk_read(ep, buf, timeout_ms);
  }
  std::size_t interrupt_read(std::uint8_t ep, std::span<std::uint8_t> buf, unsigned timeout_ms,
                             StopToken stop) override {
    if (cable_->pulled) {
      ++cable_->reads_after;
      throw usb::UsbError(cable_->code);
    }
    return ForwardingHandle::interrupt_read(ep, buf, timeout_ms, std::move(stop));
  }

 private:
  std::shared_ptr<Cable> cable_;
};

TEST(MacUnplug, ATransferErrorOrCancelOnACameraGoneFromTheBusIsAnUnplug) {
  struct Case {
    const char* what;
    int code;
  };
  const Case cases[] = {{"USB 2: the transfer ends with an error", usb::kErrorIo},
                        {"USB 3: the transfer is cancelled", usb::kErrorInterrupted}};
  const std::string gone = usb::error_text(usb::kErrorNoDevice);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto sim_backend = std::make_shared<sim::SimBackend>();
    auto camera = std::make_shared<sim::Camera>();
    sim_backend->attach(camera, {});
    auto cable = std::make_shared<Cable>();
    cable->code = c.code;
    auto backend = std::make_shared<sim::WrappingBackend>(
        sim_backend, [cable](std::shared_ptr<usb::DeviceHandle> inner) {
          return std::make_shared<PulledHandle>(std::move(inner), cable);
        });
    Helper helper(backend);
    auto line = [&](const std::string& request) {
      std::string reply;
      handle_line(helper, *backend, request, reply);
      return reply;
    };
    ASSERT_THAT(line(R"({"id": 1, "cmd": "connect"})"), HasSubstr(R"("ok": true)"));
    char tmpl[] = "/tmp/tavro_mac_unplug_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;

    sim_backend->detach(camera);
    cable->pulled = true;
    const std::string failed = R"({"id": 1, "ok": false, "error": ")" + gone + "\"}";
    EXPECT_EQ(line(R"({"id": 1, "cmd": "status"})"), failed);
    EXPECT_EQ(line(R"({"id": 1, "cmd": "import", "dir": ")" + dir + "\"}"), failed);
    EXPECT_EQ(line(R"({"id": 1, "cmd": "fire"})"), failed);
    EXPECT_EQ(line(R"({"id": 1, "cmd": "storage"})"),
              R"({"id": 1, "ok": true, "free_bytes": null, "error": ")" + gone + "\"}");
    // The listener learns of it too: whatever it had in flight, it sends
    // nothing more to the camera.
    const int reached = cable->reads_after;
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_LE(cable->reads_after - reached, 1);
    EXPECT_EQ(line(R"({"id": 1, "cmd": "connect"})"),
              R"({"id": 1, "ok": false, "error": "No Panasonic camera found on USB"})");
    helper.close();
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace tavro::helper
