// How a simulated camera looks on the bus: its place, its descriptors and the
// state the operating system found it in. Shared by the in-process backend and
// by anything else that presents the camera as a USB device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavro/usb.hpp"

namespace tavro::sim {

using Bytes = std::vector<std::uint8_t>;

// A count of "for ever" for knobs that take a number of times.
inline constexpr int kForever = -1;

struct UsbIdentity {
  std::uint8_t bus = 1;
  std::uint8_t address = 5;
  std::uint16_t vendor_id = 0x04DA;
  std::uint16_t product_id = 0x2382;
  std::string manufacturer = "Panasonic";  // string index 1
  std::string product = "DC-S5M2";         // string index 2
  std::optional<std::string> serial;
  // iSerialNumber; unset: 3 when `serial` (or `serial_units`) is set, else 0. Set it on its
  // own to describe a device whose descriptor names no serial although it has
  // one, or names one it cannot give.
  std::optional<std::uint8_t> serial_index;
  // Code units sent for the serial instead of `serial`'s encoding, for
  // strings that are not valid UTF-16 (an unpaired surrogate).
  std::optional<Bytes> serial_units;
  bool serial_read_fails = false;  // reading the serial string stalls (kErrorPipe)

  std::uint8_t interface_class = 6;  // still image
  std::uint8_t interface_subclass = 1;
  std::uint8_t interface_protocol = 1;
  // The PTP interface's number; unset: the number after the extra interfaces.
  std::optional<std::uint8_t> interface_number;
  bool has_interrupt_endpoint = true;
  std::uint8_t bulk_out_endpoint = 0x01;
  std::uint8_t bulk_in_endpoint = 0x81;
  std::uint8_t interrupt_endpoint = 0x82;
  // wMaxPacketSize of the bulk endpoints: 512 at high speed, 64 at full speed.
  std::uint16_t bulk_packet_size = 512;
  // Interfaces listed before the PTP one (for example class 6, subclass 0).
  std::vector<usb::InterfaceDescriptor> extra_interfaces;

  std::uint8_t configuration_value = 1;
  bool configured = true;            // false: no configuration active until one is set
  bool kernel_driver_bound = false;  // on the PTP interface
  // After a port reset the device leaves the bus and is missing from this many
  // enumerations (kForever: it never comes back).
  int vanish_after_reset = 0;

  std::uint8_t effective_serial_index() const;
  std::uint8_t ptp_interface_number() const;
};

usb::DeviceDescriptor device_descriptor(const UsbIdentity& id);
usb::ConfigDescriptor config_descriptor(const UsbIdentity& id);

// The descriptors as the device sends them: the 18-byte device descriptor, and
// the configuration descriptor with its interfaces and endpoints in wire order.
Bytes device_descriptor_bytes(const UsbIdentity& id);
Bytes config_descriptor_bytes(const UsbIdentity& id);

// The code units of string descriptor `index` (UTF-16LE, no two-byte header);
// index 0 gives the language list (0x0409). nullopt: the device has no such
// string and stalls the request. The serial-read knob is not applied here.
std::optional<Bytes> string_descriptor_units(const UsbIdentity& id, std::uint8_t index);

}  // namespace tavro::sim
