// Camera description files: one simulated camera per line, in the format the
// end-to-end host's --camera takes; faults named by file and line; the
// example files; and the programs that read them.
#include "camera_description.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "run_program.hpp"
#include "temp_dir.hpp"

namespace tavro::sim {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives each test a directory of its own for the description files it writes, so tests running
// side by side do not overwrite one another's.
class CameraFile : public ::testing::Test {
 protected:
  // The file name is fixed, so a second call within one test replaces the first text, and a path
  // kept from before then leads to the new one.
  std::string write(const std::string& text) {
    const std::string path = (dir_ / "test.cameras").string();
    // The unnamed stream is closed at the end of this statement, so the text is on disk before the
    // path is used. Binary mode keeps the line ends as given, which the \r\n case needs.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Declared before `dir_`, which is initialized from it; members are built in the order of
  // declaration.
  const bench::TempDir tmp_{"tavro_cameras"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(CameraFile, OneCameraPerLineWithPlacesAndSerialsByOrder) {
  // The text mixes in a comment line, an empty line, loose blanks, a trailing comment and a \r\n
  // line end; none of these may become a camera or part of a value.
  const auto cameras =
      read_camera_file(write("# two bodies\n"
                             "\n"
                             "  model=DC-GH6 , battery=35, drive=1   # trailing comment\n"
                             "model=DC-S5M2,bus=2,address=9,serial=B\r\n"
                             "battery=12\n"));
  ASSERT_EQ(cameras.size(), 3u);
  EXPECT_EQ(cameras[0].identity.address, 5);
  EXPECT_EQ(cameras[0].identity.serial, "SIM0001");
  EXPECT_EQ(cameras[0].camera->device_info().model, "DC-GH6");
  EXPECT_EQ(cameras[0].camera->drive_mode(), 1);
  EXPECT_EQ(cameras[1].identity.bus, 2);
  EXPECT_EQ(cameras[1].identity.address, 9);
  EXPECT_EQ(cameras[1].identity.serial, "B");
  // Places go by position in the file, starting at address 5. The third camera gets 7 and SIM0003
  // although the second chose its own address and serial, so explicit values do not shift the
  // later ones.
  EXPECT_EQ(cameras[2].identity.address, 7);
  EXPECT_EQ(cameras[2].identity.serial, "SIM0003");
}

// The serial number "connect" reports: the USB serial unless the line gives
// one, so that no two cameras of a file share it.
TEST_F(CameraFile, EachCameraHasItsOwnSerialNumber) {
  const auto cameras =
      read_camera_file(write("model=A\n"
                             "serial=B\n"
                             "device_serial=000000000000000000XCL2304030089, "
                             "serial=C\n"));
  ASSERT_EQ(cameras.size(), 3u);
  EXPECT_EQ(cameras[0].camera->device_info().serial_number, "SIM0001");
  EXPECT_EQ(cameras[1].camera->device_info().serial_number, "B");
  // Here device_serial goes into the device information alone and serial stays the USB one. In the
  // line before, serial=B filled both.
  EXPECT_EQ(cameras[2].camera->device_info().serial_number, "000000000000000000XCL2304030089");
  EXPECT_EQ(cameras[2].identity.serial, "C");
}

struct FaultCase {
  // Becomes part of the test's name, so it may hold only letters and digits and must differ from
  // the other cases.
  const char* name;
  std::string text;
  std::string message;  // after "FILE:"
};

// CameraFile already is a test class, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class CameraFileFault : public CameraFile, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(CameraFileFault, NamesTheFileAndTheLine) {
  const std::string path = write(GetParam().text);
  try {
    read_camera_file(path);
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    // Compares the whole message, not a part of it, so a change of wording in the reader has to be
    // made in the table as well.
    EXPECT_EQ(std::string(e.what()), path + ":" + GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CameraFileFault,
    ::testing::Values(
        FaultCase{"UnknownKey", "# c\nmodel=X\nbogus=1\n", "3: unknown camera key: bogus"},
        FaultCase{"BadNumber", "battery=lots\n", "1: bad number for battery: lots"},
        FaultCase{"NumberTooLarge", "\n\naddress=300\n", "3: bad number for address: 300"},
        FaultCase{"BadMode", "mode=sport\n", "1: bad exposure mode: sport"},
        FaultCase{"BadFlag", "auto_iso=maybe\n", "1: bad flag value for auto_iso: maybe"},
        FaultCase{"RefuseWithoutCode", "refuse=0x9404\n", "1: refuse needs OP:CODE"},
        FaultCase{"NoCamera", "# nothing\n\n", " describes no camera"},
        FaultCase{"RangeWithoutMax", "iso_range=200\n", "1: iso_range needs MIN:MAX"},
        FaultCase{"RangeUpsideDown", "model=A\naperture_range=22:2.8\n",
                  "2: aperture_range needs MIN:MAX with MIN <= MAX: 22:2.8"},
        FaultCase{"ApertureRangeText", "aperture_range=f2:22\n",
                  "1: bad number for aperture_range: f2"},
        FaultCase{"DrainTooFine", "battery_drain=0.0005\n",
                  "1: bad number for battery_drain: 0.0005"},
        FaultCase{"DrainPointOnly", "battery_drain=.\n", "1: bad number for battery_drain: ."},
        FaultCase{"ShutterOverZero", "\nshutter_range=1/0:60\n",
                  "2: bad exposure time for shutter_range: 1/0"},
        FaultCase{"ShutterText", "shutter_range=1/8000:1m\n",
                  "1: bad number for shutter_range: 1m"},
        FaultCase{"BurstRateText", "burst_fps=fast\n", "1: bad number for burst_fps: fast"},
        FaultCase{"UnplugAfterNoShots", "unplug_after_shots=0\n",
                  "1: unplug_after_shots needs at least 1 shot"},
        FaultCase{"UnplugTimeText", "unplug_at_ms=soon\n", "1: bad number for unplug_at_ms: soon"},
        FaultCase{"FullCardMissing", "model=A\nmodel=B\nno_card, card_full\n",
                  "3: card_full: no card in slot 1"},
        FaultCase{"TypicalBadFlag", "typical=maybe\n", "1: bad flag value for typical: maybe"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST_F(CameraFile, MissingFile) {
  // This path is never written. The message names the file without a line, since no line was read.
  const std::string path = (dir_ / "none.cameras").string();
  EXPECT_THROW(
      {
        try {
          read_camera_file(path);
        } catch (const std::invalid_argument& e) {
          EXPECT_EQ(std::string(e.what()), path + ": cannot be opened");
          throw;
        }
      },
      std::invalid_argument);
}

TEST(CameraFileExamples, BothExamplesDescribeTheirCameras) {
  // The source directory is built into the test, so the examples are found whatever directory it
  // is run from.
  const std::string dir = std::string(TAVRO_SOURCE_DIR) + "/examples/cameras/";
  const auto studio = read_camera_file(dir + "studio.cameras");
  ASSERT_EQ(studio.size(), 2u);
  EXPECT_EQ(studio[0].identity.serial, "STUDIO-A");
  EXPECT_EQ(studio[1].identity.bus, 2);
  EXPECT_EQ(studio[1].camera->exposure_mode(), ExposureMode::kAperturePriority);
  const auto troubled = read_camera_file(dir + "troubled.cameras");
  // An ASSERT and not an EXPECT, because the lines below index into the list and must not run if
  // it is too short.
  ASSERT_GE(troubled.size(), 5u);
  EXPECT_FALSE(troubled[2].identity.has_interrupt_endpoint);
  EXPECT_TRUE(troubled[2].camera->storage_ids().empty());
  // The full card, in slot 1 of the fourth camera.
  const auto full = troubled[3].camera->storage((1u << 16) | 1u);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->free_objects, 0u);
  EXPECT_EQ(full->free_space_bytes, 0u);
}

TEST_F(CameraFile, LiveViewFramesFromAFile) {
  // The blank after \xE0 ends the escape, which would otherwise swallow any hex digits that
  // follow. Only the start and end markers are those of a JPEG; the text between them is no
  // picture, so the frame has to be passed through byte for byte.
  const std::string jpeg = "\xFF\xD8\xFF\xE0 a frame from a file \xFF\xD9";
  const std::string jpeg_path = (dir_ / "frame.jpg").string();
  std::ofstream(jpeg_path, std::ios::binary) << jpeg;
  const std::string cameras = write("liveview=" + jpeg_path + "\n");
  const std::string out = (dir_ / "lv.jpg").string();
  const auto run = test::run_program(
      TAVRO_PTP_BIN, {"liveview", "--out", out, "--count", "1", "--simulated-camera=" + cameras});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::ifstream got(out, std::ios::binary);
  ASSERT_TRUE(got) << run.out;
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(got), std::istreambuf_iterator<char>()),
            jpeg);
  // Writes over the description used above, which the finished program no longer needs. The bad
  // path is on the second line to show that the number in the message follows it.
  const std::string missing = write("model=A\nliveview=" + (dir_ / "none.jpg").string() + "\n");
  try {
    read_camera_file(missing);
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr(".cameras:2: liveview: cannot read "));
  }
}

TEST_F(CameraFile, CardSizeAndFreeSpaceAsTheToolShowsThem) {
  const std::string cameras = write(
      "card_bytes=32000000000, free_bytes=8000000000\n"
      "free_bytes=8000000000, card_bytes=4000000000\n");
  // Without a serial the first camera is used. Of 32 GB, 8 are free, so 24 of 32 are taken, which
  // is 75.0%; a GB is counted as 1000000000 bytes.
  const auto run = test::run_program(TAVRO_PTP_BIN, {"storage", "--simulated-camera=" + cameras});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("8.0 GB free of 32.0 GB (75.0% used)"));
  // The second line gives no serial, so its camera is reached by the one its position earns. Its
  // free space of 8 GB is cut to the 4 GB of the card, although free_bytes comes before card_bytes
  // on the line.
  const auto second = test::run_program(
      TAVRO_PTP_BIN, {"storage", "--serial", "SIM0002", "--simulated-camera=" + cameras});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  // A card cannot have more room than it holds.
  EXPECT_THAT(second.out, HasSubstr("4.0 GB free of 4.0 GB (0.0% used)"));
}

TEST_F(CameraFile, NewKeysSetTheCamera) {
  // Values written after `typical` on the same line are the ones that count. On the second line
  // only the full card is checked; the other keys just have to be accepted.
  const auto cameras = read_camera_file(
      write("typical, battery=50, iso=200\n"
            "aperture_range=1.4:16, battery_drain=0.25, unplug_after_shots=4, card_full\n"));
  ASSERT_EQ(cameras.size(), 2u);
  EXPECT_EQ(cameras[0].camera->battery(), 50);
  EXPECT_EQ(cameras[0].camera->iso(), 200u);
  // The storage number has 1 in its upper half and 1 in its lower half, giving 0x00010001, the
  // card in slot 1.
  const auto card = cameras[1].camera->storage((1u << 16) | 1u);
  ASSERT_TRUE(card.has_value());
  EXPECT_EQ(card->free_objects, 0u);
}

// The programs with --simulated-camera=FILE.

TEST(CameraFilePrograms, TheServiceServesTheDescribedCameras) {
  const std::string file = std::string(TAVRO_SOURCE_DIR) + "/examples/cameras/studio.cameras";
  // The last argument is the program's standard input, one request a line. Address 9 on bus 2
  // picks the second camera of the file, so a service that ignored the place would answer with the
  // wrong serial.
  const auto run =
      test::run_program(TAVRO_HELPER_BIN, {"--simulated-camera=" + file},
                        "{\"id\": 1, \"cmd\": \"connect\", \"address\": 9, \"bus\": 2}\n"
                        "{\"id\": 2, \"cmd\": \"fire\", \"shutter_s\": 0.004}\n");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_THAT(run.out, StartsWith("{\"id\": 1, \"ok\": true, \"model\": \"DC-GH6\", \"serial\": "
                                  "\"000000000000000000WGH6000000417\", \"device_version\": "
                                  "\"1.0\", \"battery\": 35, \"drive_mode\": 1}\n"));
  // Aperture priority refuses the shutter write; the shot is still released.
  EXPECT_THAT(run.out, HasSubstr("\"set_ok\": false, \"fired\": true"));
}

TEST(CameraFilePrograms, AFaultyFileIsAUsageError) {
  const bench::TempDir dir("tavro_cameras");
  const std::string path = (dir / "bad.cameras").string();
  std::ofstream(path) << "model=A\nbattery=lots\n";
  // The fault is in the command line's file, so both programs stop with the usage code 2; the
  // helper is given no requests at all. Its error output is compared whole, the tool's only in
  // part.
  const auto helper = test::run_program(TAVRO_HELPER_BIN, {"--simulated-camera=" + path});
  EXPECT_EQ(helper.exit_code, 2);
  EXPECT_EQ(helper.err, "tavro_helper: " + path + ":2: bad number for battery: lots\n");
  const auto tool = test::run_program(TAVRO_PTP_BIN, {"list", "--simulated-camera=" + path});
  EXPECT_EQ(tool.exit_code, 2);
  EXPECT_THAT(tool.err, HasSubstr(path + ":2: bad number for battery: lots"));
}

TEST(CameraFilePrograms, TheToolListsAndChoosesTheDescribedCameras) {
  const std::string file = std::string(TAVRO_SOURCE_DIR) + "/examples/cameras/studio.cameras";
  const auto list =
      test::run_program(TAVRO_PTP_BIN, {"list", "--json", "--simulated-camera=" + file});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  // The cameras come out in file order and with the places the file gives them, so this exact text
  // changes whenever the example is edited.
  EXPECT_EQ(list.out,
            "{\"devices\": [{\"bus\": 1, \"address\": 5, \"usb_serial\": \"STUDIO-A\"}, "
            "{\"bus\": 2, \"address\": 9, \"usb_serial\": \"STUDIO-B\"}]}\n");
  // The serial given here is the USB one from the list above, not the longer number the camera
  // reports about itself.
  const auto info = test::run_program(
      TAVRO_PTP_BIN, {"info", "--serial", "STUDIO-B", "--simulated-camera=" + file});
  EXPECT_EQ(info.exit_code, 0) << info.err;
  EXPECT_THAT(info.out, HasSubstr("Model: DC-GH6"));
  EXPECT_THAT(info.out, HasSubstr("Battery: 35 %"));
}

}  // namespace
}  // namespace tavro::sim
