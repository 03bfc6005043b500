// tavro-ptp, the driver's command-line tool, run as a user runs it, against
// its built-in simulated camera and cameras of description files: output,
// --json, exit statuses, refusals, the camera chosen, files never replaced
// by accident, tethering. Standard error is a pipe here, so no progress bar
// may appear on it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "camera_description.hpp"
#include "object_pattern.hpp"
#include "run_program.hpp"
#include "selftest_report.hpp"
#include "tavro/json.hpp"

namespace tavro::test {
namespace {

// The built-in camera's earlier RAW and JPEG files, as the tool writes
// their handles.
std::string hex_handle(std::uint32_t handle) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", handle);
  return text;
}
const std::string kEarlierRaw = hex_handle(sim::kBuiltinFirstImageHandle);
const std::string kEarlierJpeg = hex_handle(sim::kBuiltinJpegHandle);

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Each test gets a new folder under /tmp, and the helpers add the option that puts the tool on a
// simulated camera: tool() the built-in one, tool_on() the cameras of a description file,
// tool_in() either, from a chosen current folder. A run is a new process, so a test that needs two
// steps on one camera state has to do both in one command.
class TavroPtpTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen letters over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tavro_ptp_tool_XXXXXX";
    // A fatal failure here makes GoogleTest skip the test body, so no test runs with an empty
    // dir_.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Removal is recursive and takes a symbolic link itself, not what it points to, so the folders,
  // sockets and links that tests make need no clean-up of their own.
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the tool on the simulated camera (the arguments come after it).
  ProgramRun tool(std::vector<std::string> args) {
    // Appended last, so the subcommand stays the first argument. With an empty list the tool still
    // gets this one option, which is how the case without a subcommand reaches it.
    args.push_back("--simulated-camera");
    return run_program(TAVRO_PTP_BIN, args);
  }

  // Runs a --json command that must succeed; its one JSON object.
  json::Value json_of(std::vector<std::string> args) {
    // Added before tool() appends its own option; callers pass the command without --json.
    args.push_back("--json");
    const ProgramRun run = tool(args);
    // EXPECT and not ASSERT, since ASSERT macros return without a value and compile only in
    // functions returning void. The test therefore goes on after a failure here.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "") << "nothing but the data, and no progress bar without a terminal";
    // A single newline means that the object is on one line and that the line is ended.
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    std::string error;
    auto v = json::parse(run.out, &error);
    EXPECT_TRUE(v && v->is_object()) << run.out << error;
    // On output that does not parse, a default value goes back, so the caller's lookups through
    // member() fail as comparisons instead of dereferencing nothing.
    return v ? *v : json::Value();
  }

  // Only builds the name; nothing is created.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // A camera description file in the test's folder.
  std::string cameras(const std::string& text) {
    // The name is fixed: a second call in one test overwrites the first description, and names()
    // leaves out exactly this name.
    const std::string file = path("test.cameras");
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the tool can read it.
    std::ofstream(file) << text;
    return file;
  }

  // Runs the tool on the cameras of a description file.
  ProgramRun tool_on(const std::string& file, std::vector<std::string> args) {
    // The file is joined with an equals sign, so it cannot be taken for a separate positional
    // argument.
    args.push_back("--simulated-camera=" + file);
    return run_program(TAVRO_PTP_BIN, args);
  }

  // Runs the tool with `folder` as its current folder, on the built-in
  // camera unless the arguments name a description file.
  ProgramRun tool_in(const std::string& folder, const std::vector<std::string>& args) {
    // Quotes for the shell: inside single quotes only the quote itself is special, so it is
    // written as close, escaped quote, reopen. The text a'b becomes 'a'\''b'.
    const auto quote = [](const std::string& text) {
      std::string out = "'";
      for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
      return out + "'";
    };
    // With && a folder that cannot be entered fails the run instead of running the tool elsewhere.
    // exec puts the tool in the shell's place, so the exit status and signals are the tool's own.
    std::string line = "cd " + quote(folder) + " && exec " + quote(TAVRO_PTP_BIN);
    bool simulated = false;
    for (const std::string& a : args) {
      line += " " + quote(a);
      // A prefix match, so --simulated-camera=FILE counts too and the built-in camera is not asked
      // for as well.
      simulated = simulated || a.starts_with("--simulated-camera");
    }
    if (!simulated) line += " --simulated-camera";
    // The change of folder happens in the child shell; the test process keeps its own current
    // folder, and with it the meaning of its relative paths.
    return run_program("/bin/sh", {"-c", line});
  }

  // The names in the test's folder, but the description file.
  std::set<std::string> names() const {
    // A set, because directory iteration has no defined order. Only the top level is listed: a
    // subfolder appears as one name, without its contents.
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename() != "test.cameras") out.insert(e.path().filename().string());
    }
    return out;
  }

  // Absolute, so paths built from it hold whatever the tool's current folder is.
  fs::path dir_;
};

// Comparing the serialised text checks member order and number spelling as well as values: a
// string comes with its quotes, and 8.0 differs from 8.
std::string text_of(const json::Value& v) {
  return json::to_string(v);
}

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, so
// a test that must tell missing from empty checks existence itself.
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
  // char may be signed, and then 0xFF would read as -1 and match none of the marker values below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(f[i]); };
  // The size is tested first, which makes the two byte reads valid.
  if (f.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return "no SOI";
  bool dqt = false, dht = false, sof = false;
  std::size_t at = 2;
  while (true) {
    // Four bytes are needed for a segment's start: 0xFF, the marker code and the two length bytes.
    if (at + 4 > f.size() || byte(at) != 0xFF) return "no marker at " + std::to_string(at);
    const unsigned marker = byte(at + 1);
    // Big-endian, and the length counts its own two bytes but not the marker's. Bytes 00 43 give
    // 67, so the next marker is 69 bytes after this one.
    const std::size_t length = byte(at + 2) << 8 | byte(at + 3);
    // A length below 2 could not even cover itself. The second test keeps the whole segment inside
    // the file, which the reads of the frame header rely on.
    if (length < 2 || at + 2 + length > f.size())
      return "segment past the end at " + std::to_string(at);
    const std::size_t body = at + 4;
    if (marker == 0xDB) dqt = true;
    if (marker == 0xC4) dht = true;
    // Baseline and progressive frames only. Another frame type leaves sof false and is reported
    // after the loop as a missing header.
    if (marker == 0xC0 || marker == 0xC2) {
      // Eight bytes reach up to the component count at body + 5, so the reads that follow stay
      // inside the segment checked above.
      if (length < 8) return "short frame header";
      const unsigned height = byte(body + 1) << 8 | byte(body + 2);
      const unsigned width = byte(body + 3) << 8 | byte(body + 4);
      const unsigned components = byte(body + 5);
      // Eight fixed bytes and three for each component: a picture with three components must have
      // a length of exactly 17.
      if (height == 0 || width == 0 || components == 0 || length != 8 + 3 * components)
        return "bad frame header";
      sof = true;
    }
    // Advanced before the test for the scan header, so that on leaving the loop `at` is on the
    // first entropy-coded byte.
    at += 2 + length;
    if (marker == 0xDA) break;
  }
  // Checked once the scan header is reached, so tables that come after it do not count.
  if (!dqt || !dht || !sof) return "a table or the frame header is missing";
  // Stops one short of the end, because a 0xFF is judged by the byte after it.
  for (; at + 1 < f.size(); ++at) {
    if (byte(at) != 0xFF) continue;
    const unsigned next = byte(at + 1);
    // 0xFF 0x00 is a data byte 0xFF with its stuffing, and 0xD0 to 0xD7 are restart markers. Both
    // bytes are passed, the second by the extra step here, so it is not examined as a marker
    // start.
    if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
      ++at;
      continue;
    }
    // The end marker counts only as the last two bytes, so anything after it is a fault. So is any
    // other marker here, the header of a second scan included.
    if (next == 0xD9 && at + 2 == f.size()) return "";
    return "marker inside the scan at " + std::to_string(at);
  }
  return "no EOI";
}

// Returns a reference into `v`, or to a shared default value when `v` is no object or lacks the
// name, so lookups can be nested without a check at each step. Keep `v` in a named variable when
// the reference outlives the statement.
const json::Value& member(const json::Value& v, std::string_view name) {
  static const json::Value missing;
  const json::Value* m = v.is_object() ? v.find(name) : nullptr;
  return m ? *m : missing;
}

// Whole objects are compared as text where the output is small, single members where it is larger.
// Strings carry their JSON quotes in the expected text; numbers do not.
TEST_F(TavroPtpTool, ListAndInfoDescribeTheCamera) {
  EXPECT_EQ(text_of(json_of({"list"})),
            R"({"devices": [{"bus": 1, "address": 5, "usb_serial": "SIM0001"}]})");
  const auto info = json_of({"info"});
  EXPECT_EQ(text_of(member(info, "model")), R"("DC-S5M2")");
  EXPECT_EQ(text_of(member(info, "serial_number")), R"("SIM0001")");
  EXPECT_EQ(text_of(member(info, "battery")), "80");
  EXPECT_EQ(text_of(member(info, "drive_mode")), "0");
}

// The odd value for two seconds comes from the flag bit staying in: 2147483648 + 2000 =
// 2147485648, and a whole division by 1000 leaves 2147485. The speed is accepted as 2s and as
// plain 2.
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
              HasSubstr("    100_PANA/\n      P1000001.RW2  1.2 MB  raw  handle " + kEarlierRaw));
}

TEST_F(TavroPtpTool, DownloadsWriteTheFileAndNoProgressBarWithoutATerminal) {
  const auto latest = json_of({"download", "--latest", "--out", path("new.jpg")});
  EXPECT_EQ(text_of(member(latest, "filename")), R"("P1000002.JPG")");
  EXPECT_EQ(fs::file_size(path("new.jpg")), 400000u);
  const auto raw = json_of({"download", "--latest", "--format", "raw", "--out", path("r.rw2")});
  EXPECT_EQ(text_of(member(raw, "bytes")), "1200000");
  EXPECT_EQ(fs::file_size(path("r.rw2")), 1200000u);
  json_of({"download", kEarlierRaw, "--out", path("h.rw2")});
  EXPECT_EQ(fs::file_size(path("h.rw2")), 1200000u);
  // The same bytes on standard output, and nothing else there.
  const ProgramRun piped = tool({"download", kEarlierRaw, "--out", "-"});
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
  // With a count of 2 the name lv.jpg is a pattern: a four-digit number goes in before the
  // extension, starting at 0001.
  const auto frames = json_of({"liveview", "--out", path("lv.jpg"), "--count", "2"});
  EXPECT_EQ(member(frames, "frames").as_array().size(), 2u);
  for (const char* name : {"lv_0001.jpg", "lv_0002.jpg"}) {
    // Fatal, so a frame that was not written is reported as missing and not as a broken JPEG.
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
  EXPECT_EQ(
      text_of(json_of({"delete", kEarlierRaw})),
      R"({"handle": )" + std::to_string(sim::kBuiltinFirstImageHandle) + R"(, "deleted": true})");
}

// One wrong or refused command line and what must come of it. Status 2 stands for arguments the
// tool rejects by themselves, status 1 for a command that was understood and then failed.
struct ExitCase {
  // Becomes the last part of the test's name, so it must be unique in the suite and hold only
  // letters, digits and underscores.
  const char* name;
  std::vector<std::string> args;
  int exit_code;
  // A part of standard error, not all of it, so usage hints around the message may change freely.
  const char* message;
};

// Takes its folder and tool() from the fixture above, and its case from GetParam().
class TavroPtpExit : public TavroPtpTool, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(TavroPtpExit, StatusAndMessage) {
  const ProgramRun run = tool(GetParam().args);
  EXPECT_EQ(run.exit_code, GetParam().exit_code) << run.err;
  EXPECT_THAT(run.err, HasSubstr(GetParam().message));
  // A failing command must not leave half a result for a program that reads its output.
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
                 {"download", kEarlierRaw, "--out", "/nonexistent/tavro/x.rw2"},
                 1,
                 "cannot write /nonexistent/tavro/x.rw2: No such file or directory"},
        ExitCase{"CaptureDownloadBadFormat",
                 {"capture-download", "--format", "tiff"},
                 2,
                 "--format must be both, raw, jpeg or any"},
        ExitCase{"BothFilesToStandardOutput",
                 {"capture-download", "--out", "-"},
                 2,
                 "--out - writes one file: add --format raw, jpeg or any"},
        ExitCase{"TetherWithoutDir", {"tether"}, 2, "DIR"},
        ExitCase{"TetherBadFormat",
                 {"tether", "/tmp", "--format", "any"},
                 2,
                 "--format must be both, raw or jpeg"},
        ExitCase{"TetherNoInterval",
                 {"tether", "/tmp", "--shoot-every", "0"},
                 2,
                 "--shoot-every must be a positive number of seconds"},
        ExitCase{
            "TetherNoFiles", {"tether", "/tmp", "--count", "0"}, 2, "--count must be at least 1"},
        ExitCase{
            "TetherBadName", {"tether", "/tmp", "--name", "{bogus}.{ext}"}, 2, "--name {bogus}"},
        ExitCase{"CaptureDownloadNameOutOfTheFolder",
                 {"capture-download", "--name", "../{name}.{ext}"},
                 2,
                 "--name ../{name}.{ext}: a name cannot step out of dir"},
        ExitCase{"NameAndOut", {"capture-download", "--name", "x", "--out", "y"}, 2, "--out"},
        ExitCase{"TetherIntoAFile",
                 {"tether", "/dev/null"},
                 1,
                 "cannot save into /dev/null: Not a directory"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// With --json every outcome is one object on standard output: a failure is
// {"ok": false, "error": TEXT}, the message standard error carries too.
struct JsonFailure {
  // Used as the test name's last part, under the same limits as in the table above.
  const char* name;
  std::vector<std::string> args;
  int exit_code;
  // The complete message: it must equal the JSON text exactly, while on standard error it only has
  // to appear somewhere.
  const char* error;
};

class TavroPtpJsonFailure : public TavroPtpTool,
                            public ::testing::WithParamInterface<JsonFailure> {};

TEST_P(TavroPtpJsonFailure, OneObjectWithTheError) {
  std::vector<std::string> args = GetParam().args;
  args.push_back("--json");
  const ProgramRun run = tool(args);
  EXPECT_EQ(run.exit_code, GetParam().exit_code) << run.err;
  // Built with the same serialiser as the other comparisons, so quotes and other characters in the
  // message are escaped without spelling that out in the table.
  const std::string object =
      text_of(json::Value(json::Object{{"ok", false}, {"error", GetParam().error}}));
  // Equality with the object and one newline rules out any other output before or after it.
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
        JsonFailure{"SelftestOfNoCamera",
                    {"selftest", "--address", "9"},
                    1,
                    "No Panasonic camera found on USB"},
        JsonFailure{"UnknownOption",
                    {"info", "--fast"},
                    2,
                    "The following argument was not expected: --fast"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST_F(TavroPtpTool, ChoosesTheCameraBySerialOrAddress) {
  EXPECT_EQ(text_of(member(json_of({"info", "--serial", "SIM0001"}), "model")), R"("DC-S5M2")");
  // Bus 1 and address 5 are the values that list prints for this camera.
  EXPECT_EQ(text_of(member(json_of({"info", "--address", "5", "--bus", "1"}), "model")),
            R"("DC-S5M2")");
}

// Needs no folder and no camera, hence a plain TEST and direct runs without the simulated-camera
// option. A new subcommand must be added to this list by hand.
TEST(TavroPtpHelp, EverySubcommandHasHelpAndTheToolAVersion) {
  for (const char* sub :
       {"list", "info", "settings", "capture", "bulb", "liveview", "storage", "ls", "download",
        "capture-download", "tether", "count", "delete", "delete-all", "format", "selftest"}) {
    const ProgramRun run = run_program(TAVRO_PTP_BIN, {sub, "--help"});
    EXPECT_EQ(run.exit_code, 0) << sub;
    EXPECT_THAT(run.out, HasSubstr(std::string("Usage: tavro-ptp ") + sub)) << run.out;
    // selftest prints a fixed text report and is the one command here whose help need not offer
    // --json.
    if (std::string(sub) != "selftest") {
      EXPECT_THAT(run.out, HasSubstr("--json")) << sub;
    }
  }
  const ProgramRun version = run_program(TAVRO_PTP_BIN, {"--version"});
  EXPECT_EQ(version.exit_code, 0);
  // The version comes from the build's own macro, so a version change needs no edit here.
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
  // Ten minutes is far longer than the test should take, so an early end can come only from the
  // signal.
  WatchedProgram tool(TAVRO_PTP_BIN, {"bulb", "600", "-v", "--simulated-camera"});
  ASSERT_TRUE(tool.started());
  // Waiting for this line first matters: a signal sent sooner could arrive before the exposure
  // exists, and the early close would not be tested.
  ASSERT_THAT(tool.err_until("Bulb exposure started"), HasSubstr("Bulb exposure started"));
  ASSERT_TRUE(tool.signal(SIGINT));
  const ProgramRun run = tool.finish();
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "Bulb exposure ended early (interrupted); shutter closed\n");
  EXPECT_THAT(run.err, HasSubstr("Bulb exposure stopped (shutter closed)"));
  // The interrupted run still has to finish in order: the shutter closes and the session with the
  // camera is ended as well.
  EXPECT_THAT(run.err, HasSubstr("Session closed"));
}

// ---- helpers for the files the tool writes ----

// The bytes the simulated camera holds for its object `handle`.
std::string camera_bytes(std::uint32_t handle, std::size_t size) {
  // Generated from the handle rather than read from a file, so tests can check contents without
  // sample pictures. The offset 0 asks for the pattern from its start.
  const std::vector<std::uint8_t> v = sim::object_pattern(handle, 0, size);
  return std::string(v.begin(), v.end());
}

// The handle whose object `bytes` are, byte for byte, among those a
// simulated camera gives out (flat handles from 1, the built-in camera's
// from 0x21000001, structured ones of each kind from nnnnnn 1); 0 when they
// are no object's.
std::uint32_t object_of(const std::string& bytes) {
  const std::size_t head = std::min<std::size_t>(bytes.size(), 64);
  for (const std::uint32_t first :
       {0x00000001u, 0x21000001u, 0x13000001u, 0x16000001u, 0x19000001u}) {
    for (std::uint32_t h = first; h < first + 0x400; ++h) {
      if (bytes.compare(0, head, camera_bytes(h, head)) != 0) continue;
      if (bytes == camera_bytes(h, bytes.size())) return h;
    }
  }
  return 0;
}

// The counterpart of json_of() for output already captured, for one line of several too. A line
// that is no object fails the test, which then carries on with a default value if nothing parsed.
json::Value parse_line(const std::string& line) {
  std::string error;
  auto v = json::parse(line, &error);
  EXPECT_TRUE(v && v->is_object()) << line << error;
  return v ? *v : json::Value();
}

// Gives -1 for a value that is missing, no integer or too large for 64 bits. No handle or size is
// negative, so -1 cannot match a real one by chance.
std::int64_t integer(const json::Value& v) {
  return v.is_integer() ? v.as_integer().to_int64().value_or(-1) : -1;
}

// Counts only lines ended by a newline: "a\nb" gives just "a". A record cut off in the middle is
// therefore not counted as one.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    out.push_back(text.substr(at, nl - at));
  }
  return out;
}

// ---- the camera chosen ----

// Two bodies on one bus, told apart by their USB serial, their place, their
// model and serial number, and the sizes of the files their shots store.
constexpr char kTwoBodies[] =
    "model=DC-S5M2, device_serial=BODY-A, serial=CAM-A, capture=raw+jpeg, "
    "capture_sizes=30001:8002\n"
    "model=DC-GH6, device_serial=BODY-B, serial=CAM-B, bus=2, address=9, capture=raw+jpeg, "
    "capture_sizes=50003:9004\n";

// The options that pick a camera and the body they must lead to.
struct ChoiceCase {
  const char* name;
  // Appended after the command's own arguments; empty means that no camera is named, and the first
  // body of the file is expected.
  std::vector<std::string> choice;
  bool second;  // the choice names the second body
};

// GoogleTest finds this by the argument's namespace and uses it to print a case. Without it a
// failure would show the struct as raw bytes.
void PrintTo(const ChoiceCase& c, std::ostream* os) {
  *os << c.name;
}

// Two tests share this fixture, so each way of choosing is tried both on a download and on the
// self-test.
class TavroPtpChoice : public TavroPtpTool, public ::testing::WithParamInterface<ChoiceCase> {};

// The files saved are the chosen body's shot, byte for byte, never the
// other's; both files of its RAW+JPEG shot.
TEST_P(TavroPtpChoice, CaptureDownloadSavesTheChosenCamerasShot) {
  const ChoiceCase& c = GetParam();
  std::vector<std::string> args{"capture-download", "--wait", "0", "--json", "--out", path("shot")};
  args.insert(args.end(), c.choice.begin(), c.choice.end());
  const ProgramRun run = tool_on(cameras(kTwoBodies), args);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const json::Value v = parse_line(run.out);
  // The four sizes in the description all differ, so the set of sizes alone tells which body the
  // files came from.
  const std::set<std::int64_t> wanted =
      c.second ? std::set<std::int64_t>{50003, 9004} : std::set<std::int64_t>{30001, 8002};
  std::set<std::int64_t> sizes;
  // Fatal, so the loop does not ask for the array of a value that is none.
  ASSERT_TRUE(member(v, "files").is_array()) << run.out;
  for (const json::Value& f : member(v, "files").as_array()) {
    const std::string file = member(f, "path").as_string();
    const std::string bytes = slurp(file);
    sizes.insert(static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(integer(member(f, "bytes")), static_cast<std::int64_t>(bytes.size())) << file;
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both strings, tens of thousands
    // of bytes, on a mismatch.
    EXPECT_TRUE(bytes == camera_bytes(static_cast<std::uint32_t>(integer(member(f, "handle"))),
                                      bytes.size()))
        << file;
  }
  EXPECT_EQ(sizes, wanted);
  // One --out name for two files: each gets its own extension after it.
  EXPECT_EQ(names(), (std::set<std::string>{"shot.JPG", "shot.RW2"}));
}

// The self-test tests the chosen body and names it on standard error.
TEST_P(TavroPtpChoice, SelftestNamesTheChosenCamera) {
  const ChoiceCase& c = GetParam();
  std::vector<std::string> args{"selftest"};
  args.insert(args.end(), c.choice.begin(), c.choice.end());
  const ProgramRun run = tool_on(cameras(kTwoBodies), args);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, selftest_report({}));
  EXPECT_THAT(run.err, HasSubstr(c.second ? selftest_camera_record("DC-GH6", "BODY-B")
                                          : selftest_camera_record("DC-S5M2", "BODY-A")));
}

// The second body can be reached by serial, by address, or by address and bus together; a bus
// alone is refused, as the JSON failures above show.
INSTANTIATE_TEST_SUITE_P(
    Cases, TavroPtpChoice,
    ::testing::Values(ChoiceCase{"First", {}, false},
                      ChoiceCase{"SerialOfTheFirst", {"--serial", "CAM-A"}, false},
                      ChoiceCase{"Serial", {"--serial", "CAM-B"}, true},
                      ChoiceCase{"Address", {"--address", "9"}, true},
                      ChoiceCase{"AddressAndBus", {"--address", "9", "--bus", "2"}, true}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST_F(TavroPtpTool, SelftestOfACameraNotThere) {
  const ProgramRun run = tool_on(cameras(kTwoBodies), {"selftest", "--serial", "CAM-C"});
  EXPECT_EQ(run.exit_code, 1);
  // The self-test puts its failure on standard output under the banner, as part of its report,
  // where the other commands leave standard output empty.
  EXPECT_EQ(run.out,
            kSelftestBanner + "\nError: No Panasonic camera with USB serial CAM-C found on USB\n");
}

// The build machines have no Panasonic camera on their USB buses.
TEST_F(TavroPtpTool, ListWithNoCameraExitsOne) {
  // Run without the simulated camera, so it looks at the real USB buses; a matching camera plugged
  // into the machine makes this test fail.
  const ProgramRun run = run_program(TAVRO_PTP_BIN, {"list"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("No Panasonic camera found on USB"));
}

// ---- the files of a shot ----

struct ShotCase {
  const char* name;
  std::vector<std::string> format;        // the --format option, if any
  std::set<std::string> saved;            // with --out shot
  std::set<std::string> saved_by_camera;  // without --out
};

void PrintTo(const ShotCase& c, std::ostream* os) {
  *os << c.name;
}

class TavroPtpShotFiles : public TavroPtpTool, public ::testing::WithParamInterface<ShotCase> {};

// A RAW+JPEG body's shot: the files --format keeps, byte for byte, under
// --out (its name with each file's extension when there are several) or
// under the camera's names.
TEST_P(TavroPtpShotFiles, FormatChoosesTheFiles) {
  const ShotCase& c = GetParam();
  const std::string file =
      cameras("model=DC-S5M2, capture=raw+jpeg, capture_sizes=30001:8002, image=5000\n");
  std::vector<std::string> args{"capture-download", "--wait", "0", "--json", "--out", path("shot")};
  args.insert(args.end(), c.format.begin(), c.format.end());
  const ProgramRun run = tool_on(file, args);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const json::Value v = parse_line(run.out);
  std::set<std::string> saved;
  for (const json::Value& f : member(v, "files").as_array()) {
    const std::string written = member(f, "path").as_string();
    saved.insert(fs::path(written).filename().string());
    const std::string bytes = slurp(written);
    // Ties the three together: the file's contents must be those of the object whose handle its
    // record gives.
    EXPECT_EQ(object_of(bytes), integer(member(f, "handle"))) << written;
    EXPECT_EQ(member(f, "format").as_string(),
              member(f, "filename").as_string().ends_with(".RW2") ? "raw" : "jpeg");
  }
  EXPECT_EQ(saved, c.saved);
  // The records and the folder must name the same files, so nothing unreported is left behind.
  EXPECT_EQ(names(), c.saved);
  // The first file's members, as before there were several.
  EXPECT_EQ(text_of(member(v, "path")), text_of(member(member(v, "files").as_array()[0], "path")));

  // In the current folder under the camera's names, as the text says.
  const fs::path here = dir_ / "here";
  // Created only now, because names() would have listed this folder in the check above.
  fs::create_directory(here);
  // A second process on the same description, so its shot gets the same number again. No --json
  // and no --out: this run tests the text output and the camera's own names.
  std::vector<std::string> plain{"capture-download", "--wait", "0", "--simulated-camera=" + file};
  plain.insert(plain.end(), c.format.begin(), c.format.end());
  std::string line = "cd '" + here.string() + "' && exec '" + TAVRO_PTP_BIN + "'";
  for (const auto& a : plain) line += " '" + a + "'";
  const ProgramRun text = run_program("/bin/sh", {"-c", line});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  std::set<std::string> by_camera;
  for (const auto& e : fs::directory_iterator(here)) {
    by_camera.insert(e.path().filename().string());
    EXPECT_NE(object_of(slurp(e.path().string())), 0u) << e.path();
    // Each line gives the camera's name, an arrow and the name written. They are equal here, as in
    // "P1000002.RW2 -> P1000002.RW2 (", since nothing was renamed.
    EXPECT_THAT(text.out, HasSubstr(e.path().filename().string() + " -> " +
                                    e.path().filename().string() + " ("));
  }
  EXPECT_EQ(by_camera, c.saved_by_camera);
}

// The extension depends on how many files are kept: both give shot.JPG and shot.RW2, one gives
// plain shot. For this camera `any` keeps the RAW. The number is 2 because the description gives
// the card an image already.
INSTANTIATE_TEST_SUITE_P(
    Cases, TavroPtpShotFiles,
    ::testing::Values(
        ShotCase{"BothByDefault", {}, {"shot.JPG", "shot.RW2"}, {"P1000002.JPG", "P1000002.RW2"}},
        ShotCase{"Both",
                 {"--format", "both"},
                 {"shot.JPG", "shot.RW2"},
                 {"P1000002.JPG", "P1000002.RW2"}},
        ShotCase{"Raw", {"--format", "raw"}, {"shot"}, {"P1000002.RW2"}},
        ShotCase{"Jpeg", {"--format", "jpeg"}, {"shot"}, {"P1000002.JPG"}},
        ShotCase{"Any", {"--format", "any"}, {"shot"}, {"P1000002.RW2"}}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// ---- files never replaced by accident ----

// A command that writes the file `--out` names (appended).
struct WriterCase {
  const char* name;
  // The first entry must be the subcommand, as the test reads it to decide how to check the
  // contents.
  std::vector<std::string> args;
  // Compared with the driver's log, so a wrong value here fails the test in either direction.
  bool releases;  // takes a picture first
};

const std::vector<WriterCase>& writer_cases() {
  static const std::vector<WriterCase> cases = {
      {"Download", {"download", kEarlierJpeg}, false},
      {"Latest", {"download", "--latest"}, false},
      {"CaptureDownload", {"capture-download", "--wait", "0"}, true},
      {"Liveview", {"liveview"}, false},
  };
  return cases;
}

void PrintTo(const WriterCase& c, std::ostream* os) {
  *os << c.name;
}

class TavroPtpWriter : public TavroPtpTool, public ::testing::WithParamInterface<WriterCase> {
 protected:
  ProgramRun write(const std::string& out, bool force) {
    std::vector<std::string> args = GetParam().args;
    // -v brings the driver's log to standard error. The tests look there for "Found camera" and
    // "Capture triggered" to learn how far a run got.
    args.insert(args.end(), {"--out", out, "-v"});
    if (force) args.push_back("--force");
    return tool(args);
  }
};

// A file there is an error without --force, and left as it was; with --force
// it is replaced, whole, and nothing else is left in the folder.
TEST_P(TavroPtpWriter, AnExistingFileOnlyWithForce) {
  const std::string out = path("taken.bin");
  std::ofstream(out) << "earlier";
  const ProgramRun refused = write(out, false);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.err,
              HasSubstr("cannot write " + out + ": the file exists (--force replaces it)"));
  // Nothing may be announced as saved when the write was refused.
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(slurp(out), "earlier");
  // Refused before the camera was bound: no picture taken that is not saved.
  EXPECT_THAT(refused.err, Not(HasSubstr("Found camera")));
  EXPECT_EQ(names(), std::set<std::string>{"taken.bin"});

  // The same command and name again, with --force the only difference.
  const ProgramRun replaced = write(out, true);
  EXPECT_EQ(replaced.exit_code, 0) << replaced.err;
  const std::string bytes = slurp(out);
  EXPECT_NE(bytes, "earlier");
  // Guards against an empty or nearly empty replacement, which the check for the old text would
  // let through.
  EXPECT_GT(bytes.size(), 100u);
  // A live-view frame is no object of the card, so its handle cannot be looked up; its JPEG
  // structure is checked instead.
  if (GetParam().args[0] != "liveview") {
    EXPECT_NE(object_of(bytes), 0u) << "the camera's object, whole";
  } else {
    EXPECT_EQ(jpeg_fault(bytes), "");
  }
  // Compares two truth values: the log must show a release exactly for the command that takes a
  // picture.
  EXPECT_EQ(GetParam().releases, replaced.err.find("Capture triggered") != std::string::npos);
  EXPECT_EQ(names(), std::set<std::string>{"taken.bin"}) << "no temporary left";
}

// What exists under --out and is no regular file.
enum class Kind { folder, fifo, socket, link };

struct KindCase {
  const char* name;
  Kind kind;
};

// A name that is no regular file is refused, with --force too, before the
// camera is bound, and stays what it was.
TEST_P(TavroPtpWriter, NoRegularFileIsNeverWritten) {
  const std::string target = path("kept.bin");
  // The link in the last case points here, so writing through the link would show as a change of
  // this text.
  std::ofstream(target) << "kept";
  for (const KindCase& k : {KindCase{"folder", Kind::folder}, KindCase{"fifo", Kind::fifo},
                            KindCase{"socket", Kind::socket}, KindCase{"link", Kind::link}}) {
    SCOPED_TRACE(k.name);
    const std::string out = path(k.name);
    // Stays -1 except in the socket case, which tells the end of the loop whether there is
    // something to close.
    int listener = -1;
    switch (k.kind) {
      case Kind::folder:
        fs::create_directory(out);
        break;
      case Kind::fifo:
        // Opening a FIFO for writing waits for a reader, and there is none, so the tool has to
        // look at the file's type before opening it or the test would hang.
        ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);
        break;
      case Kind::socket: {
        listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // sun_path is a short fixed array. Strictly less leaves room for the final zero, which the
        // zeroed address supplies.
        ASSERT_LT(out.size(), sizeof addr.sun_path);
        std::copy(out.begin(), out.end(), addr.sun_path);
        // bind() creates the name in the folder, which is all this case needs; nothing listens,
        // and closing the descriptor later does not remove the name.
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        break;
      }
      case Kind::link:
        fs::create_symlink(target, out);
        break;
    }
    struct stat before {};
    // lstat describes the entry itself. stat would follow the link and report on its target.
    ASSERT_EQ(::lstat(out.c_str(), &before), 0);
    // Both runs meet the same entry; it is not made anew in between, so damage by the first would
    // also show in the second.
    for (const bool force : {false, true}) {
      const ProgramRun run = write(out, force);
      EXPECT_EQ(run.exit_code, 1) << force;
      EXPECT_THAT(run.err, HasSubstr("cannot write " + out +
                                     ": it exists and is not a regular file (never replaced)"));
      EXPECT_THAT(run.err, Not(HasSubstr("Found camera")));
      struct stat after {};
      ASSERT_EQ(::lstat(out.c_str(), &after), 0);
      EXPECT_EQ(after.st_mode, before.st_mode);
      // Together with the mode, the inode shows that the entry was left in place rather than
      // removed and created again with the same type.
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
    if (listener >= 0) ::close(listener);
  }
  EXPECT_EQ(slurp(target), "kept");
  // A folder given as --out must not be taken as a place to put the file in.
  EXPECT_TRUE(fs::is_empty(path("folder")));
  // A device: /dev/null stays a device.
  const ProgramRun device = write("/dev/null", true);
  EXPECT_EQ(device.exit_code, 1);
  EXPECT_THAT(device.err, HasSubstr("cannot write /dev/null: it exists and is not a regular file"));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

// A folder that is missing is told before the camera is bound.
TEST_P(TavroPtpWriter, AMissingFolderIsToldFirst) {
  const ProgramRun run = write(path("gone/file.bin"), false);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.err,
              HasSubstr("cannot write " + path("gone/file.bin") + ": No such file or directory"));
  // No camera found yet means that no picture was taken for a file that could not be saved.
  EXPECT_THAT(run.err, Not(HasSubstr("Found camera")));
}

// Three tests for each of the four commands, twelve in all; a command added to the table is
// covered without further code.
INSTANTIATE_TEST_SUITE_P(Cases, TavroPtpWriter, ::testing::ValuesIn(writer_cases()),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// The camera's own names follow the same rule: a shot whose name is taken
// stays on the card, and --force replaces the earlier file.
TEST_F(TavroPtpTool, TheCamerasNameIsNotReplacedWithoutForce) {
  // P1000003 is the name the next shot will get on the built-in card, and P1000002.JPG is what
  // --latest picks.
  std::ofstream(path("P1000003.RW2")) << "earlier shot";
  std::ofstream(path("P1000002.JPG")) << "earlier download";
  // Run from inside the folder, because without --out the file goes to the current one. The
  // message then shows the bare name.
  const ProgramRun shot = tool_in(dir_.string(), {"capture-download", "--wait", "0"});
  EXPECT_EQ(shot.exit_code, 1);
  // Unlike with --out, the name is known only once the shot exists, so the refusal comes after the
  // release and has to say where the picture is.
  EXPECT_THAT(shot.err, HasSubstr("cannot write P1000003.RW2: the file exists (--force replaces "
                                  "it); the shot stays on the camera's card"));
  const ProgramRun latest = tool_in(dir_.string(), {"download", "--latest"});
  EXPECT_EQ(latest.exit_code, 1);
  EXPECT_THAT(latest.err,
              HasSubstr("cannot write P1000002.JPG: the file exists (--force replaces it)"));
  EXPECT_EQ(slurp(path("P1000003.RW2")), "earlier shot");
  EXPECT_EQ(slurp(path("P1000002.JPG")), "earlier download");

  // A new run numbers its shot P1000003 again, so it meets the same taken name.
  const ProgramRun forced = tool_in(dir_.string(), {"capture-download", "--wait", "0", "--force"});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(slurp(path("P1000003.RW2")).size(), 2000000u);
  EXPECT_NE(object_of(slurp(path("P1000003.RW2"))), 0u);
  EXPECT_EQ(names(), (std::set<std::string>{"P1000002.JPG", "P1000003.RW2"}));
}

// ---- tethering ----

// A camera whose own button is pressed every 30 ms while a session is open.
constexpr char kBusyButton[] =
    "model=DC-S5M2, capture=raw+jpeg, capture_sizes=30001:8002, button_every_ms=30\n";

// Every shot of the camera's button lands once, whole, a RAW and its JPEG
// under one stem, one JSON record per file; --count counts shots.
TEST_F(TavroPtpTool, TetherSavesEveryButtonShotOnce) {
  const ProgramRun run =
      tool_on(cameras(kBusyButton), {"tether", path("shots"), "--json", "--count", "20"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("Tethering DC-S5M2 serial SIM0001 into " + path("shots")));
  EXPECT_THAT(run.err, HasSubstr("Tethering ended: 40 files saved"));
  const std::vector<std::string> records = lines_of(run.out);
  ASSERT_EQ(records.size(), 40u) << run.out;
  std::set<std::string> files;
  std::set<std::uint32_t> objects;
  std::map<std::string, int> stems;
  for (const std::string& line : records) {
    const json::Value r = parse_line(line);
    const std::string written = member(r, "path").as_string();
    const std::string name = member(r, "filename").as_string();
    EXPECT_EQ(written, path("shots/" + name));
    EXPECT_TRUE(files.insert(name).second) << "twice: " << name;
    const std::string bytes = slurp(written);
    EXPECT_EQ(integer(member(r, "bytes")), static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(bytes.size(), name.ends_with(".RW2") ? 30001u : 8002u) << name;
    const std::uint32_t object = object_of(bytes);
    EXPECT_NE(object, 0u) << name;
    EXPECT_TRUE(objects.insert(object).second) << "the same object twice: " << name;
    EXPECT_EQ(member(r, "camera_filename").is_null(), true) << "nothing renamed";
    ++stems[name.substr(0, name.rfind('.'))];
  }
  for (const auto& [stem, n] : stems) EXPECT_EQ(n, 2) << stem;
  std::set<std::string> on_disk;
  for (const auto& e : fs::directory_iterator(path("shots"))) {
    on_disk.insert(e.path().filename().string());
  }
  EXPECT_EQ(on_disk, files) << "nothing else, no temporary";
}

// A time-lapse: a release every interval, the first at once, its files in
// by the same import; one text line per file.
TEST_F(TavroPtpTool, TetherShootsEveryInterval) {
  // Only the JPEG size matters here, as the camera stores no RAW. Its 20000 bytes print as 20.0
  // kB, in units of 1000. The count ends the run, which would otherwise go on shooting.
  const ProgramRun run =
      tool_on(cameras("model=DC-S5M2, capture=jpeg, capture_sizes=1:20000\n"),
              {"tether", path("lapse"), "--shoot-every", "0.05", "--count", "4"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            "saved P1000001.JPG (20.0 kB)\nsaved P1000002.JPG (20.0 kB)\n"
            "saved P1000003.JPG (20.0 kB)\nsaved P1000004.JPG (20.0 kB)\n");
  for (int i = 1; i <= 4; ++i) {
    const std::string name = "lapse/P100000" + std::to_string(i) + ".JPG";
    EXPECT_NE(object_of(slurp(path(name))), 0u) << name;
  }
}

// A name already in the folder is kept: the shot takes a suffix, both its
// files the same, and the record says the camera's name.
TEST_F(TavroPtpTool, TetherNeverReplacesAFile) {
  fs::create_directory(path("shots"));
  std::ofstream(path("shots/P1000001.RW2")) << "earlier";
  const ProgramRun run =
      tool_on(cameras(kBusyButton), {"tether", path("shots"), "--count", "1", "--json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::vector<std::string> records = lines_of(run.out);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(text_of(parse_line(records[0])),
            R"({"path": ")" + path("shots/P1000001-1.RW2") +
                R"(", "filename": "P1000001-1.RW2", "bytes": 30001, "format": "raw", )"
                R"("camera_filename": "P1000001.RW2"})");
  EXPECT_EQ(member(parse_line(records[1]), "filename").as_string(), "P1000001-1.JPG");
  EXPECT_EQ(slurp(path("shots/P1000001.RW2")), "earlier");
  const ProgramRun text =
      tool_on(cameras(kBusyButton), {"tether", path("shots"), "--count", "1", "--format", "raw"});
  EXPECT_EQ(text.out, "saved P1000001-2.RW2 (30.0 kB), the camera's P1000001.RW2\n");
}

// --name names the files by a template, as the service's "name" does: a
// RAW and its JPEG share the shot's number.
TEST_F(TavroPtpTool, TetherNamesTheFilesByATemplate) {
  const ProgramRun run = tool_on(cameras(kBusyButton), {"tether", path("shots"), "--count", "2",
                                                        "--name", "{serial}_{n:3}.{ext}"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            "saved SIM0001_001.RW2 (30.0 kB), the camera's P1000001.RW2\n"
            "saved SIM0001_001.JPG (8.0 kB), the camera's P1000001.JPG\n"
            "saved SIM0001_002.RW2 (30.0 kB), the camera's P1000002.RW2\n"
            "saved SIM0001_002.JPG (8.0 kB), the camera's P1000002.JPG\n");
  for (const char* name :
       {"SIM0001_001.RW2", "SIM0001_001.JPG", "SIM0001_002.RW2", "SIM0001_002.JPG"}) {
    EXPECT_NE(object_of(slurp(path(std::string("shots/") + name))), 0u) << name;
  }
}

TEST_F(TavroPtpTool, CaptureDownloadNamesTheFilesByATemplate) {
  // The serial has a space in it, which becomes an underscore in the file name.
  const std::string file =
      cameras("model=DC-S5M2, device_serial=BODY A, capture=raw+jpeg, capture_sizes=30001:8002\n");
  // Run inside the folder because the names are relative. The description is named in the
  // arguments, so tool_in() adds no built-in camera.
  const ProgramRun run =
      tool_in(dir_.string(), {"capture-download", "--wait", "0", "--json", "--name",
                              "{serial}-{model}-{name}-{n}.{ext}", "--simulated-camera=" + file});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const json::Value record = parse_line(run.out);
  std::set<std::string> saved;
  for (const json::Value& f : member(record, "files").as_array()) {
    saved.insert(member(f, "path").as_string());
  }
  // {n} without a width is not padded, and {name} is the camera's name without its extension.
  EXPECT_EQ(saved, (std::set<std::string>{"BODY_A-DC-S5M2-P1000001-1.RW2",
                                          "BODY_A-DC-S5M2-P1000001-1.JPG"}));
  for (const std::string& name : saved) EXPECT_NE(object_of(slurp(path(name))), 0u) << name;
}

// A download that fails is told on standard error and the tethering goes
// on: the file comes whole with a later import.
TEST_F(TavroPtpTool, TetherTellsAFailedDownloadAndGoesOn) {
  const ProgramRun run =
      tool_on(cameras("model=DC-S5M2, capture=raw+jpeg, capture_sizes=30001:8002, "
                      "button_every_ms=30, fail_answer=4105:0\n"),
              {"tether", path("shots"), "--count", "2"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("tavro-ptp tether: download of P1000001.RW2 failed: "));
  EXPECT_THAT(run.out, HasSubstr("saved P1000001.RW2 (30.0 kB)\n"));
  EXPECT_EQ(lines_of(run.out).size(), 4u) << run.out;
  for (const auto& e : fs::directory_iterator(path("shots"))) {
    EXPECT_NE(object_of(slurp(e.path().string())), 0u) << e.path();
  }
}

// With --no-wait the camera going away ends the run: status 1, why, and how
// many files landed before.
TEST_F(TavroPtpTool, TetherEndsWhenTheCameraIsUnplugged) {
  const ProgramRun run = tool_on(cameras("model=DC-S5M2, capture=jpeg, unplug_after_shots=3\n"),
                                 {"tether", path("shots"), "--shoot-every", "0.05", "--no-wait"});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  const std::size_t saved = lines_of(run.out).size();
  EXPECT_THAT(run.err,
              HasSubstr("tavro-ptp tether: Lost the camera: No such device (it may have "
                        "been disconnected); " +
                        std::to_string(saved) + (saved == 1 ? " file" : " files") + " saved\n"));
  EXPECT_THAT(run.err, Not(HasSubstr("Tethering ended")));
}

// Without --no-wait the camera going away is waited for, by its USB serial,
// with a line saying so; Ctrl-C while it is away ends the run as any stop
// does (status 0 and the files saved), and nothing is lost meanwhile.
TEST_F(TavroPtpTool, TetherWaitsForAnUnpluggedCameraUntilCtrlC) {
  WatchedProgram tool(
      TAVRO_PTP_BIN, {"tether", path("shots"), "--shoot-every", "0.05",
                      "--simulated-camera=" + cameras("model=DC-S5M2, serial=BODY-7, capture=jpeg, "
                                                      "unplug_after_shots=3\n")});
  ASSERT_TRUE(tool.started());
  ASSERT_THAT(tool.err_until("(Ctrl-C ends)\n"),
              HasSubstr("The camera was unplugged: waiting for BODY-7 to come back (Ctrl-C "
                        "ends)\n"));
  ASSERT_TRUE(tool.signal(SIGINT));
  const ProgramRun run = tool.finish();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::size_t saved = lines_of(run.out).size();
  EXPECT_GE(saved, 1u) << run.err;
  EXPECT_THAT(run.err, HasSubstr("Tethering ended: " + std::to_string(saved) +
                                 (saved == 1 ? " file" : " files") + " saved"));
  EXPECT_THAT(run.err, Not(HasSubstr("Lost the camera")));
  std::size_t on_disk = 0;
  for (const auto& e : fs::directory_iterator(path("shots"))) {
    EXPECT_NE(object_of(slurp(e.path().string())), 0u) << e.path();
    ++on_disk;
  }
  EXPECT_EQ(on_disk, saved);
}

// The cable comes out after the second release's answer (its shot stored,
// perhaps never announced) and goes back in 300 ms later at a new address:
// the tool waits for the body by its USB serial, binds it again and goes on
// to the fifth shot. Every shot lands once, each file the camera's bytes;
// so too when the unplug is reported as macOS reports it (an I/O error).
class TavroPtpReplug : public TavroPtpTool, public ::testing::WithParamInterface<const char*> {};

TEST_P(TavroPtpReplug, TetherComesBackWhenTheCameraIsPluggedInAgain) {
  const ProgramRun run = tool_on(cameras(std::string("model=DC-S5M2, serial=BODY-7, capture=jpeg, "
                                                     "unplug_after_shots=2, replug_after_ms=300, "
                                                     "unplug_error=") +
                                         GetParam() + "\n"),
                                 {"tether", path("shots"), "--shoot-every", "0.1", "--count", "5"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("The camera was unplugged: waiting for BODY-7 to come back "
                                 "(Ctrl-C ends)\n"));
  EXPECT_THAT(run.err, HasSubstr("The camera is back: DC-S5M2 serial BODY-7; tethering goes on\n"));
  EXPECT_THAT(run.err, HasSubstr("Tethering ended: 5 files saved"));
  EXPECT_EQ(lines_of(run.out).size(), 5u) << run.out;
  std::set<std::uint32_t> handles;
  for (const auto& e : fs::directory_iterator(path("shots"))) {
    const std::uint32_t handle = object_of(slurp(e.path().string()));
    EXPECT_NE(handle, 0u) << e.path() << " is not the camera's object";
    EXPECT_TRUE(handles.insert(handle).second) << "saved twice: " << e.path();
  }
  ASSERT_EQ(handles.size(), 5u);
  // The first five the camera stored, the one of the unplug among them: none
  // was left behind.
  EXPECT_EQ(*handles.rbegin() - *handles.begin(), 4u) << "a shot was skipped";
}

INSTANTIATE_TEST_SUITE_P(UnplugErrors, TavroPtpReplug, ::testing::Values("no_device", "io"));

// With standard error on a terminal, a file from 4 MB on draws a bar while
// it downloads, erased once it has landed; a smaller one draws none.
TEST_F(TavroPtpTool, TetherDrawsAProgressBarOnATerminal) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, terminal.c_str(), O_RDWR | O_NOCTTY, 0);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  posix_spawn_file_actions_addclose(&actions, master);
  std::vector<std::string> args{
      TAVRO_PTP_BIN,
      "tether",
      path("shots"),
      "--count",
      "1",
      "--simulated-camera=" +
          cameras("model=DC-S5M2, capture=raw+jpeg, capture_sizes=6000001:20002, "
                  "button_every_ms=30\n")};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string screen, printed;
  char buf[4096];
  pollfd fds[2] = {{master, POLLIN, 0}, {out[0], POLLIN, 0}};
  for (int open = 2; open > 0;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {  // a terminal whose other side closed answers EIO
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? screen : printed).append(buf, static_cast<std::size_t>(n));
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(master);
  ::close(out[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << screen;
  EXPECT_EQ(printed, "saved P1000001.RW2 (6.0 MB)\nsaved P1000001.JPG (20.0 kB)\n");
  const std::size_t full = screen.find("] 100% 6.0 MB");
  ASSERT_NE(full, std::string::npos) << screen;
  EXPECT_NE(screen.find("\r["), std::string::npos) << screen;
  // Erased: a return, blanks, a return, before the end of the run.
  const std::size_t erased = screen.find("\r" + std::string(30, ' '), full);
  EXPECT_NE(erased, std::string::npos) << screen;
  EXPECT_EQ(screen.find("20.0 kB"), std::string::npos) << "no bar for the small file";
  EXPECT_THAT(screen, HasSubstr("Tethering ended: 2 files saved"));
}

// Ctrl-C: the tethering ends cleanly with status 0 and says so.
TEST_F(TavroPtpTool, TetherEndsOnCtrlC) {
  // Both signals must end it in the same way, SIGTERM being what a service manager or a plain kill
  // sends.
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    WatchedProgram tool(TAVRO_PTP_BIN, {"tether", path("shots"), "--simulated-camera"},
                        /*keep_output=*/false);
    ASSERT_TRUE(tool.started());
    // The tool prints this once it is tethering. Waiting for it makes sure that the signal ends a
    // running tether and not a tool still starting.
    ASSERT_THAT(tool.err_until("Ctrl-C ends\n"), HasSubstr("Tethering DC-S5M2 serial SIM0001"));
    ASSERT_TRUE(tool.signal(sig));
    const ProgramRun run = tool.finish();
    EXPECT_EQ(run.exit_code, 0);
    // Nothing presses this camera's button and no interval is given, so no file can have arrived.
    EXPECT_THAT(run.err, HasSubstr("Tethering ended: 0 files saved\n"));
    EXPECT_THAT(run.err, Not(HasSubstr("stopped")));
  }
}

// With --json the self-test's report comes as one object.
TEST_F(TavroPtpTool, SelftestReportsAsJson) {
  // The self-test logs its every step on standard error.
  const ProgramRun run = tool({"selftest", "--json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
  const json::Value v = parse_line(run.out.substr(0, run.out.size() - 1));
  EXPECT_EQ(text_of(member(v, "passed")), "true");
  std::vector<std::string> report;
  for (const json::Value& line : member(v, "report").as_array()) report.push_back(line.as_string());
  EXPECT_THAT(report, ::testing::Contains("SUCCESS! All controls working!"));
  // The report's own lines, and the body tested named on standard error.
  std::string joined;
  for (const std::string& line : report) joined += line + "\n";
  EXPECT_EQ(joined, selftest_report_of_a_working_camera());
  EXPECT_THAT(run.err, HasSubstr(selftest_camera_record("DC-S5M2", "SIM0001")));
}

// delete-all whose deletions the camera refuses fails and says how many stay.
TEST_F(TavroPtpTool, DeleteAllThatTheCameraRefusesFails) {
  const std::string file = cameras("model=DC-S5M2, images=3:1000, refuse=4107:0x200D\n");
  const ProgramRun run = tool_on(file, {"delete-all", "--confirm"});
  EXPECT_EQ(run.exit_code, 1) << run.out;
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("tavro-ptp delete-all: 0 files deleted; the camera did not delete "
                                 "3 files: the camera answered 0x200D"));
  const ProgramRun json = tool_on(file, {"delete-all", "--confirm", "--json"});
  EXPECT_EQ(json.exit_code, 1);
  EXPECT_THAT(json.out,
              HasSubstr(R"({"ok": false, "error": "0 files deleted; the camera did not )"));
}

// The names in `folder` that begin as the writer's temporaries do.
std::vector<std::string> temporaries(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().starts_with(".tavro-")) out.push_back(e.path().filename());
  }
  return out;
}

// Ctrl-C while a download waits on a camera gone silent mid-transfer: the
// tool ends with status 130 and leaves no temporary behind.
TEST_F(TavroPtpTool, CtrlCDuringADownloadLeavesNothingBehind) {
  const std::string file = cameras("model=DC-S5M2, capture=jpeg, image=1000, silence=4105\n");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"download", "--latest", "--out", path("latest.jpg")},
           {"capture-download", "--wait", "0", "--out", path("shot.jpg")}}) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> argv = args;
    argv.push_back("--simulated-camera=" + file);
    WatchedProgram tool(TAVRO_PTP_BIN, argv);
    ASSERT_TRUE(tool.started());
    // The download has begun once its temporary stands in the folder; the
    // bound only keeps a broken build from hanging.
    for (int i = 0; i < 5000 && temporaries(dir_).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(temporaries(dir_).empty());
    ASSERT_TRUE(tool.signal(SIGINT));
    const ProgramRun run = tool.finish();
    EXPECT_EQ(run.exit_code, 130) << run.err;
    EXPECT_THAT(run.err, HasSubstr("tavro-ptp " + args[0] + ": stopped by a signal"));
    EXPECT_THAT(temporaries(dir_), ::testing::IsEmpty());
    EXPECT_EQ(names(), std::set<std::string>{}) << "no file saved";
  }
}

// capture-download while the camera's button stores shots of its own: none
// of them passes for this release's shot; every file stays on the card.
TEST_F(TavroPtpTool, CaptureDownloadNeverTakesTheButtonsShots) {
  const ProgramRun run = tool_in(dir_.string(), {"capture-download", "--wait", "0.2",
                                                 "--simulated-camera=" + cameras(kBusyButton)});
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("the camera's button is in use"));
  EXPECT_THAT(run.err, HasSubstr("they stay on the camera's card"));
  EXPECT_EQ(names(), std::set<std::string>{}) << "no file saved";
}

// --count counts shots: a RAW and its JPEG are one, and a shot is never
// left half saved, whatever the format.
TEST_F(TavroPtpTool, TetherCountCountsWholeShots) {
  struct Case {
    const char* format;
    std::size_t files;
  };
  for (const Case& c : {Case{"both", 6}, Case{"raw", 3}}) {
    SCOPED_TRACE(c.format);
    const std::string folder = path(std::string("shots-") + c.format);
    const ProgramRun run =
        tool_on(cameras(kBusyButton), {"tether", folder, "--count", "3", "--format", c.format});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::vector<std::string> lines = lines_of(run.out);
    EXPECT_EQ(lines.size(), c.files) << run.out;
    std::map<std::string, int> stems;
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      ++stems[name.substr(0, name.rfind('.'))];
    }
    EXPECT_EQ(stems.size(), 3u) << run.out;
    for (const auto& [stem, n] : stems) EXPECT_EQ(n, c.files / 3) << stem;
  }
}

// Ctrl-C while a shot's RAW downloads: its JPEG lands too before the end.
TEST_F(TavroPtpTool, TetherCtrlCFinishesTheShotBeingSaved) {
  const std::string file =
      cameras("model=DC-S5M2, capture=raw+jpeg, capture_sizes=40000001:8002\n");
  WatchedProgram tool(TAVRO_PTP_BIN, {"tether", path("shots"), "--shoot-every", "60",
                                      "--simulated-camera=" + file});
  ASSERT_TRUE(tool.started());
  ASSERT_THAT(tool.err_until("Ctrl-C ends\n"), HasSubstr("Tethering DC-S5M2"));
  // The RAW is downloading once its temporary stands; the bound only keeps
  // a broken build from hanging.
  for (int i = 0; i < 5000 && temporaries(path("shots")).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_FALSE(temporaries(path("shots")).empty());
  ASSERT_TRUE(tool.signal(SIGINT));
  const ProgramRun run = tool.finish();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "saved P1000001.RW2 (40.0 MB)\nsaved P1000001.JPG (8.0 kB)\n");
  EXPECT_THAT(run.err, HasSubstr("Tethering ended: 2 files saved\n"));
  EXPECT_EQ(fs::file_size(path("shots/P1000001.RW2")), 40000001u);
  EXPECT_NE(object_of(slurp(path("shots/P1000001.JPG"))), 0u);
}

// A release that the card refuses for good ends a time-lapse with status 1
// and a message naming why, the code and its name.
TEST_F(TavroPtpTool, TetherEndsWhenTheCardTakesNoShot) {
  struct Case {
    const char* camera;
    const char* message;
  };
  for (const Case& c :
       {Case{"card_full", "the card is full (0x200C StoreFull)"},
        Case{"no_card", "there is no card in the camera (0x2013 StoreNotAvailable)"},
        Case{"refuse=0x9404:0x200E", "the card is write-protected (0x200E StoreReadOnly)"}}) {
    SCOPED_TRACE(c.camera);
    const std::string file =
        cameras(std::string("model=DC-S5M2, capture=jpeg, ") + c.camera + "\n");
    // `timeout` only keeps a tool that loops for ever from hanging the test.
    const ProgramRun run =
        run_program("/usr/bin/timeout", {"20", TAVRO_PTP_BIN, "tether", path("shots"),
                                         "--shoot-every", "0.05", "--simulated-camera=" + file});
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_THAT(run.err, HasSubstr(std::string("tavro-ptp tether: ") + c.message +
                                   ": tethering ended; 0 files saved\n"));
    const ProgramRun json =
        run_program("/usr/bin/timeout", {"20", TAVRO_PTP_BIN, "tether", path("shots"), "--json",
                                         "--shoot-every", "0.05", "--simulated-camera=" + file});
    EXPECT_EQ(json.exit_code, 1);
    EXPECT_THAT(json.out, HasSubstr(std::string(R"({"ok": false, "error": ")") + c.message));
  }
}

// capture-download --name in a folder an earlier run filled: {n} goes on,
// a name taken gets one suffix for the whole shot, a name without the
// camera's extension gets it.
TEST_F(TavroPtpTool, CaptureDownloadRunsFollowOneAnother) {
  const std::string file = cameras("model=DC-S5M2, capture=raw+jpeg, capture_sizes=30001:8002\n");
  for (int run = 1; run <= 2; ++run) {
    for (const char* name : {"shot-{n:3}.{ext}", "fixed"}) {
      const ProgramRun r = tool_in(dir_.string(), {"capture-download", "--wait", "0", "--name",
                                                   name, "--simulated-camera=" + file});
      ASSERT_EQ(r.exit_code, 0) << name << r.err;
    }
  }
  EXPECT_EQ(names(),
            (std::set<std::string>{"shot-001.RW2", "shot-001.JPG", "shot-002.RW2", "shot-002.JPG",
                                   "fixed.RW2", "fixed.JPG", "fixed-1.RW2", "fixed-1.JPG"}));
  for (const std::string& name : names()) EXPECT_NE(object_of(slurp(path(name))), 0u) << name;
}

// capture-download --name may name folders below the current one, made as
// needed; a link standing under a folder's name is never followed.
TEST_F(TavroPtpTool, CaptureDownloadMakesTheTemplatesFolders) {
  const std::string file = cameras("model=DC-S5M2, capture=raw+jpeg, capture_sizes=30001:8002\n");
  const ProgramRun run =
      tool_in(dir_.string(), {"capture-download", "--wait", "0", "--name", "{serial}/{model}/{n:3}",
                              "--simulated-camera=" + file});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  for (const char* name : {"SIM0001/DC-S5M2/001.RW2", "SIM0001/DC-S5M2/001.JPG"}) {
    EXPECT_NE(object_of(slurp(path(name))), 0u) << name;
  }
  fs::create_directory(path("outside"));
  fs::create_symlink(path("outside"), path("linked"));
  const ProgramRun refused = tool_in(dir_.string(), {"capture-download", "--wait", "0", "--name",
                                                     "linked/{n:3}", "--simulated-camera=" + file});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.err,
              HasSubstr("linked: Not a directory; the shot stays on the camera's card"));
  EXPECT_TRUE(fs::is_empty(path("outside")));
}

// --exec runs its command after each file has landed whole, one file at a
// time, with the file's path last; a failing command is told and tethering
// goes on.
TEST_F(TavroPtpTool, TetherExecRunsACommandPerFile) {
  const std::string hook = path("hook.sh");
  const std::string log = path("hook.log");
  std::ofstream(hook) << "#!/bin/sh\necho \"$1 $(wc -c < \"$1\")\" >> '" << log << "'\n";
  fs::permissions(hook, fs::perms::owner_all);
  const std::string file = cameras(kBusyButton);
  const ProgramRun run = tool_on(file, {"tether", path("shots"), "--count", "2", "--exec", hook});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::vector<std::string> expected;
  for (const char* name : {"P1000001.RW2", "P1000001.JPG", "P1000002.RW2", "P1000002.JPG"}) {
    expected.push_back(path("shots/") + name + " " +
                       (std::string(name).ends_with(".RW2") ? "30001" : "8002"));
  }
  EXPECT_EQ(lines_of(slurp(log)), expected);

  const ProgramRun failing =
      tool_on(file, {"tether", path("more"), "--count", "1", "--exec", "exit 3 #"});
  EXPECT_EQ(failing.exit_code, 0) << failing.err;
  EXPECT_EQ(lines_of(failing.out).size(), 2u);
  EXPECT_THAT(failing.err, HasSubstr("tavro-ptp tether: --exec exit 3 # " +
                                     path("more/P1000001.RW2") + " ended with status 3\n"));
  EXPECT_THAT(failing.err, HasSubstr("Tethering ended: 2 files saved"));
}

// --delete-after: each file leaves the card once saved, so that a card with
// room for two shots takes a time-lapse of four (without it, the third is
// refused as the card is full); a deletion the camera refuses is told on the
// file's line and tethering goes on.
TEST_F(TavroPtpTool, TetherDeleteAfterEmptiesTheCard) {
  const std::string room_for_two =
      "model=DC-S5M2, capture=raw+jpeg, capture_sizes=30001:8002, free_objects=4\n";
  struct Case {
    const char* name;
    std::string camera;
    std::vector<std::string> args;
    int exit_code;
    const char* each_line;  // the end of every line on standard output
    std::size_t lines;
  };
  const std::vector<Case> cases = {
      {"deleted", room_for_two, {"--delete-after"}, 0, ", deleted from the card", 8},
      {"kept without the flag", room_for_two, {}, 1, "kB)", 4},
      {"refused",
       "model=DC-S5M2, capture=raw+jpeg, capture_sizes=30001:8002, refuse=0x100B:0x200F\n",
       {"--delete-after"},
       0,
       ", left on the card: the camera refused: 0x200F AccessDenied",
       8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = path(std::string("lapse-") + c.name);
    std::vector<std::string> args{"tether", folder, "--shoot-every", "0.05", "--count", "4"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramRun run = tool_on(cameras(c.camera), args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    const std::vector<std::string> lines = lines_of(run.out);
    EXPECT_EQ(lines.size(), c.lines) << run.out;
    for (const std::string& line : lines) {
      EXPECT_TRUE(line.starts_with("saved P100000") && line.ends_with(c.each_line)) << line;
    }
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      EXPECT_EQ(slurp(e.path().string()).size(), name.ends_with(".RW2") ? 30001u : 8002u);
    }
  }
  const ProgramRun json =
      tool_on(cameras(room_for_two), {"tether", path("json"), "--count", "1", "--shoot-every",
                                      "0.05", "--json", "--delete-after"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  for (const std::string& line : lines_of(json.out)) {
    EXPECT_EQ(member(parse_line(line), "deleted").is_bool(), true) << line;
    EXPECT_THAT(line, HasSubstr(R"(, "deleted": true})")) << line;
  }
}

// liveview --count 0 --out -: an MJPEG stream of whole frames on standard
// output until Ctrl-C, which ends it with status 0.
TEST_F(TavroPtpTool, LiveviewStreamsUntilCtrlC) {
  const ProgramRun one = tool({"liveview", "--out", "-"});
  ASSERT_EQ(one.exit_code, 0) << one.err;
  const std::string frame = one.out;
  ASSERT_EQ(jpeg_fault(frame), "");
  WatchedProgram stream(TAVRO_PTP_BIN,
                        {"liveview", "--count", "0", "--out", "-", "-v", "--simulated-camera"});
  ASSERT_TRUE(stream.started());
  ASSERT_THAT(stream.err_until("Session opened"), HasSubstr("Session opened"));
  ASSERT_TRUE(stream.signal(SIGINT));
  const ProgramRun run = stream.finish();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out.size() % frame.size(), 0u) << "whole frames only";
  // A player that has seen enough and goes ends the stream with status 0:
  // what it read is frame after frame.
  const std::string shown = path("shown.mjpeg");
  const ProgramRun piped = run_program(
      "/bin/sh",
      {"-c", "{ '" + std::string(TAVRO_PTP_BIN) +
                 "' liveview --count 0 --out - --simulated-camera; echo $? > '" + path("status") +
                 "'; } | head -c " + std::to_string(5 * frame.size()) + " > '" + shown + "'"});
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(slurp(path("status")), "0\n") << piped.err;
  EXPECT_EQ(slurp(shown), frame + frame + frame + frame + frame);
  const ProgramRun to_file = tool({"liveview", "--count", "0", "--out", path("lv.jpg")});
  EXPECT_EQ(to_file.exit_code, 2);
  EXPECT_THAT(to_file.err, HasSubstr("--count 0 streams to standard output: add --out -"));
}

}  // namespace
}  // namespace tavro::test
