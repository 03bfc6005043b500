// camera_profile.json beside the service: a missing file is no profile; a file
// that cannot be parsed is no profile either, and says so once on standard
// error, naming the file and the fault.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "helper_sim_fixture.hpp"
#include "tavro/log.hpp"
#include "temp_dir.hpp"

namespace tavro::helper {
namespace {

namespace fs = std::filesystem;

// Replaces the log sink for the length of one test, so a test can count the warnings and compare
// their text.
class ProfileWarning : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_sink(
        [this](log::Level level, std::string_view, std::string_view message) {
          // The message arrives as a view, so emplace_back stores an owned string that is still
          // valid when the test checks it.
          if (level >= log::Level::warning) warnings_.emplace_back(message);
        },
        log::Level::warning);
  }
  // The sink holds this fixture's pointer, so it must be replaced before the fixture is destroyed.
  void TearDown() override { log::use_bare_stderr(); }
  // The temporary stream replaces the old content and closes at the end of the statement, so the
  // next provider call reads the whole text.
  void write(const std::string& text) { std::ofstream(file_, std::ios::binary) << text; }

  // Must stay declared before file_, whose initializer uses it.
  const bench::TempDir dir_{"tavro_profile"};
  const fs::path file_ = dir_ / "camera_profile.json";
  std::vector<std::string> warnings_;
};

TEST_F(ProfileWarning, MissingFileIsNoProfileAndNoWarning) {
  auto provider = camera_profile_provider(file_);
  // A missing and a broken file both throw here; only the warning tells them apart.
  EXPECT_THROW(provider(), std::runtime_error);
  EXPECT_TRUE(warnings_.empty());
}

struct BrokenCase {
  const char* name;
  const char* text;
  const char* reason;
};

class BrokenProfile : public ProfileWarning, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenProfile, WarnsOnceNamingTheFileAndTheReason) {
  write(GetParam().text);
  auto provider = camera_profile_provider(file_);
  EXPECT_THROW(provider(), std::runtime_error);
  EXPECT_THROW(provider(), std::runtime_error);  // read again: no second line
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0],
            "Ignoring the camera profile " + file_.string() + ": " + GetParam().reason);
}

// The reason counts columns from 1 and characters from 0: the truncated text is 13 characters
// long, so its fault lies at the end, column 14, char 13.
INSTANTIATE_TEST_SUITE_P(
    Faults, BrokenProfile,
    ::testing::Values(BrokenCase{"Empty", "", "Expecting value: line 1 column 1 (char 0)"},
                      BrokenCase{"Truncated", "{\"iso_min\": 2",
                                 "Expecting ',' delimiter: line 1 column 14 (char 13)"},
                      BrokenCase{"NotAnObject", "[100]", "not a JSON object"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// One provider reads the file anew on each call. The faults "{" and "[1]" give two warnings; the
// good read between makes the repeated "[1]" count again, hence three.
TEST_F(ProfileWarning, ANewFaultOrTheSameAfterAMendIsReportedAgain) {
  auto provider = camera_profile_provider(file_);
  write("{");
  EXPECT_THROW(provider(), std::runtime_error);
  write("[1]");
  EXPECT_THROW(provider(), std::runtime_error);
  write("{\"iso_min\": 200}");
  CameraProfile profile = provider();
  EXPECT_EQ(std::get<std::int64_t>(profile.at("iso_min")), 200);
  write("[1]");
  EXPECT_THROW(provider(), std::runtime_error);
  EXPECT_EQ(warnings_.size(), 3u);
}

// The cut-off text names a minimum of 200, yet the request for 100 succeeds and reaches the
// camera: nothing is salvaged from a broken profile.
TEST_F(ProfileWarning, TheIsoWriteGoesOnUnchecked) {
  write("{\"iso_min\": 200,");
  session_test::SimSession s(camera_profile_provider(file_));
  s.connect_fresh();
  const auto reply = s.line(R"({"id": 1, "cmd": "fire", "iso": 100})");
  EXPECT_EQ(reply.rfind(R"({"id": 1, "ok": true, )", 0), 0u) << reply;
  EXPECT_EQ(s.camera->iso(), 100u);  // no minimum applied
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_NE(warnings_[0].find(file_.string()), std::string::npos);
}

}  // namespace
}  // namespace tavro::helper
