// The self-test's report on standard output, as the unit and the end-to-end
// tests expect it: with a camera in its default state, and without a camera.
#pragma once

#include <string>

namespace tavro::test {

inline const std::string kSelftestRule(60, '=');
inline const std::string kSelftestBanner =
    kSelftestRule + "\nTavro PTP Control Test\n" + kSelftestRule + "\n";

inline std::string selftest_report_of_a_working_camera() {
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
         "  New aperture: f/5.6\n"
         "\n"
         "Setting ISO to 800...\n"
         "  New ISO: 800\n"
         "\n"
         "Setting shutter to 1/500s...\n"
         "  New shutter: 1/500s\n"
         "\n"
         "Testing capture...\n"
         "  \xE2\x9C\x93 Capture triggered!\n"
         "\n" +
         kSelftestRule + "\nSUCCESS! All controls working!\n" + kSelftestRule + "\n";
}

inline std::string selftest_report_without_a_camera() {
  return kSelftestBanner + "\nError: No Panasonic camera found on USB\n";
}

}  // namespace tavro::test
