// The command service: a long-lived child of the host application, speaking
// one JSON request per line on standard input and one JSON reply per line on
// standard output.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "camera_description.hpp"
#include "command_table.hpp"
#include "sim_backend.hpp"
#include "simulated_camera_hint.hpp"
#include "stop_signals.hpp"
#include "tavro_helper.hpp"
#include "tavro/record_options.hpp"

namespace {

// The description --help gives, with the command table's commands.
std::string description() {
  return "tavro_helper: camera-control service for a Panasonic camera on USB.\n"
         "Reads one JSON request per line on standard input and writes one JSON reply\n"
         "per line on standard output.\n" +
         tavro::helper::commands_help() +
         "SIGTERM, SIGINT and SIGHUP end it as the end of input does: a running\n"
         "exposure is released and the camera closed.";
}

}  // namespace

int main(int argc, char** argv) {
  // A host that has gone away must not kill us mid-write: the failed write
  // ends the loop, which still closes the camera.
  std::signal(SIGPIPE, SIG_IGN);

  std::string simulated;  // empty: USB; "builtin"; otherwise a description file
  tavro::usb::RecordRequest record;  // the USB session's recording, if asked
  // A host starts the service without arguments: the command-line parser is
  // built only when there are some, so that start-up costs it nothing.
  if (argc > 1) {
    CLI::App app{description(), "tavro_helper"};
    app.set_version_flag("--version", "tavro_helper " TAVRO_VERSION);
    app.add_flag("--simulated-camera{builtin}", simulated,
                 "serve simulated cameras instead of USB: --simulated-camera alone is a built-in "
                 "one that behaves like a typical body (bus 1, address 5, serial SIM0001), "
                 "--simulated-camera=FILE those the description file FILE names (format in the "
                 "README)");
    tavro::usb::add_record_options(app, record);
    try {
      app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
      if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
      const std::string hint = tavro::sim::simulated_camera_hint(argc, argv, e.what());
      std::fprintf(stderr, "tavro_helper: %s%s%s\nRun with --help for more information.\n",
                   e.what(), hint.empty() ? "" : "; ", hint.c_str());
      return 2;
    }
  }

  std::shared_ptr<tavro::usb::Backend> backend;
  if (!simulated.empty()) {
    try {
      backend = simulated == "builtin" ? tavro::sim::builtin_simulated_backend()
                                       : tavro::sim::backend_from_camera_file(simulated);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tavro_helper: %s\n", e.what());
      return 2;
    }
  } else {
    backend = tavro::usb::libusb_backend();
  }
  try {
    backend = tavro::usb::recording_requested(std::move(backend), record, "tavro_helper");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavro_helper: %s\n", e.what());
    return 2;
  }

  tavro::helper::StopRequest* stop = nullptr;
  try {
    stop = &tavro::helper::stop_on_signals();
    // A request that a silent camera holds up (a download's bulk read waits
    // up to 30 s) does not hold up the stop past a second.
    tavro::helper::end_after_stop(
        *stop, 0.8,
        "tavro_helper: stopped by a signal while the camera was silent; the request in progress "
        "was not answered and the file it was writing was removed",
        0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavro_helper: signals cannot end the service cleanly: %s\n", e.what());
  }

  // An optional camera profile beside the executable bounds ISO writes.
  tavro::helper::Helper helper(backend, tavro::helper::service_camera_profile());
  helper.set_sleeper(tavro::helper::sleeper_until_readable(stop ? stop->fd() : -1));
  helper.set_interrupted([stop] { return stop != nullptr && stop->requested(); });
  return tavro::helper::run_command_loop(helper, *backend, STDIN_FILENO, STDOUT_FILENO, stop);
}
