// Binding a camera on USB, PTP containers, transactions and sessions.
#include "tavro_ptp.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "platform.hpp"
#include "text.hpp"

namespace tavro {

namespace {
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxDataRead = 65536;
constexpr std::size_t kMaxResponseRead = 512;
constexpr const char* kNotBound = "No camera connected";

// A device address or bus number as the caller gave it, taken as a whole
// number: fractions truncate toward zero, text must spell a decimal integer.
std::int64_t to_whole_number(const Value& v) {
  if (auto i = std::get_if<std::int64_t>(&v)) return *i;
  if (auto d = std::get_if<double>(&v)) {
    if (std::isnan(*d)) throw std::invalid_argument("cannot convert float NaN to integer");
    if (std::isinf(*d)) throw std::overflow_error("cannot convert float infinity to integer");
    double t = std::trunc(*d);
    if (t >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (t <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(t);
  }
  const auto& s = std::get<std::string>(v);
  if (auto parsed = parse_int_text(s)) return *parsed;
  throw std::invalid_argument(fmt::format("invalid literal for int() with base 10: '{}'", s));
}
}  // namespace

std::string render(const Value& v) {
  if (auto i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (auto d = std::get_if<double>(&v)) return format_double(*d);
  return std::get<std::string>(v);
}

void real_sleep(double seconds) {
  if (!(seconds > 0) || !std::isfinite(seconds)) return;
  // In slices of at most a day: a clock duration holds whole nanoseconds in
  // 64 bits, which a very long pause would overflow.
  constexpr double kSlice = 86400.0;
  while (seconds > 0) {
    double now = std::min(seconds, kSlice);
    std::this_thread::sleep_for(std::chrono::duration<double>(now));
    seconds -= now;
  }
}

TavroPTP::TavroPTP(std::shared_ptr<usb::Backend> backend) : backend_(std::move(backend)) {}

TavroPTP::~TavroPTP() { release_device(); }

void TavroPTP::release_device() noexcept {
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

  // Selection.
  auto devices = backend_->devices(PANASONIC_VENDOR_ID);
  std::shared_ptr<usb::Device> chosen;
  if (address) {
    for (const auto& d : devices) {
      if (to_whole_number(*address) != static_cast<std::int64_t>(d->address())) continue;
      if (bus && to_whole_number(*bus) != static_cast<std::int64_t>(d->bus_number())) continue;
      chosen = d;
      break;
    }
  } else if (!devices.empty()) {
    chosen = devices.front();
  }
  if (!chosen) {
    release_device();
    throw TavroPTPError("No Panasonic camera found on USB");
  }
  release_device();
  device_ = chosen;
  auto desc = chosen->descriptor();
  ptp_log.info("Found camera: {:04x}:{:04x}", desc.vendor_id, desc.product_id);

  // Configuration. Opening the handle belongs here: a device that cannot be
  // opened cannot be configured either.
  usb::ConfigDescriptor config;
  try {
    dev_ = chosen->open();
    config = dev_->active_config();
  } catch (const usb::UsbError&) {
    try {
      if (!dev_) dev_ = chosen->open();
      dev_->set_configuration(1);
      config = dev_->active_config();
    } catch (const std::exception& e) {
      release_device();
      throw TavroPTPError(fmt::format("Failed to configure camera: {}", e.what()));
    }
  }

  try {
    const usb::InterfaceDescriptor* ptp = nullptr;
    for (const auto& intf : config.interfaces) {
      if (intf.interface_class == 6 && intf.interface_subclass == 1) {
        ptp = &intf;
        break;
      }
    }
    if (!ptp) throw TavroPTPError("No PTP interface found on camera");

    try {
      if (dev_->kernel_driver_active(ptp->number)) {
        dev_->detach_kernel_driver(ptp->number);
        ptp_log.debug("Detached kernel driver");
      }
    } catch (const usb::UsbError&) {
      // The binding goes on: a layer that cannot tell or detach is no obstacle.
    }

    for (const auto& ep : ptp->endpoints) {
      bool in = (ep.address & 0x80) != 0;
      int type = ep.attributes & 0x03;
      if (in && type == 2) {
        ep_in_ = ep;
      } else if (in && type == 3) {
        ep_evt_ = ep;
      } else if (!in && type == 2) {
        ep_out_ = ep;
      }
    }
    if (!ep_in_ || !ep_out_) throw TavroPTPError("Could not find required USB endpoints");

    try {
      dev_->claim_interface(ptp->number);
    } catch (const usb::UsbError& e) {
      if (auto words = platform::claim_refused_message(e.code())) throw TavroPTPError(*words);
      throw;
    }
    claimed_interface_ = ptp->number;
  } catch (...) {
    release_device();
    throw;
  }

  connected_ = true;
  ptp_log.debug("Connected: OUT={:#04x}, IN={:#04x}", ep_out_->address, ep_in_->address);
  return true;
}

void TavroPTP::close() noexcept {
  if (session_id_ > 0) close_session();
  release_device();
  ep_in_.reset();
  ep_out_.reset();
  connected_ = false;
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

usb::DeviceHandle& TavroPTP::handle_for_transfer(
    const std::optional<usb::EndpointDescriptor>& ep) const {
  if (!dev_ || !ep) throw TavroPTPError(kNotBound);
  return *dev_;
}

std::uint32_t TavroPTP::_send_command(std::uint16_t opcode,
                                      std::initializer_list<std::uint32_t> params) {
  // IDs run 1 to 0xFFFFFFFE; adding first would let 0xFFFFFFFF overflow to 0.
  transaction_id_ = transaction_id_ >= 0xFFFFFFFEu ? 1 : transaction_id_ + 1;
  auto& dev = handle_for_transfer(ep_out_);

  // Commands carry at most a handful of parameters: build them on the stack.
  std::array<std::uint8_t, 64> small;
  Bytes large;
  std::size_t length = kHeaderSize + 4 * params.size();
  std::uint8_t* p = small.data();
  if (length > small.size()) {
    large.resize(length);
    p = large.data();
  }
  store_u32(p, static_cast<std::uint32_t>(length));
  store_u16(p + 4, PTP_USB_CONTAINER_COMMAND);
  store_u16(p + 6, opcode);
  store_u32(p + 8, transaction_id_);
  std::size_t at = kHeaderSize;
  for (auto param : params) {
    store_u32(p + at, param);
    at += 4;
  }
  dev.bulk_write(ep_out_->address, std::span<const std::uint8_t>(p, length), 5000);
  return transaction_id_;
}

void TavroPTP::_send_data(std::uint16_t opcode, ByteView data) {
  auto& dev = handle_for_transfer(ep_out_);
  Bytes container(kHeaderSize + data.size());
  store_u32(container.data(), static_cast<std::uint32_t>(container.size()));
  store_u16(container.data() + 4, PTP_USB_CONTAINER_DATA);
  store_u16(container.data() + 6, opcode);
  store_u32(container.data() + 8, transaction_id_);
  std::copy(data.begin(), data.end(), container.begin() + kHeaderSize);
  dev.bulk_write(ep_out_->address, container, 5000);
}

std::optional<Bytes> TavroPTP::_receive_data(unsigned timeout) {
  auto& dev = handle_for_transfer(ep_in_);
  if (read_buf_.size() < kMaxDataRead) read_buf_.resize(kMaxDataRead);
  std::size_t got;
  try {
    got = dev.bulk_read(ep_in_->address, std::span<std::uint8_t>(read_buf_.data(), kMaxDataRead),
                        timeout);
  } catch (const usb::UsbTimeout&) {
    return std::nullopt;
  }
  if (got < kHeaderSize) return std::nullopt;
  ByteView first(read_buf_.data(), got);
  if (get_u16(first, 4) != PTP_USB_CONTAINER_DATA) return Bytes(first.begin(), first.end());

  std::uint32_t declared = get_u32(first, 0);
  if (declared <= kHeaderSize) return Bytes{};
  if (got == kMaxDataRead && declared > kMaxDataRead) {
    // The data phase is longer than one read: the rest of the container is
    // still in the pipe and must be taken now, or the response read that
    // follows would take a data chunk for the response. Read on until the
    // declared length has arrived or a read comes back short. The declared
    // length is the camera's word only: the buffer grows by what arrives.
    const std::size_t total = declared - kHeaderSize;
    Bytes all(read_buf_.begin() + kHeaderSize, read_buf_.begin() + got);
    while (all.size() < total) {
      const std::size_t have = all.size();
      const std::size_t want = std::min(kMaxDataRead, total - have);
      all.resize(have + want);
      std::size_t n = 0;
      try {
        n = dev.bulk_read(ep_in_->address, std::span<std::uint8_t>(all.data() + have, want),
                          timeout);
      } catch (const usb::UsbTimeout&) {
      }
      all.resize(have + n);
      if (n < want) break;
    }
    return all;
  }
  std::size_t end = std::min<std::size_t>(declared, got);
  return Bytes(read_buf_.begin() + kHeaderSize, read_buf_.begin() + end);
}

std::optional<std::uint16_t> TavroPTP::_receive_response(unsigned timeout) {
  auto& dev = handle_for_transfer(ep_in_);
  std::array<std::uint8_t, kMaxResponseRead> buf;
  std::size_t got;
  try {
    got = dev.bulk_read(ep_in_->address, buf, timeout);
  } catch (const usb::UsbTimeout&) {
    return std::nullopt;
  }
  if (got < kHeaderSize) return std::nullopt;
  return get_u16(ByteView(buf.data(), got), 6);
}

bool TavroPTP::open_session(std::uint32_t session_id) {
  session_id_ = session_id;
  _send_command(PTP_OC_OpenSession, {session_id});
  auto code = _receive_response();
  if (code == PTP_RC_OK) {
    ptp_log.debug("Session opened");
    return true;
  }
  if (code == PTP_RC_SessionAlreadyOpen) {
    ptp_log.debug("Session already open");
    return true;
  }
  if (code && *code != 0) throw TavroPTPError(fmt::format("Failed to open session: {:#06x}", *code));
  throw TavroPTPError("Timeout");
}

void TavroPTP::close_session() noexcept {
  if (session_id_ == 0) return;
  try {
    _send_command(PTP_OC_CloseSession);
    _receive_response(1000);
  } catch (...) {
  }
  session_id_ = 0;
  ptp_log.debug("Session closed");
}

ScopedCamera::ScopedCamera(std::shared_ptr<usb::Backend> backend)
    : cam_(std::make_unique<TavroPTP>(std::move(backend))) {
  cam_->connect();
  cam_->open_session();
}

}  // namespace tavro
