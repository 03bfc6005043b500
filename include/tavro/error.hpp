// The driver's error and its logger.
#pragma once

#include <stdexcept>

#include "tavro/log.hpp"

namespace tavro {

// The driver's own error, carrying one message text.
class TavroPTPError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text of the error raised for an operation that needs a bound camera.
inline constexpr const char* kNoCameraMessage = "No camera connected";

// The driver's logger.
inline constexpr log::Logger ptp_log{"tavro_ptp"};

}  // namespace tavro
