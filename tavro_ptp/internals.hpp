// A look inside a driver object, for the driver's own tests only: the
// transport, the bound handle and endpoints, and the raw property calls.
#pragma once

#include "tavro/tavro_ptp.hpp"
#include "transport.hpp"

namespace tavro {

class TavroPTPInternals {
 public:
  static ptp::Transport& transport(TavroPTP& cam) { return *cam.link_; }
  static const std::shared_ptr<usb::DeviceHandle>& dev(const TavroPTP& cam) { return cam.dev_; }
  static std::optional<usb::EndpointDescriptor> ep_in(const TavroPTP& cam) { return cam.ep_in_; }
  static std::optional<usb::EndpointDescriptor> ep_out(const TavroPTP& cam) { return cam.ep_out_; }
  static std::optional<usb::EndpointDescriptor> ep_evt(const TavroPTP& cam) { return cam.ep_evt_; }
  static std::optional<Bytes> get_property(TavroPTP& cam, std::uint32_t prop_code) {
    return cam.get_property(prop_code);
  }
  static bool set_property(TavroPTP& cam, std::uint32_t prop_code, std::int64_t value,
                           int data_type = 4) {
    return cam.set_property(prop_code, value, data_type);
  }
};

}  // namespace tavro
