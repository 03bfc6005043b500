// The driver's self-test: binds the first Panasonic camera on `backend`,
// shows and changes its exposure settings, releases the shutter once and
// prints a report on standard output; every log record goes to standard
// error as LEVEL:logger:message. Returns the exit status: 0 when every
// control worked (each value read back as set, the release accepted), 1 when
// one did not and after an error.
#pragma once

#include <memory>

#include "tavro/usb.hpp"

namespace tavro {

int run_selftest(std::shared_ptr<usb::Backend> backend);

}  // namespace tavro
