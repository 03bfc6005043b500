// The service's command line: --help, --version, unknown options.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "run_program.hpp"
#include "tavro/json.hpp"

namespace tavro::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A request waits on stdin during the run, so output without "ok" shows that the option ends the
// program before the line protocol starts.
TEST(HelperCli, HelpNamesTheOptionsAndExitsZero) {
  const ProgramRun run = run_program(TAVRO_HELPER_BIN, {"--help"}, "{\"cmd\": \"list\"}\n");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_THAT(run.out, HasSubstr("--simulated-camera"));
  EXPECT_THAT(run.out, HasSubstr("--version"));
  EXPECT_THAT(run.out, HasSubstr("--help"));
  EXPECT_EQ(run.out.find("\"ok\""), std::string::npos) << "no request was served";
}

// --help names the commands "hello" answers, all of them and in its order.
TEST(HelperCli, HelpNamesEveryCommandHelloAnswers) {
  const ProgramRun hello = run_program(TAVRO_HELPER_BIN, {}, "{\"cmd\": \"hello\"}\n");
  std::string error;
  const auto reply = json::parse(hello.out, &error);
  // The loop below dereferences what find returns, so the test has to stop here if the reply does
  // not parse or lacks "commands".
  ASSERT_TRUE(reply && reply->find("commands")) << hello.out << error;
  std::string names;
  for (const json::Value& c : reply->find("commands")->as_array()) {
    // The separator goes in front of each name but the first: "a" and "b" give "a, b".
    names += (names.empty() ? "" : ", ") + c.as_string();
  }
  const ProgramRun help = run_program(TAVRO_HELPER_BIN, {"--help"});
  // The list may be wrapped over lines.
  std::string flat = help.out;
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  // The fixed text on both sides anchors the list, so a command missing from either end of the
  // help text, or added there, breaks the match just as a changed order does.
  EXPECT_THAT(flat, HasSubstr("Commands: " + names + " (")) << help.out;
}

TEST(HelperCli, VersionPrintsTheVersionAndExitsZero) {
  const ProgramRun run = run_program(TAVRO_HELPER_BIN, {"--version"}, "{\"cmd\": \"list\"}\n");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "tavro_helper " TAVRO_VERSION "\n");
}

struct BadArgs {
  const char* name;
  std::vector<std::string> args;
  const char* named;
};

class HelperCliRefuses : public ::testing::TestWithParam<BadArgs> {};

TEST_P(HelperCliRefuses, NamesTheOffenderAndExitsTwo) {
  // The request on stdin would draw a reply if the service started, so the empty output below
  // shows that a bad argument stops it first.
  const ProgramRun run = run_program(TAVRO_HELPER_BIN, GetParam().args, "{\"id\": 1}\n");
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, StartsWith("tavro_helper: "));
  EXPECT_THAT(run.err, HasSubstr(GetParam().named));
  EXPECT_THAT(run.err, HasSubstr("--help"));
}

INSTANTIATE_TEST_SUITE_P(
    Args, HelperCliRefuses,
    ::testing::Values(BadArgs{"UnknownOption", {"--bogus"}, "--bogus"},
                      BadArgs{"UnknownAfterAKnownOne", {"--simulated-camera", "--fast"}, "--fast"},
                      BadArgs{"StrayWord", {"camera"}, "camera"},
                      BadArgs{"DescriptionFileAfterASpace",
                              {"--simulated-camera", "studio.cameras"},
                              "not expected: studio.cameras; did you mean "
                              "--simulated-camera=studio.cameras?"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(HelperCli, WithoutOptionsItServesTheLineProtocol) {
  const ProgramRun run = run_program(TAVRO_HELPER_BIN, {}, "{\"id\": 1, \"cmd\": \"nope\"}\n");
  // A refused command is an answer on standard output, not a failure of the program: once the
  // input ends, the exit code is still 0.
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "{\"id\": 1, \"ok\": false, \"error\": \"unknown cmd nope\"}\n");
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace tavro::test
