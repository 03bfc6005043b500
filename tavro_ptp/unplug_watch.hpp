// A bound camera's device handle that tells an unplug as an unplug whatever
// the platform reports. libusb on macOS ends the transfers of a device that
// is pulled out with a transfer error (USB 2) or a cancel (USB 3), never
// "no device": a transfer that ends so, on a camera that is no longer
// enumerated where it was bound, is raised as UsbError(kErrorNoDevice), and
// every later call on the handle fails so at once, without reaching USB.
#pragma once

#include <cstdint>
#include <memory>

#include "tavro/usb.hpp"

namespace tavro {

// `inner`, opened on `device` of `backend`, watched for an unplug.
std::shared_ptr<usb::DeviceHandle> watch_unplug(std::shared_ptr<usb::DeviceHandle> inner,
                                                std::shared_ptr<usb::Backend> backend,
                                                const usb::Device& device);

}  // namespace tavro
