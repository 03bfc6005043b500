// File names the host chooses: the template's fields and its refusals, and
// what "shoot" and "import" save under a template.
#include "file_names.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

#include "helper_sim_fixture.hpp"

namespace tavro::helper {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

NameFields sample() {
  NameFields f;
  f.name = "P1000123";
  f.ext = "RW2";
  f.serial = "XS 12/34";
  f.model = "DC-S5M2";
  f.n = 7;
  f.date = "20261216";
  f.time = "093015";
  return f;
}

struct Expansion {
  const char* name_template;
  const char* expanded;
};

class TemplateExpansion : public ::testing::TestWithParam<Expansion> {};

TEST_P(TemplateExpansion, ExpandsItsFields) {
  const NameTemplate t = NameTemplate::parse(GetParam().name_template);
  EXPECT_EQ(t.expand(sample()), GetParam().expanded);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, TemplateExpansion,
    ::testing::Values(Expansion{"{name}.{ext}", "P1000123.RW2"},
                      // The serial is made one safe part: no separator survives.
                      Expansion{"{serial}_{name}.{ext}", "XS_12_34_P1000123.RW2"},
                      Expansion{"{date}-{n:4}-{model}.{ext}", "20261216-0007-DC-S5M2.RW2"},
                      Expansion{"{n}_{time}.{ext}", "7_093015.RW2"},
                      Expansion{"{n:1}{n:12}", "7000000000007"},
                      Expansion{"shot {name}", "shot P1000123"}));

TEST(NameTemplate, AFileWithoutExtensionGetsNoTrailingDot) {
  NameFields f = sample();
  f.ext.clear();
  EXPECT_EQ(NameTemplate::parse("{name}.{ext}").expand(f), "P1000123");
  EXPECT_EQ(NameTemplate().expand(f), "P1000123");
  EXPECT_EQ(NameTemplate::parse("{name}.x").expand(f), "P1000123.x");
}

TEST(NameTemplate, AMissingSerialOrModelReadsUnknown) {
  NameFields f = sample();
  f.serial.clear();
  f.model.clear();
  EXPECT_EQ(NameTemplate::parse("{model}-{serial}-{name}").expand(f), "unknown-unknown-P1000123");
}

TEST(NameTemplate, TellsWhatItUses) {
  EXPECT_TRUE(NameTemplate().is_default());
  EXPECT_TRUE(NameTemplate::parse("{name}.{ext}").is_default());
  EXPECT_FALSE(NameTemplate::parse("{name}.{ext}x").is_default());
  EXPECT_TRUE(NameTemplate::parse("{date}{name}").uses_clock());
  EXPECT_FALSE(NameTemplate::parse("{n:3}{name}").uses_clock());
}

struct Refusal {
  const char* name_template;
  const char* reason;
};

class TemplateRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(TemplateRefusal, NamesItsFault) {
  try {
    NameTemplate::parse(GetParam().name_template);
    FAIL() << "accepted " << GetParam().name_template;
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr(GetParam().reason));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, TemplateRefusal,
    ::testing::Values(
        Refusal{"{nmae}.{ext}", "unknown field {nmae}"}, Refusal{"{}", "unknown field {}"},
        Refusal{"/{name}.{ext}", "begin with '/'"}, Refusal{"a\\{name}", "'\\'"},
        Refusal{"../{name}.{ext}", "step out of dir"}, Refusal{"a/../{name}", "step out of dir"},
        Refusal{"a/./{name}", "step out of dir"}, Refusal{"a//{name}", "cannot be empty"},
        Refusal{"{date}/", "end with '/'"}, Refusal{"a/.{name}", "begin with a dot"},
        Refusal{"{name}\t.{ext}", "control character"}, Refusal{".{name}", "begin with a dot"},
        Refusal{"..", "step out of dir"}, Refusal{"", "would be empty"},
        Refusal{"{ext}", "would be empty"}, Refusal{"{name", "without its '}'"},
        Refusal{"name}", "without its '{'"}, Refusal{"{n:0}", "width"}, Refusal{"{n:21}", "width"},
        Refusal{"{n:x}", "width"}, Refusal{"{n:}", "width"},
        Refusal{"{name}\x7F.{ext}", "control character"},
        // C1: U+0085 (next line) and U+009B (control sequence introducer).
        Refusal{"{name}\xC2\x85.{ext}", "control character"},
        Refusal{"\xC2\x9B{name}", "control character"},
        // A lone surrogate as a lenient encoder writes it, an
        // overlong '/', a stray byte, a cut sequence.
        Refusal{"{name}\xED\xA0\x80.{ext}", "valid UTF-8"},
        Refusal{"{name}\xC0\xAF.{ext}", "valid UTF-8"}, Refusal{"{name}\xFF", "valid UTF-8"},
        Refusal{"{name}\xE2\x82", "valid UTF-8"}));

TEST(NameTemplate, KeepsValidUtf8Text) {
  EXPECT_EQ(NameTemplate::parse("Aufnahme-\xC3\x9C-{n}.{ext}").expand(sample()),
            "Aufnahme-\xC3\x9C-7.RW2");
  EXPECT_EQ(NameTemplate::parse("\xF0\x9F\x93\xB7{name}").expand(sample()),
            "\xF0\x9F\x93\xB7P1000123");
}

TEST(NameTemplate, WithExtensionAppendsTheCamerasExtensionWhenItIsMissing) {
  EXPECT_EQ(with_extension("fixed.jpg", "RW2"), "fixed.jpg.RW2");
  EXPECT_EQ(with_extension("fixed.jpg", "JPG"), "fixed.jpg");
  EXPECT_EQ(with_extension("P1000001", "RW2"), "P1000001.RW2");
  EXPECT_EQ(with_extension("P1000001.RW2", "RW2"), "P1000001.RW2");
  EXPECT_EQ(with_extension("RW2", "RW2"), "RW2.RW2");
  EXPECT_EQ(with_extension("P1000001", ""), "P1000001");
}

// The highest number a template gave in a folder, its suffixed names and
// names with an extension appended included, other names not.
TEST(NameTemplate, HighestNumberReadsTheFolder) {
  char tmpl[] = "/tmp/tavro_highest_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  for (const char* name : {"20260101-0003.RW2", "20260101-0007-1.JPG", "20260101-0005.JPG",
                           "shot-0099.RW2", "20260101-12x.RW2", "P1000123.RW2"}) {
    std::ofstream(dir / name) << "x";
  }
  EXPECT_EQ(NameTemplate::parse("{date}-{n:4}.{ext}").highest_number(dir), 7);
  EXPECT_EQ(NameTemplate::parse("shot-{n:4}.{ext}").highest_number(dir), 99);
  EXPECT_EQ(NameTemplate::parse("{n}").highest_number(dir), 0);
  EXPECT_EQ(NameTemplate::parse("{name}.{ext}").highest_number(dir), 0);
  EXPECT_EQ(NameTemplate::parse("{date}-{n:4}.{ext}").highest_number(dir / "missing"), 0);
  fs::remove_all(dir);
}

struct SafeCase {
  const char* camera_name;
  const char* safe;
};

class SafeFilename : public ::testing::TestWithParam<SafeCase> {};

// A camera's own name becomes valid UTF-8 without control characters, each
// byte of a fault one '_'.
TEST_P(SafeFilename, LeavesValidUtf8WithoutControls) {
  EXPECT_EQ(safe_filename(GetParam().camera_name, 7), GetParam().safe);
}

INSTANTIATE_TEST_SUITE_P(Names, SafeFilename,
                         ::testing::Values(SafeCase{"P1000001.JPG", "P1000001.JPG"},
                                           SafeCase{"\xC3\x9C"
                                                    "1000001.JPG",
                                                    "\xC3\x9C"
                                                    "1000001.JPG"},
                                           SafeCase{"P\xC2\x85"
                                                    "1.JPG",
                                                    "P__1.JPG"},
                                           SafeCase{"P\x7F"
                                                    "1.JPG",
                                                    "P_1.JPG"},
                                           SafeCase{"P\xED\xA0\x80.JPG", "P___.JPG"},
                                           SafeCase{"P\xC0\xAF.JPG", "P__.JPG"},
                                           SafeCase{"P\xFF.JPG", "P_.JPG"},
                                           SafeCase{"P.JP\xE2\x82", "P.JP__"},
                                           SafeCase{"a/b\\c", "a_b_c"}));

}  // namespace

namespace session_test {
namespace {

constexpr std::uint64_t kRawSize = 150'001;
constexpr std::uint64_t kJpegSize = 40'003;

class NamedFilesTest : public ::testing::Test {
 protected:
  SimSession s;
  fs::path dir;

  void SetUp() override {
    char tmpl[] = "/tmp/tavro_names_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    s.camera->set_capture_sizes(kRawSize, kJpegSize);
    s.camera->set_capture_format(sim::CaptureFormat::kRawJpeg);
    s.connect();
  }
  void TearDown() override {
    s.helper.close();
    fs::remove_all(dir);
  }

  std::string request(const char* cmd, std::string_view name) {
    return s.line(std::string(R"({"id": 1, "cmd": ")") + cmd + R"(", "dir": ")" + dir.string() +
                  R"(", "name": )" + std::string(name) + "}");
  }

  void wait_confirmed(std::int64_t n) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (s.helper.confirmation().confirmed < n && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(s.helper.confirmation().confirmed, n);
  }

  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(NamedFilesTest, ShootAndImportNameEveryFileByTheTemplateAndAPairSharesItsNumber) {
  const std::string shot = request("shoot", R"("{serial}_{n:4}_{name}.{ext}")");
  EXPECT_THAT(shot, HasSubstr(R"("filename": "SIM0001_0001_P1000001.RW2", "bytes": 150001, )"
                              R"("format": "raw", "camera_filename": "P1000001.RW2"})"));
  EXPECT_THAT(filenames(shot),
              ElementsAre("SIM0001_0001_P1000001.RW2", "SIM0001_0001_P1000001.JPG"));

  ASSERT_TRUE(s.camera->press_button());
  ASSERT_TRUE(s.camera->press_button());
  wait_confirmed(6);
  const std::string imported = request("import", R"("{model}-{n:3}.{ext}")");
  EXPECT_THAT(filenames(imported), ElementsAre("DC-S5M2-002.RW2", "DC-S5M2-002.JPG",
                                               "DC-S5M2-003.RW2", "DC-S5M2-003.JPG"))
      << imported;
  // Each file holds its own object's bytes.
  for (const auto& [saved, camera_name] : std::vector<std::pair<std::string, std::string>>{
           {"DC-S5M2-002.RW2", "P1000002.RW2"}, {"DC-S5M2-003.JPG", "P1000003.JPG"}}) {
    std::uint32_t handle = 0;
    for (const auto& e : s.camera->objects())
      if (e.name == camera_name) handle = e.handle;
    EXPECT_TRUE(read_file(dir / saved) == s.camera->object_bytes(handle)) << saved;
  }
}

// The capture time comes from the camera's own date for the shot, which the
// simulated body stamps with the host's local clock.
TEST_F(NamedFilesTest, DateAndTimeComeFromTheShotsCaptureDate) {
  const std::time_t before = std::time(nullptr);
  const std::string shot = request("shoot", R"("{date}-{time}_{name}.{ext}")");
  const std::time_t after = std::time(nullptr);
  const auto names = filenames(shot);
  ASSERT_EQ(names.size(), 2u) << shot;
  const std::regex form(R"((\d{8})-(\d{6})_P1000001\.(RW2|JPG))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(names[0], m, form)) << names[0];
  std::vector<std::string> possible;
  for (std::time_t t = before; t <= after; ++t) {
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    possible.emplace_back(text);
  }
  EXPECT_THAT(possible, ::testing::Contains(m[1].str() + "-" + m[2].str()));
  // The JPEG keeps the RAW's stem.
  EXPECT_EQ(names[1], m[1].str() + "-" + m[2].str() + "_P1000001.JPG");
}

TEST_F(NamedFilesTest, ATakenNameSuffixesTheWholeShot) {
  { std::ofstream(dir / "SIM0001_P1000001.JPG") << "14 bytes here."; }
  const std::string shot = request("shoot", R"("{serial}_{name}.{ext}")");
  EXPECT_THAT(filenames(shot), ElementsAre("SIM0001_P1000001-1.RW2", "SIM0001_P1000001-1.JPG"));
  EXPECT_EQ(fs::file_size(dir / "SIM0001_P1000001.JPG"), 14u);
}

// A link in the folder takes its name, whether it leads anywhere or not:
// the shot's files still share one stem.
TEST_F(NamedFilesTest, ALinkTakesItsNameAndTheShotKeepsOneStem) {
  // Each shot meets a link under one of its names: the RAW's, dangling; the
  // JPEG's, dangling; the RAW's, leading to a file.
  const std::string target = (dir / "elsewhere").string();
  const std::vector<std::pair<std::string, std::string>> links{
      {"P1000001.RW2", "/nonexistent/tavro/target"},
      {"P1000002.JPG", "/nonexistent/tavro/target"},
      {"P1000003.RW2", target}};
  std::ofstream(target) << "another file";
  for (const auto& [linked, to] : links) fs::create_symlink(to, dir / linked);
  for (const auto& [linked, to] : links) {
    SCOPED_TRACE(linked);
    const std::string stem = linked.substr(0, linked.find('.'));
    EXPECT_THAT(filenames(request("shoot", R"("{name}.{ext}")")),
                ElementsAre(stem + "-1.RW2", stem + "-1.JPG"));
    EXPECT_TRUE(fs::is_symlink(dir / linked));
  }
}

// A template whose result lacks the camera's extension gets it; {n} goes on
// after the highest number the template already gave in the folder.
TEST_F(NamedFilesTest, TheExtensionIsAppendedAndTheNumberGoesOn) {
  std::ofstream(dir / "run-0041.RW2") << "an earlier run";
  std::ofstream(dir / "run-0042-1.JPG") << "an earlier run";
  EXPECT_THAT(filenames(request("shoot", R"("run-{n:4}")")),
              ElementsAre("run-0043.RW2", "run-0043.JPG"));
  EXPECT_THAT(filenames(request("shoot", R"("fixed.jpg")")),
              ElementsAre("fixed.jpg.RW2", "fixed.jpg"));
  EXPECT_THAT(filenames(request("shoot", R"("run-{n:4}.{ext}")")),
              ElementsAre("run-0044.RW2", "run-0044.JPG"));
}

// A relative "dir" is resolved against the service's folder when the
// request arrives, and the reply's paths are absolute.
TEST_F(NamedFilesTest, ARelativeFolderIsAnsweredWithAbsolutePaths) {
  const fs::path here = fs::current_path();
  fs::current_path(dir);
  fs::create_directory("rel");
  const std::string reply = s.line(R"({"id": 1, "cmd": "shoot", "dir": "rel"})");
  fs::current_path(here);
  EXPECT_THAT(reply, HasSubstr(R"("path": ")" + (dir / "rel" / "P1000001.RW2").string() + "\""))
      << reply;
  EXPECT_TRUE(fs::exists(dir / "rel" / "P1000001.JPG"));
}

// A template may name folders below dir, made as needed; a link standing
// under a folder's name is never followed out of dir.
TEST_F(NamedFilesTest, ATemplateNamesFoldersBelowTheFolder) {
  const std::string shot = request("shoot", R"("{model}/{serial}/{n:3}.{ext}")");
  EXPECT_THAT(filenames(shot), ElementsAre("DC-S5M2/SIM0001/001.RW2", "DC-S5M2/SIM0001/001.JPG"));
  EXPECT_THAT(shot, HasSubstr(R"("path": ")" + (dir / "DC-S5M2/SIM0001/001.RW2").string()));
  EXPECT_TRUE(read_file(dir / "DC-S5M2/SIM0001/001.JPG") ==
              s.camera->object_bytes(s.camera->objects().back().handle));

  const fs::path outside = dir / "outside";
  fs::create_directory(outside);
  fs::create_symlink(outside, dir / "linked");
  const std::string refused = request("shoot", R"("linked/{name}.{ext}")");
  EXPECT_THAT(refused, HasSubstr("linked: Not a directory")) << refused;
  EXPECT_TRUE(fs::is_empty(outside));
  // Its files stay pending, and land with the next imports (the JPEG may
  // be announced after the RAW).
  std::vector<std::string> imported;
  for (int i = 0; i < 50 && imported.size() < 2; ++i) {
    for (const std::string& name : filenames(s.line(
             R"({"id": 1, "cmd": "import", "wait_s": 0.2, "dir": ")" + dir.string() + "\"}")))
      imported.push_back(name);
  }
  EXPECT_THAT(imported, ElementsAre("P1000002.RW2", "P1000002.JPG"));
}

// A name the JSON request spells with a lone surrogate writes no file name
// that is not UTF-8.
TEST_F(NamedFilesTest, ALoneSurrogateIsRefused) {
  const std::string reply = request("shoot", R"("{name}\ud800.{ext}")");
  EXPECT_THAT(reply, HasSubstr(R"("ok": false)"));
  EXPECT_THAT(reply, HasSubstr("valid UTF-8"));
  EXPECT_TRUE(entries().empty());
}

// A bad template is answered before the shutter moves.
TEST_F(NamedFilesTest, ABadTemplateFailsBeforeAnythingIsReleased) {
  const std::size_t objects = s.camera->objects().size();
  for (const char* bad : {R"("../{name}.{ext}")", R"("{who}.{ext}")", R"("")", "7"}) {
    SCOPED_TRACE(bad);
    const std::string reply = request("shoot", bad);
    EXPECT_THAT(reply, HasSubstr(R"("ok": false)"));
    EXPECT_THAT(reply, HasSubstr(R"(invalid value for \"name\")"));
    EXPECT_THAT(request("import", bad), HasSubstr(R"("ok": false)"));
  }
  EXPECT_EQ(s.camera->objects().size(), objects);
  EXPECT_TRUE(entries().empty());
}

}  // namespace
}  // namespace session_test
}  // namespace tavro::helper
