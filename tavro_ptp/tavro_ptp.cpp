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
  if (!dev_ || !ep) throw TavroPTPError(kNoCameraMessage);
  return *dev_;
}

// ---- Keeping the transaction stream in step ----
//
// PTP runs one transaction at a time over one pipe each way, so a container
// that comes late, or a phase that runs past its declared length, would be
// read as the next transaction's answer and put every later one out of step.
// Three rules keep the stream in step without costing a well-behaved camera
// a single transfer:
// - a transaction that ends abnormally (a time-out, a container cut short or
//   running past its length, a container of the wrong type, a stall) leaves
//   the pipe to be drained before the next command goes out;
// - a container of an earlier transaction that ended without its response is
//   a straggler: it is dropped and the read goes on within the same time-out;
// - a stall is cleared on the endpoint before the error passes on.

namespace {
// A drain read waits this long for more input; the pipe is empty once one
// comes back with nothing.
constexpr unsigned kDrainReadTimeoutMs = 2;
// A camera that never stops sending cannot hold the driver for longer.
constexpr auto kDrainBudget = std::chrono::seconds(5);
// No dataset the driver reads comes near this; object downloads have their
// own bound, the object's size.
constexpr std::uint64_t kMaxDataPhase = 16u * 1024 * 1024;
}  // namespace

void TavroPTP::clear_halt_after_stall(const usb::UsbError& e, std::uint8_t endpoint) noexcept {
  if (e.code() != usb::kErrorPipe || !dev_) return;
  try {
    dev_->clear_halt(endpoint);
    ptp_log.debug("Cleared halt on endpoint {:#04x}", endpoint);
  } catch (...) {
    // The stall is what the caller hears about; a failed clear changes nothing.
  }
}

std::size_t TavroPTP::read_in(std::span<std::uint8_t> buf, unsigned timeout) {
  auto& dev = handle_for_transfer(ep_in_);
  try {
    return dev.bulk_read(ep_in_->address, buf, timeout);
  } catch (const usb::UsbTimeout&) {
    throw;
  } catch (const usb::UsbError& e) {
    if (e.code() == usb::kErrorPipe) {
      clear_halt_after_stall(e, ep_in_->address);
      abandon_transaction();
    }
    throw;
  }
}

void TavroPTP::write_out(std::span<const std::uint8_t> container) {
  auto& dev = handle_for_transfer(ep_out_);
  try {
    dev.bulk_write(ep_out_->address, container, 5000);
  } catch (const usb::UsbTimeout&) {
    abandon_transaction();
    throw;
  } catch (const usb::UsbError& e) {
    if (e.code() == usb::kErrorPipe) {
      clear_halt_after_stall(e, ep_out_->address);
      abandon_transaction();
    }
    throw;
  }
}

bool TavroPTP::is_straggler(ByteView container) const {
  if (container.size() < kHeaderSize) return false;
  const std::uint32_t tid = get_u32(container, 8);
  if (tid == 0 || tid == transaction_id_) return false;
  return std::find(abandoned_.begin(), abandoned_.end(), tid) != abandoned_.end();
}

void TavroPTP::abandon_transaction() noexcept {
  drain_pending_ = true;
  if (std::find(abandoned_.begin(), abandoned_.end(), transaction_id_) != abandoned_.end()) return;
  abandoned_[abandoned_next_] = transaction_id_;
  abandoned_next_ = (abandoned_next_ + 1) % abandoned_.size();
}

// One container's first transfer, stragglers dropped. A time-out throws
// usb::UsbTimeout as the read does.
std::size_t TavroPTP::read_container(std::span<std::uint8_t> buf, unsigned timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
  unsigned wait = timeout;
  for (;;) {
    const std::size_t got = read_in(buf, wait);
    const ByteView first(buf.data(), got);
    if (!is_straggler(first)) return got;

    const std::uint16_t type = get_u16(first, 4);
    const std::uint32_t tid = get_u32(first, 8);
    ptp_log.debug("Dropped a late container (type {}) of transaction {}", type, tid);
    if (type == PTP_USB_CONTAINER_RESPONSE) {
      // Its transaction has now ended on the camera's side too.
      std::replace(abandoned_.begin(), abandoned_.end(), tid, std::uint32_t{0});
    } else if (type == PTP_USB_CONTAINER_DATA && get_u32(first, 0) > got && got == buf.size()) {
      // The rest of a long late data phase follows in further transfers;
      // they carry no header to tell them by, so they go with a drain.
      drain_pending_ = true;
    }
    // libusb reads a time-out of 0 as none at all: stop short of it.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (timeout == 0) continue;
    if (left < 1) throw usb::UsbTimeout();
    wait = static_cast<unsigned>(left);
  }
}

void TavroPTP::drain_input() noexcept {
  drain_pending_ = false;
  if (!dev_ || !ep_in_) return;
  if (read_buf_.size() < kMaxDataRead) read_buf_.resize(kMaxDataRead);
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t drained = 0;
  for (;;) {
    try {
      drained +=
          dev_->bulk_read(ep_in_->address, std::span<std::uint8_t>(read_buf_.data(), kMaxDataRead),
                          kDrainReadTimeoutMs);
    } catch (const usb::UsbError& e) {
      // A time-out means the pipe is empty. Any other error is for the
      // command that follows to meet; a stall is cleared for it.
      clear_halt_after_stall(e, ep_in_->address);
      break;
    } catch (...) {
      break;
    }
    if (std::chrono::steady_clock::now() - started > kDrainBudget) {
      ptp_log.warning("Camera still sending after {} bytes; stopped draining", drained);
      break;
    }
  }
  if (drained > 0) ptp_log.debug("Drained {} bytes left by an earlier transaction", drained);
}

std::uint32_t TavroPTP::_send_command(std::uint16_t opcode,
                                      std::initializer_list<std::uint32_t> params) {
  // IDs run 1 to 0xFFFFFFFE; adding first would let 0xFFFFFFFF overflow to 0.
  transaction_id_ = transaction_id_ >= 0xFFFFFFFEu ? 1 : transaction_id_ + 1;
  handle_for_transfer(ep_out_);
  answered_ = false;
  skip_response_ = false;
  if (drain_pending_) drain_input();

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
  write_out(std::span<const std::uint8_t>(p, length));
  return transaction_id_;
}

void TavroPTP::_send_data(std::uint16_t opcode, ByteView data) {
  handle_for_transfer(ep_out_);
  Bytes container(kHeaderSize + data.size());
  store_u32(container.data(), static_cast<std::uint32_t>(container.size()));
  store_u16(container.data() + 4, PTP_USB_CONTAINER_DATA);
  store_u16(container.data() + 6, opcode);
  store_u32(container.data() + 8, transaction_id_);
  std::copy(data.begin(), data.end(), container.begin() + kHeaderSize);
  write_out(container);
}

std::optional<Bytes> TavroPTP::_receive_data(unsigned timeout) {
  handle_for_transfer(ep_in_);
  if (read_buf_.size() < kMaxDataRead) read_buf_.resize(kMaxDataRead);
  std::size_t got;
  try {
    got = read_container(std::span<std::uint8_t>(read_buf_.data(), kMaxDataRead), timeout);
  } catch (const usb::UsbTimeout&) {
    return std::nullopt;
  }
  if (got < kHeaderSize) {
    drain_pending_ = true;
    return std::nullopt;
  }
  ByteView first(read_buf_.data(), got);
  if (get_u16(first, 4) != PTP_USB_CONTAINER_DATA) {
    // A response here is the camera's answer without a data phase; anything
    // else is out of place.
    if (get_u16(first, 4) == PTP_USB_CONTAINER_RESPONSE && get_u32(first, 8) == transaction_id_) {
      answered_ = true;
    } else {
      drain_pending_ = true;
    }
    return Bytes(first.begin(), first.end());
  }

  std::uint32_t declared = get_u32(first, 0);
  if (declared <= kHeaderSize) {
    if (got > kHeaderSize) drain_pending_ = true;  // ran past its length
    return Bytes{};
  }
  if (declared - kHeaderSize > kMaxDataPhase) {
    ptp_log.error("Data phase of {} bytes is over the limit of {} bytes; dropped",
                  declared - kHeaderSize, kMaxDataPhase);
    // The rest of the phase and its response go with the drain; the
    // transaction has failed and nothing more of it is read.
    abandon_transaction();
    drain_input();
    skip_response_ = true;
    return std::nullopt;
  }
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
        n = read_in(std::span<std::uint8_t>(all.data() + have, want), timeout);
      } catch (const usb::UsbTimeout&) {
      }
      all.resize(have + n);
      if (n < want) {
        drain_pending_ = true;  // cut short
        break;
      }
    }
    return all;
  }
  if (declared != got) drain_pending_ = true;  // cut short, or ran past its length
  std::size_t end = std::min<std::size_t>(declared, got);
  return Bytes(read_buf_.begin() + kHeaderSize, read_buf_.begin() + end);
}

std::optional<std::uint16_t> TavroPTP::_receive_response(unsigned timeout) {
  handle_for_transfer(ep_in_);
  if (skip_response_) {
    skip_response_ = false;
    return std::nullopt;
  }
  std::array<std::uint8_t, kMaxResponseRead> buf;
  std::size_t got;
  try {
    got = read_container(buf, timeout);
  } catch (const usb::UsbTimeout&) {
    if (!answered_) abandon_transaction();
    return std::nullopt;
  }
  if (got < kHeaderSize) {
    if (!answered_) abandon_transaction();
    return std::nullopt;
  }
  const ByteView container(buf.data(), got);
  if (get_u16(container, 4) == PTP_USB_CONTAINER_RESPONSE) {
    answered_ = true;
  } else {
    // Its code field is taken as the answer, but the response proper is
    // still to come: the transaction ended without it.
    abandon_transaction();
  }
  return get_u16(container, 6);
}

bool TavroPTP::open_session(std::uint32_t session_id) {
  session_id_ = session_id;
  // What an earlier user of the camera left unread must not pass for the
  // answer: a new session starts on an empty pipe.
  drain_pending_ = true;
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
  if (code && *code != 0)
    throw TavroPTPError(fmt::format("Failed to open session: {:#06x}", *code));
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
