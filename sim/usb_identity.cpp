/*
 * Turns one UsbIdentity into USB descriptors, both as the structs of the usb interface and as the
 * bytes a device would send. The byte form of the configuration is serialised from the struct
 * form, so interface order and numbers agree between the two. The serial's string index likewise
 * comes from one function, used by the device descriptor in both forms and by the string lookup.
 * Nothing is cached: each call reads the identity afresh, so a changed field shows in the next
 * call.
 */
#include "usb_identity.hpp"

#include "wire.hpp"

namespace tavro::sim {

namespace {

constexpr std::uint8_t kDescDevice = 1;
constexpr std::uint8_t kDescConfig = 2;
constexpr std::uint8_t kDescInterface = 4;
constexpr std::uint8_t kDescEndpoint = 5;
constexpr std::uint8_t kAttrBulk = 2;
constexpr std::uint8_t kAttrInterrupt = 3;
constexpr std::uint16_t kLangEnglishUs = 0x0409;

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Endpoint order here is also the order on the wire: bulk in, bulk out, then the optional
// interrupt endpoint.
usb::InterfaceDescriptor ptp_interface(const UsbIdentity& id) {
  usb::InterfaceDescriptor intf;
  intf.number = id.ptp_interface_number();
  intf.interface_class = id.interface_class;
  intf.interface_subclass = id.interface_subclass;
  intf.interface_protocol = id.interface_protocol;
  intf.endpoints.push_back({id.bulk_in_endpoint, kAttrBulk, id.bulk_packet_size});
  intf.endpoints.push_back({id.bulk_out_endpoint, kAttrBulk, id.bulk_packet_size});
  if (id.has_interrupt_endpoint)
    intf.endpoints.push_back({id.interrupt_endpoint, kAttrInterrupt, 64});
  return intf;
}

}  // namespace

std::uint8_t UsbIdentity::effective_serial_index() const {
  // An explicit index wins even when it is 0 or when no serial text exists.
  if (serial_index) return *serial_index;
  return (serial || serial_units) ? 3 : 0;
}

std::uint8_t UsbIdentity::ptp_interface_number() const {
  if (interface_number) return *interface_number;
  std::uint8_t next = 0;
  for (const auto& intf : extra_interfaces) {
    // One past the highest number, not the count of interfaces: extras numbered 0 and 2 give 3,
    // and no extras give 0.
    if (intf.number >= next) next = static_cast<std::uint8_t>(intf.number + 1);
  }
  return next;
}

usb::DeviceDescriptor device_descriptor(const UsbIdentity& id) {
  return {id.vendor_id, id.product_id, id.effective_serial_index()};
}

usb::ConfigDescriptor config_descriptor(const UsbIdentity& id) {
  usb::ConfigDescriptor config;
  config.value = id.configuration_value;
  config.interfaces = id.extra_interfaces;
  config.interfaces.push_back(ptp_interface(id));
  return config;
}

Bytes device_descriptor_bytes(const UsbIdentity& id) {
  // The leading 18 is the length of the whole descriptor, so the fields pushed below must keep
  // adding up to it.
  Bytes out{18, kDescDevice};
  put16(out, 0x0200);  // bcdUSB
  out.push_back(0);    // class given per interface
  out.push_back(0);
  out.push_back(0);
  out.push_back(64);  // bMaxPacketSize0
  put16(out, id.vendor_id);
  put16(out, id.product_id);
  put16(out, 0x0100);  // bcdDevice
  out.push_back(1);    // iManufacturer
  out.push_back(2);    // iProduct
  out.push_back(id.effective_serial_index());
  out.push_back(1);  // bNumConfigurations
  return out;
}

Bytes config_descriptor_bytes(const UsbIdentity& id) {
  const usb::ConfigDescriptor config = config_descriptor(id);
  Bytes body;
  std::uint8_t distinct = 0;
  int last_number = -1;
  for (const auto& intf : config.interfaces) {
    // Alternate settings share an interface number and count once, provided they are adjacent: 0,
    // 0, 1 gives 2. The start value -1 matches no 8-bit number, so the first interface is counted.
    if (intf.number != last_number) ++distinct;
    last_number = intf.number;
    body.insert(body.end(), {9, kDescInterface, intf.number, intf.alternate_setting,
                             static_cast<std::uint8_t>(intf.endpoints.size()), intf.interface_class,
                             intf.interface_subclass, intf.interface_protocol, 0});
    for (const auto& ep : intf.endpoints) {
      body.insert(body.end(), {7, kDescEndpoint, ep.address, ep.attributes});
      put16(body, ep.max_packet_size);
      body.push_back((ep.attributes & 3) == kAttrInterrupt ? 8 : 0);  // bInterval
    }
  }
  Bytes out{9, kDescConfig};
  // The total includes this 9-byte header, which is why the body is built first. With the default
  // identity it is 9 + 9 + 3 * 7 = 39.
  put16(out, static_cast<std::uint16_t>(9 + body.size()));
  out.push_back(distinct);
  out.push_back(config.value);
  out.push_back(0);     // iConfiguration
  out.push_back(0xC0);  // self-powered
  out.push_back(1);     // 2 mA
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::optional<Bytes> string_descriptor_units(const UsbIdentity& id, std::uint8_t index) {
  if (index == 0) {
    Bytes langs;
    put16(langs, kLangEnglishUs);
    return langs;
  }
  // Tested before the fixed indexes, so a serial index set to 1 or 2 returns the serial in place
  // of that string. With an index but no serial text, the lookup falls through.
  if (index == id.effective_serial_index() && (id.serial || id.serial_units)) {
    return id.serial_units ? *id.serial_units : wire::utf16le_units(*id.serial);
  }
  if (index == 1) return wire::utf16le_units(id.manufacturer);
  if (index == 2) return wire::utf16le_units(id.product);
  return std::nullopt;
}

}  // namespace tavro::sim
