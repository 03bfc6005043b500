// The driver's error.
#pragma once

#include <stdexcept>

namespace tavro {

// The driver's own error, carrying one message text.
class TavroPTPError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text of the error raised for an operation that needs a bound camera.
inline constexpr const char* kNoCameraMessage = "No camera connected";

}  // namespace tavro
