// The USB seam: everything the driver needs from USB, behind one small
// interface. Two implementations stand side by side: libusb (the product,
// usb_libusb.cpp) and the simulated camera's in-process backend (sim/).
//
// Errors use libusb's codes and texts whatever the backend, so messages that
// reach the host read the same with a simulated camera as with a real one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavro/stop.hpp"

namespace tavro::usb {

// libusb's error codes (LIBUSB_ERROR_*), kept here so that no file outside
// the libusb backend needs libusb's headers.
enum ErrorCode : int {
  kErrorIo = -1,
  kErrorInvalidParam = -2,
  kErrorAccess = -3,
  kErrorNoDevice = -4,
  kErrorNotFound = -5,
  kErrorBusy = -6,
  kErrorTimeout = -7,
  kErrorOverflow = -8,
  kErrorPipe = -9,
  kErrorInterrupted = -10,
  kErrorNoMem = -11,
  kErrorNotSupported = -12,
  kErrorOther = -99,
};

// libusb's English description of a code ("Entity not found", ...).
std::string error_text(int code);

// An error of the USB layer, carrying the libusb code and its text.
class UsbError : public std::runtime_error {
 public:
  explicit UsbError(int code);
  UsbError(int code, const std::string& message);
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// A transfer that did not complete within its time-out. Distinct from every
// other error, as the driver treats it as "no answer" rather than a failure.
class UsbTimeout : public UsbError {
 public:
  UsbTimeout() : UsbError(kErrorTimeout) {}
};

struct DeviceDescriptor {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint8_t serial_index = 0;  // iSerialNumber; 0 means none
};

struct EndpointDescriptor {
  std::uint8_t address = 0;     // bit 7 set: in
  std::uint8_t attributes = 0;  // low two bits: 0 control, 1 isochronous, 2 bulk, 3 interrupt
  std::uint16_t max_packet_size = 0;
  std::uint8_t interval = 0;  // bInterval: an interrupt endpoint's polling interval
};

struct InterfaceDescriptor {
  std::uint8_t number = 0;
  std::uint8_t alternate_setting = 0;
  std::uint8_t interface_class = 0;
  std::uint8_t interface_subclass = 0;
  std::uint8_t interface_protocol = 0;
  std::vector<EndpointDescriptor> endpoints;
};

struct ConfigDescriptor {
  std::uint8_t value = 0;                       // bConfigurationValue
  std::vector<InterfaceDescriptor> interfaces;  // every alternate setting, in descriptor order
  // The whole configuration descriptor (wTotalLength bytes, with its
  // interfaces, endpoints and class descriptors) as the device gave it;
  // empty where a backend does not keep it.
  std::vector<std::uint8_t> raw;
};

// An open device. Destruction releases every claimed interface and closes the
// handle; it never throws. Transfers on different endpoints may run from two
// threads at once; everything else belongs to the thread that owns the handle.
class DeviceHandle {
 public:
  virtual ~DeviceHandle() = default;

  // The raw string descriptor (its code units after the two-byte header),
  // read in the first language the device offers.
  virtual std::vector<std::uint8_t> string_descriptor(std::uint8_t index) = 0;
  // The language list (string descriptor 0, whole) that the last
  // string_descriptor read first; empty where a backend reads none.
  virtual std::vector<std::uint8_t> string_languages() { return {}; }

  // The active configuration; UsbError(kErrorNotFound) when none is active.
  virtual ConfigDescriptor active_config() = 0;
  virtual void set_configuration(int value) = 0;

  virtual bool kernel_driver_active(std::uint8_t interface_number) = 0;
  virtual void detach_kernel_driver(std::uint8_t interface_number) = 0;
  virtual void claim_interface(std::uint8_t interface_number) = 0;
  virtual void release_interface(std::uint8_t interface_number) = 0;

  // Time-outs in milliseconds. A time-out throws UsbTimeout; any other failure
  // UsbError. Reads return the byte count of one transfer, at most buf.size().
  virtual std::size_t bulk_write(std::uint8_t endpoint, std::span<const std::uint8_t> data,
                                 unsigned timeout_ms) = 0;
  virtual std::size_t bulk_read(std::uint8_t endpoint, std::span<std::uint8_t> buf,
                                unsigned timeout_ms) = 0;
  // An interrupt read that a stop request cancels: the read then ends at once
  // with UsbError(kErrorInterrupted), also when the stop came before it began.
  virtual std::size_t interrupt_read(std::uint8_t endpoint, std::span<std::uint8_t> buf,
                                     unsigned timeout_ms, StopToken stop = {}) = 0;

  // Clears a halt (stall) on an endpoint and resets its data toggle, as the
  // host must after the device stalled a transfer on it.
  virtual void clear_halt(std::uint8_t endpoint) = 0;

  // Port reset. The handle may be unusable afterwards.
  virtual void reset_device() = 0;
};

// An attached device as enumeration found it; not yet opened.
class Device {
 public:
  virtual ~Device() = default;
  virtual std::uint8_t bus_number() const = 0;
  virtual std::uint8_t address() const = 0;
  virtual DeviceDescriptor descriptor() const = 0;
  // The device descriptor's 18 bytes as the device gave them; empty where a
  // backend does not keep them.
  virtual std::vector<std::uint8_t> raw_descriptor() const { return {}; }
  virtual std::shared_ptr<DeviceHandle> open() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // The attached devices with this vendor ID, in the library's order.
  virtual std::vector<std::shared_ptr<Device>> devices(std::uint16_t vendor_id) = 0;
};

// The libusb backend, shared by its users (one libusb context per process).
// Every driver object is given its backend. Getting it costs no USB work: the
// libusb context is made by the first listing of devices, and a failure to
// make it is that listing's error.
std::shared_ptr<Backend> libusb_backend();

}  // namespace tavro::usb
