// Requests are read into typed values before a command runs, but each fault
// must still be reported where the command meets it: a member the command
// examines only after the bound-camera check (or after writing other
// settings) must not be reported before "No camera connected", and a member
// the chosen form never examines must not be reported at all.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tavro_helper.hpp"

namespace tavro::helper {
namespace {

class NoDevices : public usb::Backend {
 public:
  std::vector<std::shared_ptr<usb::Device>> devices(std::uint16_t) override { return {}; }
};

struct OrderCase {
  const char* name;
  std::string members;  // the request's members after "cmd"
  std::string error;    // the reply's error, as written
};
void PrintTo(const OrderCase& c, std::ostream* os) {
  *os << c.members;
}

class FirstFault : public ::testing::TestWithParam<OrderCase> {};

// A Helper with no camera bound: every command that reaches the camera check
// answers "No camera connected".
TEST_P(FirstFault, IsTheOneReported) {
  auto backend = std::make_shared<NoDevices>();
  Helper helper(backend);
  std::string reply;
  handle_line(helper, *backend, "{\"id\": 1, " + GetParam().members + "}", reply);
  EXPECT_EQ(reply, "{\"id\": 1, \"ok\": false, \"error\": \"" + GetParam().error + "\"}");
}

const std::string kNoCamera = kNoCameraMessage;
// A folder that exists and is writable, so that "shoot" gets past it.
const std::string kDir = ::testing::TempDir();

INSTANTIATE_TEST_SUITE_P(
    Cases, FirstFault,
    ::testing::Values(
        // "fire", single shot: shutter, ISO and aperture before the camera.
        OrderCase{"single_iso", R"("cmd": "fire", "iso": "x")",
                  R"(invalid value for \"iso\": \"x\")"},
        OrderCase{"single_shutter_before_iso", R"("cmd": "fire", "iso": "x", "shutter_s": "y")",
                  R"(invalid value for \"shutter_s\": \"y\")"},
        OrderCase{"single_iso_before_aperture", R"("cmd": "fire", "aperture": "y", "iso": "x")",
                  R"(invalid value for \"iso\": \"x\")"},
        OrderCase{"single_aperture", R"("cmd": "fire", "iso": 400, "aperture": Infinity)",
                  R"(invalid value for \"aperture\": Infinity)"},
        OrderCase{"single_null_members", R"("cmd": "fire", "iso": null, "aperture": null)",
                  kNoCamera},
        // Held press: its duration first, then shutter, ISO, aperture, then the camera.
        OrderCase{"hold_first", R"("cmd": "fire", "iso": "x", "hold_s": "y")",
                  R"(invalid value for \"hold_s\": \"y\")"},
        OrderCase{"hold_not_finite", R"("cmd": "fire", "hold_s": -Infinity, "bulb_s": 1)",
                  R"(\"hold_s\" must be a finite number of seconds)"},
        OrderCase{"hold_shutter_before_iso",
                  R"("cmd": "fire", "hold_s": 1, "iso": "x", "shutter_s": [1])",
                  R"(invalid value for \"shutter_s\": [1])"},
        OrderCase{"hold_iso", R"("cmd": "fire", "hold_s": 1, "iso": "x")",
                  R"(invalid value for \"iso\": \"x\")"},
        OrderCase{"hold_ignores_bulb", R"("cmd": "fire", "hold_s": 1, "bulb_s": "x")", kNoCamera},
        // Bulb: its duration first, then the camera; ISO and aperture only as written.
        OrderCase{"bulb_duration", R"("cmd": "fire", "hold_s": 0, "bulb_s": {"a": 1})",
                  R"(invalid value for \"bulb_s\": {\"a\": 1})"},
        OrderCase{"bulb_camera_before_iso", R"("cmd": "fire", "bulb_s": 1, "iso": "x")", kNoCamera},
        OrderCase{"bulb_ignores_shutter", R"("cmd": "fire", "bulb_s": 2, "shutter_s": "x")",
                  kNoCamera},
        // "shoot": folder, format, time-out, the folder itself, the camera; then exposure.
        OrderCase{"shoot_dir_first", R"("cmd": "shoot", "iso": "x", "format": 1)",
                  R"(missing \"dir\")"},
        OrderCase{"shoot_format_before_timeout",
                  R"("cmd": "shoot", "dir": "d", "format": "RAW", "timeout_s": 0)",
                  R"(invalid value for \"format\": \"RAW\")"},
        OrderCase{"shoot_timeout_before_folder",
                  R"("cmd": "shoot", "dir": "/nonexistent-dir", "timeout_s": 86401)",
                  R"(invalid value for \"timeout_s\": 86401)"},
        OrderCase{"shoot_folder_before_iso",
                  R"("cmd": "shoot", "dir": "/nonexistent-dir", "iso": "x")",
                  "dir /nonexistent-dir: No such file or directory"},
        OrderCase{"shoot_camera_before_iso",
                  R"("cmd": "shoot", "dir": ")" + kDir + R"(", "iso": "x", "shutter_s": "y")",
                  kNoCamera},
        // "download": out, then the handle (before "latest"), then the camera.
        OrderCase{"download_out_first", R"("cmd": "download", "handle": -1)", R"(missing \"out\")"},
        OrderCase{"download_handle_before_latest",
                  R"("cmd": "download", "out": "o", "handle": 4294967296, "latest": "tiff")",
                  R"(invalid value for \"handle\": 4294967296)"},
        OrderCase{"download_null_handle_takes_latest",
                  R"("cmd": "download", "out": "o", "handle": null, "latest": "tiff")",
                  R"(invalid value for \"latest\": \"tiff\")"},
        OrderCase{"download_needs_one", R"("cmd": "download", "out": "o", "latest": null)",
                  R"(download needs \"handle\" or \"latest\")"},
        OrderCase{"download_then_camera", R"("cmd": "download", "out": "o", "latest": "any")",
                  kNoCamera},
        // "files" and "liveview": their member, then the camera.
        OrderCase{"files_limit", R"("cmd": "files", "limit": 1.0)",
                  R"(invalid value for \"limit\": 1.0)"},
        OrderCase{"files_null_limit", R"("cmd": "files", "limit": null)", kNoCamera},
        OrderCase{"liveview_out", R"("cmd": "liveview", "out": "")",
                  R"(invalid value for \"out\": \"\")"},
        OrderCase{"liveview_null_out", R"("cmd": "liveview", "out": null)", kNoCamera}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
}  // namespace tavro::helper
