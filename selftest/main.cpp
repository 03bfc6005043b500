// The driver's self-test as a program of its own. With --simulated-camera the
// driver talks to the built-in simulated camera instead of USB, and with
// --simulated-camera=FILE to the first camera of a description file.
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "camera_description.hpp"
#include "selftest.hpp"

int main(int argc, char** argv) {
  constexpr char kOption[] = "--simulated-camera";
  std::shared_ptr<tavro::usb::Backend> backend;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    try {
      if (arg == kOption) {
        backend = tavro::sim::builtin_simulated_backend();
        continue;
      }
      if (arg.rfind(std::string(kOption) + "=", 0) == 0 && arg.size() > sizeof kOption) {
        backend = tavro::sim::backend_from_camera_file(arg.substr(sizeof kOption));
        continue;
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
      return 2;
    }
    std::fprintf(stderr, "usage: %s [--simulated-camera[=FILE]]\n", argv[0]);
    return 2;
  }
  return tavro::run_selftest(backend ? backend : tavro::usb::libusb_backend());
}
