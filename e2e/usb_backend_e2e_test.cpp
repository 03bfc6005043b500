// The libusb backend of the USB seam, driven directly against emulated
// cameras: enumeration, descriptors, configuration, kernel-driver detach,
// claims, bulk and interrupt transfers from two threads, time-outs,
// cancellation, unplugging and reset.
//
// The binary runs itself under the emulated device host, with the cameras of
// kCameras, so that every process (every test, under CTest) starts from a
// fresh bus. Tests that change a camera for good use a camera of their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tavro/usb.hpp"

namespace tavro::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAre;
using Bytes = std::vector<std::uint8_t>;

// Index in this list = camera number on the control channel. Every camera
// has its endpoints where the tests reach them (kBulkOut, kBulkIn,
// kInterruptIn): a camera at an even address is placed there by its
// description. Every bulk-in pipe starts empty, so that each read the tests
// make meets the answer they expect.
const char* const kCameras[] = {
    "bus=1,address=5,stale_answer=off,serial=SN-5,event_delay_ms=600000",      // 0: the general one
    "bus=1,address=6,stale_answer=off,endpoints=0x01:0x81:0x82,no_interrupt",  // 1
    "bus=1,address=7,stale_answer=off,unconfigured",                           // 2
    "bus=1,address=8,stale_answer=off,endpoints=0x01:0x81:0x82,kernel_driver=sim_ptp",  // 3
    "bus=2,address=3,stale_answer=off,serial=BAD,serial_fails,product=0x2400",          // 4
    "bus=1,address=9,stale_answer=off,vendor=0x054c",  // 5: another vendor
    // 6: unplugged by a test, ending its transfers as Linux does
    "bus=1,address=10,stale_answer=off,endpoints=0x01:0x81:0x82,unplug_error=no_device",
    "bus=1,address=11,stale_answer=off,vanish_after_reset",                  // 7
    "bus=1,address=12,stale_answer=off,endpoints=0x01:0x81:0x82",            // 8: reset by a test
    "bus=1,address=13,stale_answer=off,extra_interface=0:6:0,image=100000",  // 9
    // 10 to 13: one each for the tests that open a session, which the
    // camera keeps for the life of the process.
    "bus=1,address=14,stale_answer=off,endpoints=0x01:0x81:0x82",
    "bus=1,address=15,stale_answer=off",
    "bus=1,address=16,stale_answer=off,endpoints=0x01:0x81:0x82,event_delay_ms=600000",
    "bus=1,address=17,stale_answer=off",
};
constexpr char kControlVar[] = "TAVRO_USB_HOST_CONTROL_FD";
constexpr std::uint16_t kPanasonic = 0x04DA;
constexpr std::uint8_t kBulkOut = 0x01;
constexpr std::uint8_t kBulkIn = 0x81;
constexpr std::uint8_t kInterruptIn = 0x82;

// One line to the host's control channel, and its reply.
std::string control(const std::string& command) {
  const char* fd_text = std::getenv(kControlVar);
  if (!fd_text) return "error not under the host";
  const int fd = std::atoi(fd_text);
  const std::string line = command + "\n";
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return "error write";
  }
  std::string reply;
  char c = 0;
  while (reply.size() < 4096) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0 || read(fd, &c, 1) != 1) return "error no reply";
    if (c == '\n') return reply;
    reply += c;
  }
  return reply;
}

std::shared_ptr<usb::Device> device_at(std::uint8_t address, std::uint16_t vendor = kPanasonic) {
  for (auto& d : usb::libusb_backend()->devices(vendor)) {
    if (d->address() == address) return d;
  }
  return nullptr;
}

std::shared_ptr<usb::DeviceHandle> open_at(std::uint8_t address) {
  auto d = device_at(address);
  if (!d) throw std::runtime_error("no device at address " + std::to_string(address));
  return d->open();
}

// True once no device answers at that address, within a bounded wait: udev
// tells libusb of a removal on libusb's own thread.
bool gone_from_bus(std::uint8_t address) {
  for (int i = 0; i < 200; ++i) {
    if (!device_at(address)) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

Bytes command(std::uint16_t code, std::uint32_t tid, std::vector<std::uint32_t> params = {}) {
  const auto length = static_cast<std::uint32_t>(12 + 4 * params.size());
  Bytes out;
  const auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put32(length);
  out.push_back(1);
  out.push_back(0);
  out.push_back(static_cast<std::uint8_t>(code));
  out.push_back(static_cast<std::uint8_t>(code >> 8));
  put32(tid);
  for (auto p : params) put32(p);
  return out;
}

Bytes read_bulk(usb::DeviceHandle& h, std::size_t max, unsigned timeout_ms = 5000) {
  Bytes buf(max);
  buf.resize(h.bulk_read(kBulkIn, buf, timeout_ms));
  return buf;
}

Bytes ok_response(std::uint32_t tid) {
  return {0x0C, 0, 0, 0, 3, 0, 0x01, 0x20, static_cast<std::uint8_t>(tid), 0, 0, 0};
}

// OpenSession on a claimed handle; returns the response container.
Bytes open_session(usb::DeviceHandle& h, std::uint32_t tid = 1) {
  const Bytes c = command(0x1002, tid, {1});
  EXPECT_EQ(h.bulk_write(kBulkOut, c, 5000), c.size());
  return read_bulk(h, 512);
}

template <typename F>
int usb_error_code(F&& f) {
  try {
    f();
  } catch (const usb::UsbTimeout&) {
    return usb::kErrorTimeout;
  } catch (const usb::UsbError& e) {
    return e.code();
  }
  return 0;
}

// ---- enumeration and descriptors ----

TEST(LibusbBackend, EnumeratesTheVendorsDevicesWithTheirDescriptors) {
  struct Seen {
    int bus, address, product, serial_index;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  for (const auto& d : usb::libusb_backend()->devices(kPanasonic)) {
    if (d->address() == 10 || d->address() == 11) continue;  // tests take these away
    EXPECT_EQ(d->descriptor().vendor_id, kPanasonic);
    seen.push_back(
        {d->bus_number(), d->address(), d->descriptor().product_id, d->descriptor().serial_index});
  }
  EXPECT_THAT(seen, UnorderedElementsAre(
                        Seen{1, 5, 0x2382, 3}, Seen{1, 6, 0x2382, 0}, Seen{1, 7, 0x2382, 0},
                        Seen{1, 8, 0x2382, 0}, Seen{2, 3, 0x2400, 3}, Seen{1, 12, 0x2382, 0},
                        Seen{1, 13, 0x2382, 0}, Seen{1, 14, 0x2382, 0}, Seen{1, 15, 0x2382, 0},
                        Seen{1, 16, 0x2382, 0}, Seen{1, 17, 0x2382, 0}));
  const auto other = usb::libusb_backend()->devices(0x054c);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0]->address(), 9);
  EXPECT_TRUE(usb::libusb_backend()->devices(0x1234).empty());
}

TEST(LibusbBackend, ReadsStringDescriptorsInTheDevicesLanguage) {
  auto h = open_at(5);
  EXPECT_THAT(h->string_descriptor(3), ElementsAre('S', 0, 'N', 0, '-', 0, '5', 0));
  EXPECT_THAT(h->string_descriptor(2),
              ElementsAre('D', 0, 'C', 0, '-', 0, 'S', 0, '5', 0, 'M', 0, '2', 0));
  // A string the device does not have: it stalls the request.
  EXPECT_EQ(usb_error_code([&] { h->string_descriptor(0x77); }), usb::kErrorPipe);
}

TEST(LibusbBackend, AFailingSerialReadIsAPipeError) {
  auto h = open_at(3);
  EXPECT_EQ(usb_error_code([&] { h->string_descriptor(3); }), usb::kErrorPipe);
  EXPECT_FALSE(h->string_descriptor(1).empty());  // the device itself still answers
}

TEST(LibusbBackend, CopiesTheActiveConfigurationInDescriptorOrder) {
  const usb::ConfigDescriptor c = open_at(13)->active_config();
  EXPECT_EQ(c.value, 1);
  ASSERT_EQ(c.interfaces.size(), 2u);
  EXPECT_EQ(c.interfaces[0].number, 0);
  EXPECT_EQ(c.interfaces[0].interface_class, 6);
  EXPECT_EQ(c.interfaces[0].interface_subclass, 0);
  EXPECT_TRUE(c.interfaces[0].endpoints.empty());
  const usb::InterfaceDescriptor& ptp = c.interfaces[1];
  EXPECT_EQ(ptp.number, 1);
  EXPECT_EQ(ptp.interface_class, 6);
  EXPECT_EQ(ptp.interface_subclass, 1);
  EXPECT_EQ(ptp.interface_protocol, 1);
  ASSERT_EQ(ptp.endpoints.size(), 3u);
  EXPECT_EQ(ptp.endpoints[0].address, kBulkIn);
  EXPECT_EQ(ptp.endpoints[0].attributes, 2);
  EXPECT_EQ(ptp.endpoints[0].max_packet_size, 512);
  EXPECT_EQ(ptp.endpoints[1].address, kBulkOut);
  EXPECT_EQ(ptp.endpoints[2].address, kInterruptIn);
  EXPECT_EQ(ptp.endpoints[2].attributes, 3);
}

TEST(LibusbBackend, AnUnconfiguredDeviceIsConfiguredOnRequest) {
  auto h = open_at(7);
  EXPECT_EQ(usb_error_code([&] { h->active_config(); }), usb::kErrorNotFound);
  EXPECT_EQ(usb_error_code([&] { h->claim_interface(0); }), usb::kErrorNotFound);
  h->set_configuration(1);
  EXPECT_EQ(h->active_config().interfaces.size(), 1u);
  // Another handle sees the configuration too: it is the device's.
  EXPECT_EQ(open_at(7)->active_config().value, 1);
  h->claim_interface(0);
  EXPECT_EQ(open_session(*h), ok_response(1));
}

TEST(LibusbBackend, SettingTheConfigurationUnderAClaimIsBusy) {
  auto h = open_at(5);
  h->claim_interface(0);
  EXPECT_EQ(usb_error_code([&] { h->set_configuration(1); }), usb::kErrorBusy);
}

// ---- kernel driver and claims ----

TEST(LibusbBackend, DetachesAKernelDriverBeforeClaiming) {
  auto h = open_at(8);
  EXPECT_TRUE(h->kernel_driver_active(0));
  EXPECT_EQ(usb_error_code([&] { h->claim_interface(0); }), usb::kErrorBusy);
  h->detach_kernel_driver(0);
  EXPECT_FALSE(h->kernel_driver_active(0));
  EXPECT_EQ(usb_error_code([&] { h->detach_kernel_driver(0); }), usb::kErrorNotFound);
  h->claim_interface(0);
  EXPECT_EQ(open_session(*h), ok_response(1));
  EXPECT_FALSE(open_at(5)->kernel_driver_active(0));
}

TEST(LibusbBackend, AClaimHeldByAnotherHandleIsBusyUntilReleased) {
  auto first = open_at(17);
  auto second = open_at(17);
  first->claim_interface(0);
  first->claim_interface(0);  // claiming again on the same handle is harmless
  EXPECT_EQ(usb_error_code([&] { second->claim_interface(0); }), usb::kErrorBusy);
  first->release_interface(0);
  second->claim_interface(0);
  // Destroying a handle gives up its claims.
  second.reset();
  auto third = open_at(17);
  third->claim_interface(0);
  EXPECT_EQ(open_session(*third), ok_response(1));
}

// ---- bulk transfers ----

TEST(LibusbBackend, RunsABulkTransaction) {
  auto h = open_at(14);
  h->claim_interface(0);
  EXPECT_EQ(open_session(*h), ok_response(1));
  // The camera keeps its session: a second OpenSession is answered 0x201E,
  // with the open session's ID as its parameter.
  const Bytes again = command(0x1002, 2, {1});
  h->bulk_write(kBulkOut, again, 5000);
  EXPECT_THAT(read_bulk(*h, 512),
              ElementsAre(0x10, 0, 0, 0, 3, 0, 0x1E, 0x20, 2, 0, 0, 0, 1, 0, 0, 0));
}

TEST(LibusbBackend, ABulkReadWithNothingToReadTimesOutAndTheNextOneWorks) {
  auto h = open_at(15);
  h->claim_interface(0);
  Bytes buf(512);
  EXPECT_THROW(h->bulk_read(kBulkIn, buf, 100), usb::UsbTimeout);
  EXPECT_THROW(h->bulk_read(kBulkIn, buf, 1), usb::UsbTimeout);
  EXPECT_EQ(open_session(*h), ok_response(1));
}

TEST(LibusbBackend, ALargeDataPhaseArrivesWhole) {
  auto h = open_at(13);
  h->claim_interface(1);
  EXPECT_EQ(open_session(*h), ok_response(1));
  // The one image on the card: the last handle listed.
  h->bulk_write(kBulkOut, command(0x1007, 2, {0xFFFFFFFF, 0, 0}), 5000);
  const Bytes handles = read_bulk(*h, 65536);
  ASSERT_GE(handles.size(), 20u);
  EXPECT_EQ(read_bulk(*h, 512), ok_response(2));
  const std::size_t n = handles[12];
  ASSERT_GE(n, 1u);
  std::uint32_t image = 0;
  std::memcpy(&image, &handles[12 + 4 * n], 4);

  h->bulk_write(kBulkOut, command(0x1009, 3, {image}), 5000);
  const Bytes first = read_bulk(*h, 65536);
  // More than a 16 KiB URB holds, in one transfer.
  ASSERT_EQ(first.size(), 65536u);
  std::uint32_t length = 0;
  std::memcpy(&length, first.data(), 4);
  EXPECT_EQ(length, 12u + 100000u);
  std::size_t total = first.size();
  while (total < length) total += read_bulk(*h, 65536).size();
  EXPECT_EQ(total, length);
  EXPECT_EQ(read_bulk(*h, 512), ok_response(3));
}

// ---- interrupt reads ----

TEST(LibusbBackend, AnInterruptReadDeliversAnEvent) {
  auto h = open_at(5);
  h->claim_interface(0);
  EXPECT_EQ(control("set 0 event=0xC108"), "ok");
  Bytes buf(64);
  buf.resize(h->interrupt_read(kInterruptIn, buf, 5000));
  EXPECT_THAT(buf, ElementsAre(0x0C, 0, 0, 0, 4, 0, 0x08, 0xC1, 0xFF, 0xFF, 0xFF, 0xFF));
  EXPECT_THROW(h->interrupt_read(kInterruptIn, buf, 50), usb::UsbTimeout);
}

TEST(LibusbBackend, AnEventDueLaterIsDeliveredWhenItIsDue) {
  auto h = open_at(5);
  h->claim_interface(0);
  EXPECT_EQ(control("set 0 event=0xC108:200"), "ok");
  Bytes buf(64);
  const std::size_t n = h->interrupt_read(kInterruptIn, buf, 10000);
  EXPECT_EQ(n, 12u);
  EXPECT_EQ(buf[6], 0x08);
  EXPECT_EQ(buf[7], 0xC1);
}

TEST(LibusbBackend, AStopRequestCancelsAnInterruptRead) {
  auto h = open_at(5);
  h->claim_interface(0);
  StopSource stop;
  auto reader = std::async(std::launch::async, [&] {
    Bytes buf(64);
    return usb_error_code([&] { h->interrupt_read(kInterruptIn, buf, 20000, stop.get_token()); });
  });
  std::this_thread::sleep_for(100ms);
  stop.request_stop();
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready) << "the read was not cancelled";
  EXPECT_EQ(reader.get(), usb::kErrorInterrupted);
  // The endpoint is usable again.
  EXPECT_EQ(control("set 0 event=0xC108"), "ok");
  Bytes buf(64);
  EXPECT_EQ(h->interrupt_read(kInterruptIn, buf, 5000), 12u);
}

TEST(LibusbBackend, AStopRequestedBeforeTheReadEndsItAtOnce) {
  auto h = open_at(5);
  h->claim_interface(0);
  EXPECT_EQ(control("set 0 event=0xC108"), "ok");
  StopSource stop;
  stop.request_stop();
  Bytes buf(64);
  // Even with an event waiting, a stopped read reads nothing.
  EXPECT_EQ(usb_error_code([&] { h->interrupt_read(kInterruptIn, buf, 20000, stop.get_token()); }),
            usb::kErrorInterrupted);
  EXPECT_EQ(h->interrupt_read(kInterruptIn, buf, 5000), 12u);
}

TEST(LibusbBackend, AnEndpointTheDeviceLacksFails) {
  auto h = open_at(6);
  h->claim_interface(0);
  Bytes buf(64);
  EXPECT_NE(usb_error_code([&] { h->interrupt_read(kInterruptIn, buf, 100); }), 0);
  EXPECT_EQ(open_session(*h), ok_response(1));
}

// The command service's shape: bulk transactions on the main thread while a
// listener reads the interrupt endpoint of the same handle.
TEST(LibusbBackend, BulkAndInterruptTransfersRunFromTwoThreadsAtOnce) {
  auto h = open_at(16);
  h->claim_interface(0);
  StopSource stop;
  std::atomic<int> events{0};
  std::thread listener([&, token = stop.get_token()] {
    Bytes buf(64);
    while (!token.stop_requested()) {
      try {
        if (h->interrupt_read(kInterruptIn, buf, 250, token) >= 12 && buf[6] == 0x08) ++events;
      } catch (const usb::UsbError&) {
      }
    }
  });
  EXPECT_EQ(open_session(*h), ok_response(1));
  constexpr int kEvents = 5;
  for (std::uint32_t tid = 2; tid < 60; ++tid) {
    if (tid % 10 == 0 && tid / 10 <= kEvents) {
      EXPECT_EQ(control("set 12 event=0xC108"), "ok");
    }
    h->bulk_write(kBulkOut, command(0x9402, tid, {0x02000021}), 5000);  // read the ISO
    const Bytes data = read_bulk(*h, 65536);
    ASSERT_EQ(data.size(), 24u) << "transaction " << tid;
    EXPECT_EQ(data[4], 2);
    EXPECT_EQ(data[20], 0x90);  // ISO 400
    EXPECT_EQ(data[21], 0x01);
    EXPECT_EQ(read_bulk(*h, 512), ok_response(tid));
  }
  for (const auto until = std::chrono::steady_clock::now() + 15s;
       events < kEvents && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  stop.request_stop();
  listener.join();
  EXPECT_EQ(events, kEvents);
}

// ---- reset and unplugging (cameras of their own) ----

TEST(LibusbBackend, AResetEndsTheCamerasSessionAndKeepsTheDevice) {
  auto h = open_at(12);
  h->claim_interface(0);
  EXPECT_EQ(open_session(*h), ok_response(1));
  h->reset_device();
  h->claim_interface(0);
  EXPECT_EQ(open_session(*h, 2), ok_response(2));  // a new session, not 0x201E
  EXPECT_NE(device_at(12), nullptr);
}

TEST(LibusbBackend, ADeviceThatDoesNotComeBackFromAReset) {
  auto h = open_at(11);
  h->claim_interface(0);
  EXPECT_EQ(usb_error_code([&] { h->reset_device(); }), usb::kErrorNotFound);
  EXPECT_TRUE(gone_from_bus(11));
}

TEST(LibusbBackend, UnpluggingEndsAReadInFlightAndEveryLaterTransfer) {
  auto h = open_at(10);
  h->claim_interface(0);
  EXPECT_EQ(open_session(*h), ok_response(1));
  auto reader = std::async(std::launch::async, [&] {
    Bytes buf(64);
    return usb_error_code([&] { h->interrupt_read(kInterruptIn, buf, 20000); });
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(control("unplug 6"), "ok");
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready) << "the read outlived the device";
  EXPECT_EQ(reader.get(), usb::kErrorNoDevice);
  const Bytes c = command(0x1001, 2);
  EXPECT_EQ(usb_error_code([&] { h->bulk_write(kBulkOut, c, 5000); }), usb::kErrorNoDevice);
  Bytes buf(512);
  EXPECT_EQ(usb_error_code([&] { h->bulk_read(kBulkIn, buf, 5000); }), usb::kErrorNoDevice);
  EXPECT_TRUE(gone_from_bus(10));
}

}  // namespace
}  // namespace tavro::e2e

// Runs the tests under the emulated device host unless already there.
int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing |= std::strcmp(argv[i], "--gtest_list_tests") == 0;
  if (!listing && !std::getenv(tavro::e2e::kControlVar)) {
    std::vector<std::string> args{TAVRO_USB_HOST_BIN};
    for (const char* c : tavro::e2e::kCameras) {
      args.push_back("--camera");
      args.push_back(c);
    }
    args.push_back("--");
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 125;
    args.emplace_back(self, static_cast<std::size_t>(n));
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<char*> exec_args;
    for (auto& a : args) exec_args.push_back(a.data());
    exec_args.push_back(nullptr);
    execv(exec_args[0], exec_args.data());
    std::perror("exec " TAVRO_USB_HOST_BIN);
    return 125;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
