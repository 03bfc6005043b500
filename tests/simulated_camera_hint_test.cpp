// The hint the programs add when a description file follows
// --simulated-camera as a word of its own.
#include "simulated_camera_hint.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_program.hpp"

namespace tavro::test {
namespace {

// Checks the hint at two levels: table rows hand a command line and a ready-made refusal text
// straight to simulated_camera_hint, and a last test runs the built tool to find the same hint in
// its real output. Each row goes through one parameterized body that compares the whole returned
// string, so a new case needs only a new row. The rows depend on argument order and on the wording
// of the refusal, since the function gets nothing else to judge by.
struct HintCase {
  const char* name;
  std::vector<const char*> args;  // after the program's name
  // Written out by hand in each row; no parser runs here, so it need not be what a real parse of
  // args would yield.
  const char* refusal;
  // Empty where no hint may be given.
  const char* hint;
};

class SimulatedCameraHint : public ::testing::TestWithParam<HintCase> {};

TEST_P(SimulatedCameraHint, NamesTheFileOnlyWhenItWasRefused) {
  // The first element fills the program name's place, so a row with two args gives a count of 3.
  // No null pointer ends the array, so the count is the only bound the function may rely on.
  std::vector<const char*> argv = {"program"};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  EXPECT_EQ(
      sim::simulated_camera_hint(static_cast<int>(argv.size()), argv.data(), GetParam().refusal),
      GetParam().hint);
}

// Rows that expect a hint and rows that expect none differ in small ways. With "cam" after the
// option, "x/cam.cameras" holds it only as part of a word and gives nothing, while "x/cam cam"
// holds it first as a part and then whole, so a search that stopped at the first match would miss
// the hint. The lambda turns each row's name into the test's name, so names must be unique and
// hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimulatedCameraHint,
    ::testing::Values(HintCase{"FileAfterASpace",
                               {"--simulated-camera", "studio.cameras"},
                               "The following argument was not expected: studio.cameras",
                               "did you mean --simulated-camera=studio.cameras?"},
                      HintCase{"AmongOtherWords",
                               {"--simulated-camera", "a.cameras", "list", "more"},
                               "The following arguments were not expected: a.cameras more",
                               "did you mean --simulated-camera=a.cameras?"},
                      // A word the command line took (a subcommand, a folder) is not the file.
                      HintCase{"TheWordWasTaken",
                               {"tether", "--simulated-camera", "shots", "extra"},
                               "The following argument was not expected: extra",
                               ""},
                      HintCase{"OnlyPartOfAnotherWord",
                               {"--simulated-camera", "cam", "x/cam.cameras"},
                               "The following argument was not expected: x/cam.cameras",
                               ""},
                      HintCase{"PartOfAWordBeforeTheWholeOne",
                               {"--simulated-camera", "cam", "x/cam"},
                               "The following arguments were not expected: x/cam cam",
                               "did you mean --simulated-camera=cam?"},
                      HintCase{"AnotherRefusal",
                               {"--simulated-camera", "studio.cameras"},
                               "--record-limit: Value -1 not in range",
                               ""},
                      HintCase{"WithEquals",
                               {"--simulated-camera=studio.cameras", "stray"},
                               "The following argument was not expected: stray",
                               ""},
                      HintCase{"AnOptionNext",
                               {"--simulated-camera", "--bogus"},
                               "The following argument was not expected: --bogus",
                               ""}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// The tool says it where it refuses the command line, in text and in JSON;
// the word after --simulated-camera that is a subcommand stays one.
TEST(SimulatedCameraHint, TheToolAddsItToItsRefusal) {
  // Adjacent literals are joined at compile time, so the macro must expand to a string literal.
  const std::string file = TAVRO_SOURCE_DIR "/examples/cameras/studio.cameras";
  const ProgramRun text = run_program(TAVRO_PTP_BIN, {"--simulated-camera", file, "list"});
  EXPECT_EQ(text.exit_code, 2);
  // Matches refusal, separator and hint as one run of text, so the hint must directly follow the
  // refused file.
  EXPECT_THAT(text.err, ::testing::HasSubstr("not expected: " + file +
                                             "; did you mean --simulated-camera=" + file + "?"));
  const ProgramRun json =
      run_program(TAVRO_PTP_BIN, {"--simulated-camera", file, "list", "--json"});
  EXPECT_EQ(json.exit_code, 2);
  // With --json the message is looked for on standard output; the closing quote and brace pin the
  // hint to the end of the object.
  EXPECT_THAT(json.out, ::testing::HasSubstr("did you mean --simulated-camera=" + file + "?\"}"));
  // Follows the hint's own advice, showing that the suggested form is accepted and loads the
  // file's cameras.
  const ProgramRun meant = run_program(TAVRO_PTP_BIN, {"--simulated-camera=" + file, "list"});
  EXPECT_EQ(meant.exit_code, 0) << meant.err;
  EXPECT_THAT(meant.out, ::testing::HasSubstr("serial STUDIO-A"));
  const ProgramRun builtin = run_program(TAVRO_PTP_BIN, {"--simulated-camera", "list"});
  EXPECT_EQ(builtin.exit_code, 0) << builtin.err;
  // Success alone would not rule out a stray hint, so standard error is searched too.
  EXPECT_EQ(builtin.err.find("did you mean"), std::string::npos);
}

}  // namespace
}  // namespace tavro::test
