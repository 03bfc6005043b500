// The driver's self-test as a program of its own. With --simulated-camera the
// driver talks to the in-process simulated camera instead of USB.
#include <cstdio>
#include <cstring>
#include <memory>

#include "selftest.hpp"
#include "sim_backend.hpp"

int main(int argc, char** argv) {
  std::shared_ptr<tavro::usb::Backend> backend;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--simulated-camera") == 0) {
      backend = tavro::sim::simulated_backend();
    } else {
      std::fprintf(stderr, "usage: %s [--simulated-camera]\n", argv[0]);
      return 2;
    }
  }
  return tavro::run_selftest(backend ? backend : tavro::usb::libusb_backend());
}
