// The command service: a long-lived child of the host application, speaking
// one JSON request per line on standard input and one JSON reply per line on
// standard output.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

#include "sim_backend.hpp"
#include "tavro_helper.hpp"

namespace {

// One simulated camera on the in-process backend, where a host would find a
// real one: bus 1, address 5, serial "SIM0001".
std::shared_ptr<tavro::usb::Backend> simulated_backend() {
  return tavro::sim::long_running_backend();
}

}  // namespace

int main(int argc, char** argv) {
  // A host that has gone away must not kill us mid-write: the failed write
  // ends the loop, which still closes the camera.
  std::signal(SIGPIPE, SIG_IGN);

  bool simulated = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--simulated-camera") == 0) {
      simulated = true;
    } else {
      std::fprintf(stderr, "usage: tavro_helper [--simulated-camera]\n");
      return 2;
    }
  }
  std::shared_ptr<tavro::usb::Backend> backend;
  if (simulated) {
    backend = simulated_backend();
    tavro::usb::set_default_backend(backend);  // for driver objects made without one
  } else {
    backend = tavro::usb::default_backend();
  }

  // An optional camera profile beside the executable bounds ISO writes.
  tavro::helper::install_camera_profile_provider();

  tavro::helper::Helper helper(backend);
  return tavro::helper::run_command_loop(helper, *backend, STDIN_FILENO, STDOUT_FILENO);
}
