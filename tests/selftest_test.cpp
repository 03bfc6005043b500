// The self-test executable as it ships: its report on standard output and
// its log lines on standard error, with the simulated camera and with none.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "selftest_report.hpp"
#include "temp_dir.hpp"

#ifndef TAVRO_SELFTEST_BIN
#error "TAVRO_SELFTEST_BIN must name the self-test executable"
#endif

namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Each;
using ::testing::MatchesRegex;

struct Outcome {
  int status = -1;
  std::string out;
  std::vector<std::string> err_lines;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Outcome run_selftest(const std::string& args) {
  const tavro::bench::TempDir dir("tavro_selftest");
  const fs::path out = dir / "out", err = dir / "err";
  const std::string cmd = std::string("'") + TAVRO_SELFTEST_BIN + "' " + args + " </dev/null >'" +
                          out.string() + "' 2>'" + err.string() + "'";
  Outcome r;
  const int raw = std::system(cmd.c_str());
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = slurp(out);
  std::istringstream lines(slurp(err));
  for (std::string l; std::getline(lines, l);) r.err_lines.push_back(l);
  return r;
}

TEST(Selftest, ReportWithTheSimulatedCamera) {
  const Outcome r = run_selftest("--simulated-camera");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, tavro::test::selftest_report_of_a_working_camera());
  // Every record, debug included, as LEVEL:logger:message.
  EXPECT_THAT(r.err_lines,
              Each(MatchesRegex("(DEBUG|INFO|WARNING|ERROR):tavro_(ptp|selftest):.+")));
  // The body tested is named there, not in the report.
  EXPECT_THAT(r.err_lines, Contains(tavro::test::selftest_camera_record("DC-S5M2", "SIM0001")));
  EXPECT_THAT(r.err_lines, Contains("INFO:tavro_ptp:Found camera: 04da:2382"));
  EXPECT_THAT(r.err_lines, Contains("DEBUG:tavro_ptp:Session opened"));
  EXPECT_THAT(r.err_lines, Contains("INFO:tavro_ptp:Capture triggered successfully"));
  ASSERT_FALSE(r.err_lines.empty());
  EXPECT_EQ(r.err_lines.back(), "DEBUG:tavro_ptp:Session closed");
}

// The build machines have no Panasonic camera on their USB buses.
TEST(Selftest, ReportWithoutACamera) {
  const Outcome r = run_selftest("");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, tavro::test::selftest_report_without_a_camera());
  EXPECT_THAT(r.err_lines, ::testing::IsEmpty());
}

// The verdict and the exit status, case by case, each camera described in a
// file of its own (no camera at all: the real USB buses, which have none).
class SelftestVerdict : public ::testing::TestWithParam<tavro::test::SelftestCase> {};

TEST_P(SelftestVerdict, BannerAndExitStatus) {
  const tavro::test::SelftestCase& c = GetParam();
  std::string args;
  fs::path file;
  if (*c.camera != '\0') {
    file = fs::temp_directory_path() /
           ("tavro_selftest_" + std::to_string(::getpid()) + "_" + c.name + ".cameras");
    std::ofstream(file) << c.camera << "\n";
    args = "'--simulated-camera=" + file.string() + "'";
  }
  const Outcome r = run_selftest(args);
  if (!file.empty()) fs::remove(file);
  EXPECT_EQ(r.out, c.report);
  EXPECT_EQ(r.status, c.status);
  if (c.camera_record.empty()) {
    EXPECT_THAT(r.err_lines, Each(::testing::Not(::testing::HasSubstr(":tavro_selftest:"))));
  } else {
    EXPECT_THAT(r.err_lines, Contains(c.camera_record));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SelftestVerdict, ::testing::ValuesIn(tavro::test::selftest_cases()),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(Selftest, UnknownArgumentIsRefused) {
  const Outcome r = run_selftest("--bogus");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
  const Outcome bad_file = run_selftest("--simulated-camera=/nonexistent/tavro.cameras");
  EXPECT_EQ(bad_file.status, 2);
  EXPECT_EQ(bad_file.out, "");
}

}  // namespace
