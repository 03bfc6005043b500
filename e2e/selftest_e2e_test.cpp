// The driver's self-test as it ships, over the real libusb, against a
// simulated camera presented by umockdev. Its report is compared whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "host_process.hpp"
#include "selftest_report.hpp"

namespace tavro::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string& kRule = test::kSelftestRule;
const std::string& kBanner = test::kSelftestBanner;

struct SelftestRun {
  std::optional<int> status;
  std::string out;
  std::string err;
};

SelftestRun run_selftest(const std::vector<std::string>& cameras) {
  HostProcess host(cameras, {TAVRO_SELFTEST_BIN});
  host.close_input();
  SelftestRun r;
  r.out = host.read_rest(30s);
  r.status = host.wait(30s);
  r.err = host.error_output();
  return r;
}

TEST(SelftestE2e, ReportsAWorkingCamera) {
  const SelftestRun r = run_selftest({"address=5"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, test::selftest_report_of_a_working_camera());
  EXPECT_THAT(r.err, HasSubstr("INFO:tavro_ptp:Found camera: 04da:2382\n"));
  EXPECT_THAT(r.err, HasSubstr("DEBUG:tavro_ptp:Connected: OUT=0x01, IN=0x81\n"));
  EXPECT_THAT(r.err, HasSubstr("DEBUG:tavro_ptp:Session opened\n"));
  EXPECT_THAT(r.err, HasSubstr("DEBUG:tavro_ptp:Session closed\n"));
  EXPECT_THAT(r.err, HasSubstr(test::selftest_camera_record("DC-S5M2", "SIM0001") + "\n"));
}

// The tool's "list" on a bus with no camera fails as every command that
// finds none: status 1, the message on standard error, or one JSON failure.
TEST(ToolE2e, ListWithNoCameraExitsOne) {
  for (const bool as_json : {false, true}) {
    SCOPED_TRACE(as_json ? "--json" : "text");
    std::vector<std::string> program{TAVRO_PTP_BIN, "list"};
    if (as_json) program.emplace_back("--json");
    HostProcess host({}, program);
    host.close_input();
    const std::string out = host.read_rest(30s);
    EXPECT_EQ(host.wait(30s), 1);
    if (as_json) {
      EXPECT_EQ(out, "{\"ok\": false, \"error\": \"No Panasonic camera found on USB\"}\n");
    } else {
      EXPECT_EQ(out, "");
      EXPECT_THAT(host.error_output(), HasSubstr("No Panasonic camera found on USB"));
    }
  }
}

// The verdict and the exit status, case by case, over the real libusb: the
// same cases as the unit tests run on the in-process camera.
class SelftestE2eVerdict : public ::testing::TestWithParam<test::SelftestCase> {};

TEST_P(SelftestE2eVerdict, BannerAndExitStatus) {
  const test::SelftestCase& c = GetParam();
  std::vector<std::string> cameras;
  if (*c.camera != '\0') cameras.push_back(std::string("address=5,") + c.camera);
  const SelftestRun r = run_selftest(cameras);
  EXPECT_EQ(r.out, c.report) << r.err;
  EXPECT_EQ(r.status, c.status) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, SelftestE2eVerdict, ::testing::ValuesIn(test::selftest_cases()),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(SelftestE2e, ARefusedCaptureIsLoggedWithItsCode) {
  const SelftestRun r = run_selftest({"address=5,product=0x2481,refuse=0x9404:0x2019"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Testing capture...\n  \u2717 Capture failed\n\n" + kRule +
                               "\nFAILED! Not working: capture\n"));
  EXPECT_THAT(r.err, HasSubstr("INFO:tavro_ptp:Found camera: 04da:2481\n"));
  EXPECT_THAT(r.err, HasSubstr("ERROR:tavro_ptp:Capture failed: 0x2019\n"));
}

TEST(SelftestE2e, BindsAnUnconfiguredCameraWithAKernelDriver) {
  const SelftestRun r = run_selftest({"address=5,unconfigured,kernel_driver"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("SUCCESS! All controls working!\n"));
  EXPECT_THAT(r.err, HasSubstr("DEBUG:tavro_ptp:Detached kernel driver\n"));
}

TEST(SelftestE2e, ACameraWithoutTheRequiredEndpoints) {
  const SelftestRun r = run_selftest({"address=5,class=255"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, kBanner + "\nError: No PTP interface found on camera\n");
  EXPECT_THAT(r.out, Not(HasSubstr("SUCCESS")));
}

}  // namespace
}  // namespace tavro::e2e
