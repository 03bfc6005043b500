// Binding a camera on USB, listing cameras, sessions and events.
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "tavro/log.hpp"
#include "tavro/platform.hpp"
#include "tavro/tavro_ptp.hpp"
#include "tavro/text.hpp"
#include "transport.hpp"
#include "unplug_watch.hpp"

namespace tavro {

namespace {

// An event read waits without time-out, and only the stop's cancel ends it:
// an idle listener sleeps until the camera speaks, instead of waking a few
// times a second for a read that timed out (which on macOS would also cost
// an abort of the pipe).
constexpr unsigned kEventReadTimeoutMs = 0;
constexpr std::size_t kEventReadSize = 64;

std::optional<std::string> read_usb_serial(usb::Device& device) {
  try {
    const std::uint8_t index = device.descriptor().serial_index;
    if (index == 0) return std::nullopt;
    // A handle of our own, closed again at once, and no interface claimed:
    // a camera that a session has bound stays as it is.
    const std::vector<std::uint8_t> raw = device.open()->string_descriptor(index);
    if (raw.size() % 2 != 0) return std::nullopt;
    return decode_utf16le(raw.data(), raw.size() / 2);
  } catch (...) {
    // The serial is a courtesy: an unreadable one lists the camera without it.
    return std::nullopt;
  }
}

// The camera `connect` is asked for: the one at `address` (and `bus`, when
// given), or the first listed.
std::shared_ptr<usb::Device> select_camera(const std::vector<std::shared_ptr<usb::Device>>& devices,
                                           const std::optional<Value>& address,
                                           const std::optional<Value>& bus) {
  if (!address) return devices.empty() ? nullptr : devices.front();
  for (const auto& d : devices) {
    if (to_whole(*address) != static_cast<std::int64_t>(d->address())) continue;
    if (bus && to_whole(*bus) != static_cast<std::int64_t>(d->bus_number())) continue;
    return d;
  }
  return nullptr;
}

// The still-image (PTP) interface: class 6, subclass 1.
const usb::InterfaceDescriptor& ptp_interface(const usb::ConfigDescriptor& config) {
  for (const auto& intf : config.interfaces) {
    if (intf.interface_class == 6 && intf.interface_subclass == 1) return intf;
  }
  throw TavroPTPError("No PTP interface found on camera");
}

// A kernel driver bound to the interface would refuse us the claim.
void detach_kernel_driver(usb::DeviceHandle& dev, std::uint8_t interface_number) {
  try {
    if (dev.kernel_driver_active(interface_number)) {
      dev.detach_kernel_driver(interface_number);
      ptp_log.debug("Detached kernel driver");
    }
  } catch (const usb::UsbError&) {
    // The binding goes on: a layer that cannot tell or detach is no obstacle.
  }
}

// The interface's endpoints by direction and type; the last of a kind wins.
struct Endpoints {
  std::optional<usb::EndpointDescriptor> bulk_in;
  std::optional<usb::EndpointDescriptor> bulk_out;
  std::optional<usb::EndpointDescriptor> interrupt_in;
};

Endpoints endpoints_of(const usb::InterfaceDescriptor& intf) {
  Endpoints found;
  for (const auto& ep : intf.endpoints) {
    const bool in = (ep.address & 0x80) != 0;
    const int type = ep.attributes & 0x03;
    if (in && type == 2) {
      found.bulk_in = ep;
    } else if (in && type == 3) {
      found.interrupt_in = ep;
    } else if (!in && type == 2) {
      found.bulk_out = ep;
    }
  }
  return found;
}

// Claims the interface; a refusal the platform can explain (another program
// holds the camera) becomes the driver's error with that explanation.
void claim(usb::DeviceHandle& dev, std::uint8_t interface_number) {
  try {
    dev.claim_interface(interface_number);
  } catch (const usb::UsbError& e) {
    if (auto words = platform::claim_refused_message(e.code())) throw TavroPTPError(*words);
    throw;
  }
}

}  // namespace

std::vector<CameraListing> list_cameras(usb::Backend& backend) {
  std::vector<CameraListing> out;
  for (const std::shared_ptr<usb::Device>& device : backend.devices(PANASONIC_VENDOR_ID)) {
    if (!device) continue;
    out.push_back({device->bus_number(), device->address(), read_usb_serial(*device)});
  }
  return out;
}

EventReader::EventReader(std::shared_ptr<usb::DeviceHandle> dev, std::uint8_t endpoint)
    : dev_(std::move(dev)), endpoint_(endpoint) {}

std::optional<Event> EventReader::next(const StopToken& stop) {
  std::array<std::uint8_t, kEventReadSize> buf;
  while (!stop.stop_requested()) {
    const auto started = std::chrono::steady_clock::now();
    std::size_t got;
    try {
      got = dev_->interrupt_read(endpoint_, buf, kEventReadTimeoutMs, stop);
    } catch (const usb::UsbError& e) {
      if (e.code() == usb::kErrorNoDevice && gone_) gone_();
      if (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(200)) {
        stop.wait_for(std::chrono::milliseconds(250));
      }
      continue;
    } catch (...) {
      // Time-outs, a stalled endpoint, a device that has gone: keep trying,
      // but never faster than about four times a second.
      if (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(200)) {
        stop.wait_for(std::chrono::milliseconds(250));
      }
      continue;
    }
    const ByteView container(buf.data(), got);
    const auto header = ptp::parse_header(container);
    if (!header || header->type != PTP_USB_CONTAINER_EVENT) continue;
    const ptp::Params params = ptp::parse_params(container);
    return Event{header->code, header->transaction_id,
                 std::vector<std::uint32_t>(params.begin(), params.end())};
  }
  return std::nullopt;
}

std::optional<EventReader> TavroPTP::events() const {
  if (!dev_ || !ep_evt_) return std::nullopt;
  return EventReader(dev_, ep_evt_->address);
}

TavroPTP::TavroPTP(std::shared_ptr<usb::Backend> backend, ProfileProvider profile)
    : backend_(std::move(backend)),
      profile_(std::move(profile)),
      link_(std::make_unique<ptp::Transport>()) {}

TavroPTP::~TavroPTP() {
  release_device();
}

std::uint32_t TavroPTP::transaction_id() const {
  return link_->transaction_id();
}

std::optional<TavroPTP::TransactionOutcome> TavroPTP::last_transaction() const {
  const auto& last = link_->last_outcome();
  if (!last) return std::nullopt;
  return TransactionOutcome{last->opcode, last->code, last->responded};
}

void TavroPTP::set_progress(Progress progress) {
  link_->set_progress(std::move(progress));
}

void TavroPTP::release_device() noexcept {
  link_->detach();
  if (dev_ && claimed_interface_) {
    try {
      dev_->release_interface(*claimed_interface_);
    } catch (...) {
    }
  }
  claimed_interface_.reset();
  dev_.reset();
  device_.reset();
}

bool TavroPTP::connect(std::optional<Value> address, std::optional<Value> bus) {
  // A stale release concerns handles that the USB layer caches for a
  // looked-up device. Our layer caches none: every handle belongs to the
  // driver object that opened it, and another object's handle is never
  // touched, so there is nothing to release here.
  return bind(select_camera(backend_->devices(PANASONIC_VENDOR_ID), address, bus));
}

bool TavroPTP::bind_again(const BoundCamera& was) {
  // One look at the bus. The same serial wherever it is now (a reset may
  // give a new address); without one, the same bus and address, or the
  // only camera there is. Never another camera's.
  auto devices = backend_->devices(PANASONIC_VENDOR_ID);
  std::shared_ptr<usb::Device> chosen;
  const auto same_place = [&](const usb::Device& d) {
    return d.bus_number() == was.bus && d.address() == was.address;
  };
  for (const auto& d : devices) {
    if (d && same_place(*d) && (!was.usb_serial || read_usb_serial(*d) == was.usb_serial)) {
      chosen = d;
    }
  }
  if (!chosen && was.usb_serial) {
    for (const auto& d : devices) {
      if (d && !same_place(*d) && read_usb_serial(*d) == was.usb_serial) {
        chosen = d;
        break;
      }
    }
  } else if (!chosen && devices.size() == 1) {
    chosen = devices.front();
  }
  return bind(chosen);
}

TavroPTP::BoundCamera TavroPTP::bound_camera() const {
  BoundCamera c;
  if (!device_) return c;
  c.bus = device_->bus_number();
  c.address = device_->address();
  c.usb_serial = read_usb_serial(*device_);
  return c;
}

bool TavroPTP::bind(const std::shared_ptr<usb::Device>& chosen) {
  // Whatever was bound is let go first, and the object counts as bound again
  // only once this binding has succeeded.
  release_device();
  connected_ = false;
  if (!chosen) throw TavroPTPError("No Panasonic camera found on USB");
  device_ = chosen;
  const auto desc = chosen->descriptor();
  ptp_log.info("Found camera: {:04x}:{:04x}", desc.vendor_id, desc.product_id);
  const usb::ConfigDescriptor config = open_configured(*chosen);
  try {
    const usb::InterfaceDescriptor& ptp = ptp_interface(config);
    detach_kernel_driver(*dev_, ptp.number);
    // This camera's own, kept even when the binding fails for want of one.
    const Endpoints found = endpoints_of(ptp);
    ep_in_ = found.bulk_in;
    ep_out_ = found.bulk_out;
    ep_evt_ = found.interrupt_in;
    if (!ep_in_ || !ep_out_) throw TavroPTPError("Could not find required USB endpoints");
    claim(*dev_, ptp.number);
    claimed_interface_ = ptp.number;
    link_->attach(dev_, ep_in_->address, ep_out_->address, ep_in_->max_packet_size);
  } catch (...) {
    release_device();
    throw;
  }
  connected_ = true;
  ptp_log.debug("Connected: OUT={:#04x}, IN={:#04x}", ep_out_->address, ep_in_->address);
  return true;
}

usb::ConfigDescriptor TavroPTP::open_configured(usb::Device& device) {
  // Opening belongs here: a device that cannot be opened cannot be
  // configured either.
  // Watched for an unplug, however the platform reports one.
  const auto open = [&] { return watch_unplug(device.open(), backend_, device); };
  try {
    dev_ = open();
    return dev_->active_config();
  } catch (const usb::UsbError&) {
    try {
      if (!dev_) dev_ = open();
      dev_->set_configuration(1);
      return dev_->active_config();
    } catch (const std::exception& e) {
      release_device();
      throw TavroPTPError(fmt::format("Failed to configure camera: {}", e.what()));
    }
  }
}

void TavroPTP::close() noexcept {
  if (session_id_ > 0) close_session();
  release_device();
  ep_in_.reset();
  ep_out_.reset();
  connected_ = false;
}

void TavroPTP::reset_port() noexcept {
  if (!dev_) return;
  try {
    dev_->reset_device();
  } catch (...) {
  }
}

void TavroPTP::reset_usb() noexcept {
  if (!dev_) return;
  try {
    dev_->reset_device();
  } catch (...) {
    return;
  }
  try {
    sleep_(1.0);
  } catch (...) {
  }
}

bool TavroPTP::open_session(std::uint32_t session_id) {
  // The ID is recorded first and stays whatever the answer, so that a later
  // close sends CloseSession; only an agreed session counts as open, so that
  // nothing goes on as if a refused one were there.
  session_id_ = session_id;
  session_open_ = false;
  link_->expect_fresh_pipe();
  auto code = link_->transact(ptp::Request::command(PTP_OC_OpenSession, {session_id})).code;
  if (code == PTP_RC_OK) {
    session_open_ = true;
    ++sessions_opened_;
    ptp_log.debug("Session opened");
    return true;
  }
  if (code == PTP_RC_SessionAlreadyOpen) {
    session_open_ = true;
    ++sessions_opened_;  // which session it is cannot be told
    ptp_log.debug("Session already open");
    return true;
  }
  if (code && *code != 0)
    throw TavroPTPError(fmt::format("Failed to open session: {:#06x}", *code));
  throw TavroPTPError("Timeout");
}

void TavroPTP::close_session() noexcept {
  if (session_id_ == 0) return;
  try {
    link_->transact(ptp::Request::command(PTP_OC_CloseSession).with_response_timeout(1000));
  } catch (...) {
  }
  session_id_ = 0;
  session_open_ = false;
  ptp_log.debug("Session closed");
}

ScopedCamera::ScopedCamera(std::shared_ptr<usb::Backend> backend)
    : cam_(std::make_unique<TavroPTP>(std::move(backend))) {
  cam_->connect();
  cam_->open_session();
}

}  // namespace tavro
