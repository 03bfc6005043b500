// The command service: a long-lived child of the host application, speaking
// one JSON request per line on standard input and one JSON reply per line on
// standard output.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

#include "tavro_helper.hpp"

int main(int argc, char** argv) {
  // A host that has gone away must not kill us mid-write: the failed write
  // ends the loop, which still closes the camera.
  std::signal(SIGPIPE, SIG_IGN);

  for (int i = 1; i < argc; ++i) {
    std::fprintf(stderr, "tavro_helper: unknown argument %s\n", argv[i]);
    return 2;
  }
  std::shared_ptr<tavro::usb::Backend> backend = tavro::usb::default_backend();

  tavro::helper::Helper helper(backend);
  return tavro::helper::run_command_loop(helper, *backend, STDIN_FILENO, STDOUT_FILENO);
}
