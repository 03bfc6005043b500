/*
 * Gives USB error codes a readable text and builds the exception that carries code and message
 * together.
 */
#include "tavro/usb.hpp"

namespace tavro::usb {

// The libusb backend throws its raw negative return codes through UsbError, so the case constants
// must equal libusb's numbers or the text will not fit the failure.
std::string error_text(int code) {
  switch (code) {
    case 0:
      return "Success";
    case kErrorIo:
      return "Input/Output Error";
    case kErrorInvalidParam:
      return "Invalid parameter";
    case kErrorAccess:
      return "Access denied (insufficient permissions)";
    case kErrorNoDevice:
      return "No such device (it may have been disconnected)";
    case kErrorNotFound:
      return "Entity not found";
    case kErrorBusy:
      return "Resource busy";
    case kErrorTimeout:
      return "Operation timed out";
    case kErrorOverflow:
      return "Overflow";
    case kErrorPipe:
      return "Pipe error";
    case kErrorInterrupted:
      return "System call interrupted (perhaps due to signal)";
    case kErrorNoMem:
      return "Insufficient memory";
    case kErrorNotSupported:
      return "Operation not supported or unimplemented on this platform";
    // Catches unlisted codes, such as libusb's -99 (LIBUSB_ERROR_OTHER), so a string is returned
    // for every input.
    default:
      return "Other error";
  }
}

UsbError::UsbError(int code) : std::runtime_error(error_text(code)), code_(code) {}
// The given message replaces the table's text entirely; the code is kept only in `code_`.
UsbError::UsbError(int code, const std::string& message)
    : std::runtime_error(message), code_(code) {}

}  // namespace tavro::usb
