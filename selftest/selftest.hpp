// The driver's self-test: binds a Panasonic camera on `backend` (the one
// `choice` names, the first by default), shows and changes its exposure
// settings, releases the shutter once and prints a report on standard
// output; every log record goes to standard error as LEVEL:logger:message,
// the camera's model and serial among them (INFO:tavro_selftest:Camera: ...). Returns the exit status: 0 when every control worked
// (each value read back as set, the release accepted), 1 when one did not
// and after an error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tavro/usb.hpp"

namespace tavro {

// Which camera to test: by its USB serial wherever it sits, or by its
// address (and bus) as enumeration lists it; none given, the first.
struct CameraChoice {
  std::optional<std::int64_t> address;
  std::optional<std::int64_t> bus;
  std::optional<std::string> usb_serial;
};

int run_selftest(std::shared_ptr<usb::Backend> backend, const CameraChoice& choice = {});

}  // namespace tavro
