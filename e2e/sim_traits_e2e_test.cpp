// The habits of real bodies that the simulated cameras have, seen through
// the emulated device host and the real libusb: what the shipped service meets
// when it talks to a camera as its description says.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host_process.hpp"

namespace tavro::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Generous bounds that only stop a hung run; nothing here measures speed.
constexpr milliseconds kReply = 15s;
constexpr milliseconds kExit = 15s;

// The service behind the host with these cameras.
struct Service {
  HostProcess host;
  explicit Service(const std::vector<std::string>& cameras)
      : host(cameras, std::vector<std::string>{TAVRO_HELPER_BIN}) {}
  ~Service() {
    host.request(R"({"id": 99, "cmd": "quit"})", kReply);
    host.wait(kExit);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  std::string ask(std::string_view line) {
    return host.request(line, kReply).value_or("<no reply: " + host.error_output() + ">");
  }
};

struct SerialCase {
  std::string name;
  std::string description;
  std::string serial;  // what "connect" reports
};

class Serial : public ::testing::TestWithParam<SerialCase> {};

TEST_P(Serial, TheBodyReportsTheSerialItsDescriptionGives) {
  Service service({GetParam().description});
  EXPECT_THAT(service.ask(R"({"id": 1, "cmd": "connect"})"),
              HasSubstr(R"("serial": ")" + GetParam().serial + R"(")"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Serial,
    ::testing::Values(SerialCase{"usb_serial", "typical,serial=E2E1", "E2E1"},
                      SerialCase{"device_serial", "serial=E2E2,device_serial=BODY-2", "BODY-2"},
                      SerialCase{"none", "address=5", "SIM0001"},
                      SerialCase{"real_timing", "typical,serial=E2E3,timing=real", "E2E3"}),
    [](const auto& param_info) { return param_info.param.name; });

// Pulled as macOS reports it, then plugged in again: the same body with the
// same serial at a new address, which "list" shows and "connect" by its
// serial binds.
class Replug : public ::testing::TestWithParam<std::string> {};

TEST_P(Replug, TheSameBodyComesBackAtANewAddress) {
  Service service({"address=5,serial=BODY-E,unplug_error=" + GetParam()});
  EXPECT_THAT(service.ask(R"({"id": 1, "cmd": "connect"})"), HasSubstr(R"("serial": "BODY-E")"));
  EXPECT_EQ(service.host.control("unplug 0"), "ok");
  EXPECT_EQ(service.ask(R"({"id": 2, "cmd": "list"})"), R"({"id": 2, "ok": true, "devices": []})");
  EXPECT_EQ(service.host.control("replug 0"), "ok 6");
  EXPECT_EQ(
      service.ask(R"({"id": 3, "cmd": "list"})"),
      R"({"id": 3, "ok": true, "devices": [{"bus": 1, "address": 6, "usb_serial": "BODY-E"}]})");
  EXPECT_THAT(service.ask(R"({"id": 4, "cmd": "connect", "usb_serial": "BODY-E"})"),
              HasSubstr(R"("ok": true, "model": "DC-S5M2", "serial": "BODY-E")"));
}

INSTANTIATE_TEST_SUITE_P(Cases, Replug, ::testing::Values("no_device", "io", "cancelled"));

}  // namespace
}  // namespace tavro::e2e
