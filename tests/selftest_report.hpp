// The self-test's report on standard output, as the unit and the end-to-end
// tests expect it: with a camera in its default state, with a camera that
// does not do everything asked, and without a camera.
#pragma once

#include <string>
#include <vector>

namespace tavro::test {

inline const std::string kSelftestRule(60, '=');
inline const std::string kSelftestBanner =
    kSelftestRule + "\nTavro PTP Control Test\n" + kSelftestRule + "\n";

// The log record on standard error naming the body under test.
inline std::string selftest_camera_record(const std::string& model, const std::string& serial) {
  return "INFO:tavro_selftest:Camera: " + model + " serial " + serial;
}

// What the camera read back after each change, whether it released, and the
// verdict line between the closing rules.
struct SelftestReadings {
  std::string aperture = "5.6";
  std::string iso = "800";
  std::string shutter = "500";
  bool captured = true;
  std::string verdict = "SUCCESS! All controls working!";
};

// The whole report of a run that reached its verdict, from a camera at
// ISO 400, f/8.0, 1/250 s.
inline std::string selftest_report(const SelftestReadings& r) {
  return kSelftestBanner +
         "\n"
         "Current settings:\n"
         "  ISO: 400\n"
         "  Aperture: f/8.0\n"
         "  Shutter: 1/250s\n"
         "\n"
         "Testing property changes...\n"
         "\n"
         "Setting aperture to f/5.6...\n"
         "  New aperture: f/" +
         r.aperture +
         "\n"
         "\n"
         "Setting ISO to 800...\n"
         "  New ISO: " +
         r.iso +
         "\n"
         "\n"
         "Setting shutter to 1/500s...\n"
         "  New shutter: 1/" +
         r.shutter +
         "s\n"
         "\n"
         "Testing capture...\n" +
         (r.captured ? "  \xE2\x9C\x93 Capture triggered!\n" : "  \xE2\x9C\x97 Capture failed\n") +
         "\n" + kSelftestRule + "\n" + r.verdict + "\n" + kSelftestRule + "\n";
}

inline std::string selftest_report_of_a_working_camera() {
  return selftest_report({});
}

inline std::string selftest_report_without_a_camera() {
  return kSelftestBanner + "\nError: No Panasonic camera found on USB\n";
}

// A self-test case: a camera description (empty: none on the bus), what the
// report must say, the exit status and the record naming the camera on
// standard error (empty: none, the camera never bound).
struct SelftestCase {
  const char* name;
  const char* camera;
  std::string report;
  int status;
  std::string camera_record = selftest_camera_record("DC-S5M2", "SIM0001");
};

// The cases both the unit and the end-to-end tests run: every control
// working, each one failing in turn (refused, or accepted without effect),
// several at once, no camera, and the cable pulled in the middle of the run.
// The cameras start at ISO 400, f/8.0, 1/250 s.
inline const std::vector<SelftestCase>& selftest_cases() {
  static const std::vector<SelftestCase> cases = {
      {"AllAccepted", "typical", selftest_report({}), 0},
      {"ApertureRefused", "typical,refuse=0x9403:0x201C:0x02000041",
       selftest_report({"8.0", "800", "500", true, "FAILED! Not working: aperture"}), 1},
      {"IsoRefused", "typical,refuse=0x9403:0x201C:0x02000021",
       selftest_report({"5.6", "400", "500", true, "FAILED! Not working: ISO"}), 1},
      {"ShutterRefused", "typical,refuse=0x9403:0x2019:0x02000031",
       selftest_report({"5.6", "800", "250", true, "FAILED! Not working: shutter"}), 1},
      // Shutter priority takes the aperture write, but the lens stays put.
      {"ApertureTakenButUnchanged", "mode=shutter",
       selftest_report({"8.0", "800", "500", true, "FAILED! Not working: aperture"}), 1},
      {"CaptureRefused", "typical,refuse=0x9404:0x2019",
       selftest_report({"5.6", "800", "500", false, "FAILED! Not working: capture"}), 1},
      {"SeveralFail",
       "typical,refuse=0x9403:0x201C:0x02000041,refuse=0x9403:0x201C:0x02000031,card_full",
       selftest_report(
           {"8.0", "800", "250", false, "FAILED! Not working: aperture, shutter, capture"}),
       1},
      {"NoCamera", "", selftest_report_without_a_camera(), 1, ""},
      // Every command after the one that opened the session fails as on a
      // camera that is gone: the settings cannot be read.
      {"UsbFailureMidRun", "typical,fail=-4:out:forever:1",
       kSelftestBanner +
           "\nCurrent settings:\n\nUnexpected error: No such device (it may have been "
           "disconnected)\n",
       1, "INFO:tavro_selftest:Camera: unknown (no device information)"},
  };
  return cases;
}

}  // namespace tavro::test
