// tavro-ptp, the driver's command-line tool, run as a user runs it, against
// its built-in simulated camera: output, --json, exit statuses, refusals.
// Standard error is a pipe here, so no progress bar may appear on it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "run_program.hpp"
#include "tavro/json.hpp"

namespace tavro::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class TavroPtpTool : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavro_ptp_tool_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the tool on the simulated camera (the arguments come after it).
  ProgramRun tool(std::vector<std::string> args) {
    args.push_back("--simulated-camera");
    return run_program(TAVRO_PTP_BIN, args);
  }

  // Runs a --json command that must succeed; its one JSON object.
  json::Value json_of(std::vector<std::string> args) {
    args.push_back("--json");
    const ProgramRun run = tool(args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "") << "nothing but the data, and no progress bar without a terminal";
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    std::string error;
    auto v = json::parse(run.out, &error);
    EXPECT_TRUE(v && v->is_object()) << run.out << error;
    return v ? *v : json::Value();
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

std::string text_of(const json::Value& v) {
  return json::to_string(v);
}

std::string slurp(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What is wrong with a JPEG file's structure, or "" when a decoder can walk
// it: SOI; marker segments whose lengths stay inside the file, among them a
// quantisation table, a Huffman table and a baseline or progressive frame
// header with a size and its components; a scan header; entropy-coded data
// (0xFF only stuffed or as a restart marker); EOI last.
std::string jpeg_fault(const std::string& f) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(f[i]); };
  if (f.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return "no SOI";
  bool dqt = false, dht = false, sof = false;
  std::size_t at = 2;
  while (true) {
    if (at + 4 > f.size() || byte(at) != 0xFF) return "no marker at " + std::to_string(at);
    const unsigned marker = byte(at + 1);
    const std::size_t length = byte(at + 2) << 8 | byte(at + 3);
    if (length < 2 || at + 2 + length > f.size())
      return "segment past the end at " + std::to_string(at);
    const std::size_t body = at + 4;
    if (marker == 0xDB) dqt = true;
    if (marker == 0xC4) dht = true;
    if (marker == 0xC0 || marker == 0xC2) {
      if (length < 8) return "short frame header";
      const unsigned height = byte(body + 1) << 8 | byte(body + 2);
      const unsigned width = byte(body + 3) << 8 | byte(body + 4);
      const unsigned components = byte(body + 5);
      if (height == 0 || width == 0 || components == 0 || length != 8 + 3 * components)
        return "bad frame header";
      sof = true;
    }
    at += 2 + length;
    if (marker == 0xDA) break;
  }
  if (!dqt || !dht || !sof) return "a table or the frame header is missing";
  for (; at + 1 < f.size(); ++at) {
    if (byte(at) != 0xFF) continue;
    const unsigned next = byte(at + 1);
    if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
      ++at;
      continue;
    }
    if (next == 0xD9 && at + 2 == f.size()) return "";
    return "marker inside the scan at " + std::to_string(at);
  }
  return "no EOI";
}

const json::Value& member(const json::Value& v, std::string_view name) {
  static const json::Value missing;
  const json::Value* m = v.is_object() ? v.find(name) : nullptr;
  return m ? *m : missing;
}

TEST_F(TavroPtpTool, ListAndInfoDescribeTheCamera) {
  EXPECT_EQ(text_of(json_of({"list"})),
            R"({"devices": [{"bus": 1, "address": 5, "usb_serial": "SIM0001"}]})");
  const auto info = json_of({"info"});
  EXPECT_EQ(text_of(member(info, "model")), R"("DC-S5M2")");
  EXPECT_EQ(text_of(member(info, "serial_number")), R"("SIM0001")");
  EXPECT_EQ(text_of(member(info, "battery")), "80");
  EXPECT_EQ(text_of(member(info, "drive_mode")), "0");
}

TEST_F(TavroPtpTool, SettingsShowAndChange) {
  EXPECT_EQ(text_of(json_of({"settings"})),
            R"({"iso": 400, "aperture": 8.0, "shutter_speed": 250})");
  EXPECT_EQ(
      text_of(json_of({"settings", "--iso", "800", "--aperture", "5.6", "--shutter", "1/500"})),
      R"({"iso": 800, "aperture": 5.6, "shutter_speed": 500, "accepted": true})");
  // Two seconds is held as 0x80000000 | 2000 ms and reads back divided by 1000.
  EXPECT_EQ(text_of(member(json_of({"settings", "--shutter", "2s"}), "shutter_speed")), "2147485");
  const ProgramRun text = tool({"settings", "--shutter", "2"});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_THAT(text.out, HasSubstr("Shutter: 1.6 s or 2.0 s"));
}

TEST_F(TavroPtpTool, CardCommands) {
  const auto storage = json_of({"storage"});
  EXPECT_EQ(text_of(member(member(storage, "storages").as_array().at(0), "storage_id")), "65537");
  EXPECT_EQ(text_of(json_of({"count"})), R"({"slots": {"1": 2, "2": 0}})");
  const auto ls = json_of({"ls"});
  const auto& objects = member(member(ls, "storages").as_array().at(0), "objects").as_array();
  std::vector<std::string> paths;
  for (const auto& o : objects) paths.push_back(member(o, "path").as_string());
  EXPECT_EQ(paths,
            (std::vector<std::string>{"DCIM/", "DCIM/100_PANA/", "DCIM/100_PANA/P1000001.RW2",
                                      "DCIM/100_PANA/P1000002.JPG"}));
  EXPECT_EQ(text_of(member(objects.at(2), "format")), R"("raw")");
  EXPECT_EQ(text_of(member(objects.at(2), "size")), "1200000");

  const ProgramRun text = tool({"ls"});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_THAT(text.out,
              HasSubstr("    100_PANA/\n      P1000001.RW2  1.2 MB  raw  handle 0x21000001"));
}

TEST_F(TavroPtpTool, DownloadsWriteTheFileAndNoProgressBarWithoutATerminal) {
  const auto latest = json_of({"download", "--latest", "--out", path("new.jpg")});
  EXPECT_EQ(text_of(member(latest, "filename")), R"("P1000002.JPG")");
  EXPECT_EQ(fs::file_size(path("new.jpg")), 400000u);
  const auto raw = json_of({"download", "--latest", "--format", "raw", "--out", path("r.rw2")});
  EXPECT_EQ(text_of(member(raw, "bytes")), "1200000");
  EXPECT_EQ(fs::file_size(path("r.rw2")), 1200000u);
  json_of({"download", "0x21000001", "--out", path("h.rw2")});
  EXPECT_EQ(fs::file_size(path("h.rw2")), 1200000u);
  // The same bytes on standard output, and nothing else there.
  const ProgramRun piped = tool({"download", "0x21000001", "--out", "-"});
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.out, slurp(path("h.rw2")));
  EXPECT_FALSE(fs::exists("-")) << "no file named -";
  const auto shot = json_of({"capture-download", "--wait", "0", "--out", path("shot")});
  EXPECT_EQ(text_of(member(shot, "filename")), R"("P1000003.RW2")");
  EXPECT_EQ(fs::file_size(path("shot")), std::stoull(text_of(member(shot, "bytes"))));
}

TEST_F(TavroPtpTool, ReleasesAndLiveView) {
  EXPECT_EQ(text_of(json_of({"capture"})), R"({"fired": true})");
  EXPECT_EQ(text_of(json_of({"bulb", "0.01"})),
            R"({"bulb": true, "seconds": 0.01, "interrupted": false})");
  const auto frames = json_of({"liveview", "--out", path("lv.jpg"), "--count", "2"});
  EXPECT_EQ(member(frames, "frames").as_array().size(), 2u);
  for (const char* name : {"lv_0001.jpg", "lv_0002.jpg"}) {
    ASSERT_TRUE(fs::exists(path(name))) << name;
    EXPECT_EQ(jpeg_fault(slurp(path(name))), "") << name;
  }
}

TEST_F(TavroPtpTool, DestructiveCommandsRefuseWithoutConfirm) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"delete-all"}, {"delete-all", "--storage", "0x10001"}, {"format", "0x00010001"}}) {
    const ProgramRun run = tool(args);
    EXPECT_EQ(run.exit_code, 2) << args[0];
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr("--confirm"));
  }
  EXPECT_EQ(text_of(json_of({"delete-all", "--confirm"})), R"({"deleted": 2})");
  EXPECT_EQ(text_of(json_of({"format", "0x00010001", "--confirm"})),
            R"({"storage_id": 65537, "formatted": true})");
  EXPECT_EQ(text_of(json_of({"delete", "0x21000001"})),
            R"({"handle": 553648129, "deleted": true})");
}

struct ExitCase {
  const char* name;
  std::vector<std::string> args;
  int exit_code;
  const char* message;
};

class TavroPtpExit : public TavroPtpTool, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(TavroPtpExit, StatusAndMessage) {
  const ProgramRun run = tool(GetParam().args);
  EXPECT_EQ(run.exit_code, GetParam().exit_code) << run.err;
  EXPECT_THAT(run.err, HasSubstr(GetParam().message));
  EXPECT_EQ(run.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TavroPtpExit,
    ::testing::Values(
        ExitCase{"NoSubcommand", {}, 2, "A subcommand is required"},
        ExitCase{"UnknownSubcommand", {"snap"}, 2, "snap"},
        ExitCase{"UnknownOption", {"info", "--fast"}, 2, "--fast"},
        ExitCase{"BulbWithoutSeconds", {"bulb"}, 2, "SECONDS"},
        ExitCase{"BulbNegative", {"bulb", "-1"}, 2, "SECONDS must be a positive number"},
        ExitCase{"DownloadWithoutHandle", {"download"}, 2, "HANDLE or --latest"},
        ExitCase{"BadHandle", {"delete", "0xZZ"}, 2, "HANDLE must be a number"},
        ExitCase{"BadIso", {"settings", "--iso", "lots"}, 2, "--iso"},
        ExitCase{"BadShutter", {"settings", "--shutter", "1/0"}, 2, "--shutter"},
        ExitCase{"BadFormat", {"download", "--latest", "--format", "tiff"}, 2, "--format"},
        ExitCase{"AddressAndSerial", {"info", "--address", "5", "--serial", "X"}, 2, "--serial"},
        ExitCase{
            "NoSuchAddress", {"info", "--address", "9"}, 1, "No Panasonic camera found on USB"},
        ExitCase{"NoSuchSerial", {"info", "--serial", "NOPE"}, 1, "NOPE"},
        ExitCase{"NoSuchHandle", {"download", "0x99"}, 1, "No object with handle 0x00000099"},
        ExitCase{"RefusedDelete",
                 {"delete", "0x99"},
                 1,
                 "The camera did not delete 0x00000099: the camera answered 0x2009 "
                 "InvalidObjectHandle"},
        ExitCase{"RefusedBulbSetting",
                 {"bulb", "2", "--aperture", "0.5"},
                 1,
                 "The camera refused the aperture f/0.5 (the camera answered 0x201C "
                 "InvalidDevicePropValue); no exposure was made"},
        ExitCase{"RefusedCaptureSetting",
                 {"capture", "--iso", "12"},
                 1,
                 "The camera refused the ISO 12 (the camera answered 0x201C "
                 "InvalidDevicePropValue); the shutter was not released"},
        ExitCase{"UnwritableOut",
                 {"download", "0x21000001", "--out", "/nonexistent/tavro/x.rw2"},
                 1,
                 "cannot write /nonexistent/tavro/x.rw2: No such file or directory"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// With --json every outcome is one object on standard output: a failure is
// {"ok": false, "error": TEXT}, the message standard error carries too.
struct JsonFailure {
  const char* name;
  std::vector<std::string> args;
  int exit_code;
  const char* error;
};

class TavroPtpJsonFailure : public TavroPtpTool,
                            public ::testing::WithParamInterface<JsonFailure> {};

TEST_P(TavroPtpJsonFailure, OneObjectWithTheError) {
  std::vector<std::string> args = GetParam().args;
  args.push_back("--json");
  const ProgramRun run = tool(args);
  EXPECT_EQ(run.exit_code, GetParam().exit_code) << run.err;
  const std::string object =
      text_of(json::Value(json::Object{{"ok", false}, {"error", GetParam().error}}));
  EXPECT_EQ(run.out, object + "\n");
  EXPECT_THAT(run.err, HasSubstr(GetParam().error));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TavroPtpJsonFailure,
    ::testing::Values(
        JsonFailure{"RefusedRelease",
                    {"capture", "--aperture", "0.5"},
                    1,
                    "The camera refused the aperture f/0.5 (the camera answered 0x201C "
                    "InvalidDevicePropValue); the shutter was not released"},
        JsonFailure{"UnwritableOut",
                    {"liveview", "--out", "/nonexistent/tavro/lv.jpg"},
                    1,
                    "cannot write /nonexistent/tavro/lv.jpg: No such file or directory"},
        JsonFailure{
            "NoSuchCamera", {"info", "--address", "9"}, 1, "No Panasonic camera found on USB"},
        JsonFailure{"UsageFault",
                    {"info", "--bus", "1"},
                    2,
                    "--bus chooses a camera only with --address (see list)"},
        JsonFailure{"OutToStandardOutput",
                    {"liveview", "--out", "-"},
                    2,
                    "--out - writes the data to standard output, where --json writes its object"},
        JsonFailure{"UnknownOption",
                    {"info", "--fast"},
                    2,
                    "The following argument was not expected: --fast"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST_F(TavroPtpTool, ChoosesTheCameraBySerialOrAddress) {
  EXPECT_EQ(text_of(member(json_of({"info", "--serial", "SIM0001"}), "model")), R"("DC-S5M2")");
  EXPECT_EQ(text_of(member(json_of({"info", "--address", "5", "--bus", "1"}), "model")),
            R"("DC-S5M2")");
}

TEST(TavroPtpHelp, EverySubcommandHasHelpAndTheToolAVersion) {
  for (const char* sub :
       {"list", "info", "settings", "capture", "bulb", "liveview", "storage", "ls", "download",
        "capture-download", "count", "delete", "delete-all", "format", "selftest"}) {
    const ProgramRun run = run_program(TAVRO_PTP_BIN, {sub, "--help"});
    EXPECT_EQ(run.exit_code, 0) << sub;
    EXPECT_THAT(run.out, HasSubstr(std::string("Usage: tavro-ptp ") + sub)) << run.out;
    if (std::string(sub) != "selftest") {
      EXPECT_THAT(run.out, HasSubstr("--json")) << sub;
    }
  }
  const ProgramRun version = run_program(TAVRO_PTP_BIN, {"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, std::string("tavro-ptp ") + TAVRO_VERSION + "\n");
}

TEST(TavroPtpSelftest, RunsTheDriversSelfTest) {
  const ProgramRun run = run_program(TAVRO_PTP_BIN, {"selftest", "--simulated-camera"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_THAT(run.out, HasSubstr("Tavro PTP Control Test"));
  EXPECT_THAT(run.out, HasSubstr("SUCCESS! All controls working!"));
}

// Ctrl-C during a bulb: the exposure ends early, the shutter is closed and
// the tool exits 0. The signal goes once the driver has logged the start.
TEST(TavroPtpSignal, InterruptedBulbClosesTheShutter) {
  int out[2], err[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(err), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  for (int fd : {out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  std::vector<std::string> args{TAVRO_PTP_BIN, "bulb", "600", "-v", "--simulated-camera"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  std::string log;
  char buf[4096];
  while (log.find("Bulb exposure started") == std::string::npos) {
    const ssize_t n = ::read(err[0], buf, sizeof buf);
    if (n <= 0) break;
    log.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_NE(log.find("Bulb exposure started"), std::string::npos) << log;
  ASSERT_EQ(kill(pid, SIGINT), 0);
  std::string output;
  while (true) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    output.append(buf, static_cast<std::size_t>(n));
  }
  while (true) {
    const ssize_t n = ::read(err[0], buf, sizeof buf);
    if (n <= 0) break;
    log.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(output, "Bulb exposure ended early (interrupted); shutter closed\n");
  EXPECT_NE(log.find("Bulb exposure stopped (shutter closed)"), std::string::npos) << log;
  EXPECT_NE(log.find("Session closed"), std::string::npos) << log;
}

}  // namespace
}  // namespace tavro::test
