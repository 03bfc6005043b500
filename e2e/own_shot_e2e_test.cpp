// "shoot" through the shipped service over the real libusb answers with its
// own release's files after what photographers meet: a refused shutter
// speed, a burst, events that come at once, a shoot that gave up on a camera
// whose events name nothing. Each shoot's files are compared by name and
// byte for byte with the objects its release stored on the emulated camera.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host_process.hpp"
#include "object_pattern.hpp"

namespace tavro::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr milliseconds kReply = 30s;  // only stops a hung run

// One action of a scenario. `fields` is raw JSON member text without braces, pasted as it stands
// into the command line, so it has to be valid JSON members with no comma at either end.
struct Step {
  // The kinds differ in what they check: `fire` demands a "fired": true reply, `shoot` ignores
  // what its reply says, so it may fail or time out, and `own` compares the files.
  enum Kind { fire, shoot, own, pause } kind;
  const char* fields = "";  // a pause: none; it lasts `ms`
  int ms = 0;
};

// `camera` is a comma-separated camera configuration that SetUp appends to "address=5,"; `name`
// becomes the suffix of the test's name.
struct Row {
  const char* name;
  const char* camera;
  std::vector<Step> steps;
};

struct CameraObject {
  long long handle;
  std::string name;
  std::uint64_t size;
};

class OwnShotE2e : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tavro_own_shot_e2e_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    host_ = std::make_unique<HostProcess>(
        std::vector<std::string>{std::string("address=5,") + GetParam().camera},
        std::vector<std::string>{TAVRO_HELPER_BIN});
  }
  // The host is told to quit and waited for before the folder goes, so that nothing is still
  // writing into it during the removal.
  void TearDown() override {
    host_->request(R"({"cmd": "quit"})", kReply);
    host_->wait(kReply);
    fs::remove_all(dir_);
  }

  std::string ask(const std::string& line) {
    auto reply = host_->request(line, kReply);
    // EXPECT and not ASSERT, because ASSERT needs a function returning void. The fallback text
    // holds no "filename" or "fired" member, so a caller that looks for one fails too.
    EXPECT_TRUE(reply.has_value()) << line << "; stderr: " << host_->error_output();
    return reply.value_or("<no reply>");
  }
  // Fields "timeout_s": 5 with cmd shoot give {"id": 1, "cmd": "shoot", "dir": "<dir_>",
  // "timeout_s": 5}; the separating comma is added only when there are fields.
  std::string in_dir(const char* cmd, const char* fields) {
    return ask(std::string(R"({"id": 1, "cmd": ")") + cmd + R"(", "dir": ")" + dir_.string() +
               "\"" + (*fields ? std::string(", ") + fields : "") + "}");
  }

  // The emulated camera's files, from the host, in the order it stored them.
  std::vector<CameraObject> card() {
    const std::string listed = host_->control("objects 0");
    // Matches a space, then handle:name:size, as in " 7:P1000001.JPG:80002". An entry whose name
    // lacks a dot and a capital or digit extension is skipped.
    static const std::regex entry(R"re( ([0-9]+):([^: ]+\.[A-Z0-9]+):([0-9]+))re");
    std::vector<CameraObject> out;
    for (std::sregex_iterator it(listed.begin(), listed.end(), entry), end; it != end; ++it) {
      out.push_back({std::stoll((*it)[1]), (*it)[2], std::stoull((*it)[3])});
    }
    return out;
  }

  // Keeps the reply's order and any repeats, so the comparison in expect_own also catches a file
  // reported twice or out of order.
  static std::vector<std::string> filenames(const std::string& reply) {
    static const std::regex name(R"re("filename": "([^"]*)")re");
    std::vector<std::string> out;
    for (std::sregex_iterator it(reply.begin(), reply.end(), name), end; it != end; ++it)
      out.push_back((*it)[1]);
    return out;
  }

  void expect_own(const char* fields) {
    // The handles must be noted before the shoot. Whatever is on the card by then, such as a burst
    // fired by an earlier step, does not count as this release's, and a reply that names it fails
    // the comparison.
    std::set<long long> before;
    for (const auto& o : card()) before.insert(o.handle);
    const std::string reply = in_dir("shoot", fields);
    std::vector<CameraObject> stored;
    for (const auto& o : card()) {
      if (before.count(o.handle) == 0) stored.push_back(o);
    }
    // Ends only this function; the test body sees the failure through HasFatalFailure and stops
    // the remaining steps.
    ASSERT_FALSE(stored.empty()) << "the release stored nothing: " << reply;
    std::vector<std::string> names;
    for (const auto& o : stored) names.push_back(o.name);
    EXPECT_EQ(filenames(reply), names) << reply;
    EXPECT_THAT(reply, Not(HasSubstr("\"error\""))) << reply;
    for (const auto& o : stored) {
      std::ifstream in(dir_ / o.name, std::ios::binary);
      // A file that is missing reads as an empty vector, and vector equality compares length
      // first, so absent, short and overlong files all fail here. The expected bytes are generated
      // from the object's handle, which tells two objects of equal size apart.
      const std::vector<std::uint8_t> saved(std::istreambuf_iterator<char>(in), {});
      EXPECT_TRUE(saved == sim::object_pattern(static_cast<std::uint32_t>(o.handle), 0, o.size))
          << o.name;
      // Clears the folder for the next step, so that a file saved now cannot pass for one a later
      // shoot should have saved.
      fs::remove(dir_ / o.name);
    }
  }

  fs::path dir_;
  std::unique_ptr<HostProcess> host_;
};

TEST_P(OwnShotE2e, EveryShootReturnsTheFilesItsReleaseStored) {
  ask(R"({"cmd": "connect"})");
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE(step.fields);
    switch (step.kind) {
      case Step::fire:
        EXPECT_THAT(ask(std::string(R"({"cmd": "fire", )") + step.fields + "}"),
                    HasSubstr(R"("fired": true)"));
        break;
      case Step::shoot:
        in_dir("shoot", step.fields);
        break;
      case Step::own:
        expect_own(step.fields);
        break;
      case Step::pause:
        std::this_thread::sleep_for(milliseconds(step.ms));
        break;
    }
    if (HasFatalFailure()) return;
  }
}

// The last row depends on its numbers: the shoot gives up after 100 ms while events are delayed by
// 400 ms, and the 500 ms pause then lets them arrive before the second shoot begins. Changing one
// of the three means checking the others.
const Row kRows[] = {
    {"RefusedShutterInAperturePriority",
     "typical,mode=aperture,capture=raw+jpeg,capture_sizes=300001:80002",
     {{Step::own, R"("shutter_s": 2, "timeout_s": 5)"}, {Step::own, R"("timeout_s": 5)"}}},
    {"AfterABurstInBurstDrive",
     "typical,drive=1,capture_sizes=300001:80002",
     {{Step::fire, R"("hold_s": 0.5)"}, {Step::own, R"("timeout_s": 5)"}}},
    {"EventsAtOnceBeforeTheExposureEnded",
     "model=DC-S5M2,silence=0x1004,capture_sizes=300001:80002",
     {{Step::own, R"("shutter_s": 0.1, "timeout_s": 5)"}}},
    {"BareEventsAfterAShootThatGaveUpAndAPause",
     "bare_stored_event,event_delay_ms=400,capture_sizes=300001:80002",
     {{Step::shoot, R"("timeout_s": 0.1)"},
      {Step::pause, "", 500},
      {Step::own, R"("timeout_s": 5)"}}},
};

// GoogleTest accepts only letters, digits and underscores in these names, and each must be unique
// within the suite.
INSTANTIATE_TEST_SUITE_P(Rows, OwnShotE2e, ::testing::ValuesIn(kRows),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace tavro::e2e
