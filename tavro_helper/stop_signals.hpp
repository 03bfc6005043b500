// Ending on a signal as at the end of input. SIGTERM, SIGINT and SIGHUP are
// turned into one byte on a pipe (the self-pipe pattern), so that the command
// loop and every pause can wait on a descriptor: a pause is cut short, the
// request in progress finishes (a bulb or burst is released), its reply is
// written, and the loop then ends as if the input had ended.
#pragma once

#include "tavro/tavro_ptp.hpp"

namespace tavro::helper {

// Installs the handlers of SIGTERM, SIGINT and SIGHUP; returns the descriptor
// that becomes readable, and stays readable, once one of them has arrived.
// Installing twice returns the same descriptor. Throws std::system_error when
// the pipe cannot be made.
int install_stop_signals();

// True when `fd` is readable now (for a stop descriptor: a stop was asked for).
bool readable_now(int fd);

// A pause that ends early as soon as `stop_fd` becomes readable; with a
// negative descriptor it is the plain pause.
Sleeper sleeper_until_readable(int stop_fd);

}  // namespace tavro::helper
