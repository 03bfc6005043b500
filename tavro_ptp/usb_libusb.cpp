// libusb implementation of the USB seam (being written).
#include "usb.hpp"

namespace tavro::usb {
std::shared_ptr<Backend> libusb_backend() { throw UsbError(kErrorNotSupported); }
}  // namespace tavro::usb
