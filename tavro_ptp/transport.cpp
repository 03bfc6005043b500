// PTP transactions, and keeping the transaction stream in step.
//
// PTP runs one transaction at a time over one pipe each way, so a container
// that comes late, or a phase that runs past its declared length, would be
// read as the next transaction's answer and put every later one out of step.
// Four rules keep the stream in step without costing a well-behaved camera
// a single transfer:
// - a transaction that ends abnormally (a time-out, a container cut short or
//   running past its length, a container of the wrong type, a USB error)
//   leaves the pipe to be drained before the next command goes out;
// - every container carries its transaction's ID: one that carries another
//   belongs to an earlier transaction and is dropped whole, and the read
//   goes on within the same time-out;
// - a stall or an I/O error is cleared on its endpoint before the error
//   passes on: the halt, and the data toggle that an error leaves unsure;
// - bulk-in comes in packets: a read ends at a short packet or a full
//   buffer, so every read asks for whole packets, and a container that
//   fills its last packet is followed by a zero-length packet, which the
//   next read brings as a transfer of 0 bytes. That read is no answer: it
//   is passed over within the same time-out.
#include "transport.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "tavro/constants.hpp"
#include "tavro/error.hpp"
#include "tavro/log.hpp"
#include "tavro/platform.hpp"

namespace tavro::ptp {

namespace {
constexpr std::size_t kMaxDataRead = 65536;
constexpr std::size_t kMaxResponseRead = 512;
// A drain read waits this long for more input; the pipe is empty once one
// comes back with nothing.
constexpr unsigned kDrainReadTimeoutMs = 2;
// A camera that never stops sending cannot hold the driver for longer.
constexpr auto kDrainBudget = std::chrono::seconds(5);
// No dataset the driver reads comes near this; object downloads have their
// own bound, the object's size.
constexpr std::uint64_t kMaxDataPhase = 16u * 1024 * 1024;
// Object reads land in this buffer and it goes to the sink when the next
// read might not fit: one write per megabyte rather than one per transfer.
constexpr std::size_t kObjectBuffer = 1024 * 1024;
}  // namespace

Request Request::command(std::uint16_t opcode, Params params) {
  Request r;
  r.opcode = opcode;
  r.params = params;
  return r;
}

Request Request::query(std::uint16_t opcode, Params params) {
  Request r = command(opcode, params);
  r.phase = DataPhase::kIn;
  return r;
}

Request Request::write(std::uint16_t opcode, Params params, ByteView data) {
  Request r = command(opcode, params);
  r.phase = DataPhase::kOut;
  r.out_data = data;
  return r;
}

Request& Request::with_data_timeout(unsigned ms) {
  data_timeout_ms = ms;
  return *this;
}

Request& Request::with_response_timeout(unsigned ms) {
  response_timeout_ms = ms;
  return *this;
}

bool Response::ok() const {
  return code == PTP_RC_OK;
}

Transport::Transport() = default;

void Transport::attach(std::shared_ptr<usb::DeviceHandle> dev, std::uint8_t ep_in,
                       std::uint8_t ep_out, std::uint16_t packet_size) {
  dev_ = std::move(dev);
  ep_in_ = ep_in;
  ep_out_ = ep_out;
  // wMaxPacketSize's low 11 bits are the size; a descriptor that gives none
  // is taken for a high-speed endpoint's.
  const std::size_t size = packet_size & 0x7FFu;
  packet_size_ = size == 0 ? 512 : size;
}

std::size_t Transport::packet_multiple(std::size_t n) const {
  return (n + packet_size_ - 1) / packet_size_ * packet_size_;
}

void Transport::detach() noexcept {
  dev_.reset();
}

usb::DeviceHandle& Transport::handle() const {
  if (!dev_) throw TavroPTPError(kNoCameraMessage);
  return *dev_;
}

Response Transport::transact(const Request& request) {
  Response r;
  send_command(request.opcode, request.params);
  if (request.phase == DataPhase::kOut) send_data(request.opcode, request.out_data);
  if (request.phase == DataPhase::kIn) r.data = receive_data(request.data_timeout_ms);
  r.code = receive_response(request.response_timeout_ms);
  if (r.code) r.params = response_params_;
  last_ = Outcome{request.opcode, r.code, answered_};
  if (!r.code && answered_ && r.data) {
    // A query answered by a response in place of its data phase: the
    // outcome is that response's code.
    if (const auto header = parse_header(*r.data)) last_->code = header->code;
  }
  return r;
}

// Where the reads of an object's data phase land: straight in memory, or in
// a buffer that goes to a sink a megabyte at a time.
class ObjectTarget {
 public:
  virtual ~ObjectTarget() = default;
  // Room for the next read, kMaxDataRead bytes.
  virtual std::span<std::uint8_t> room() = 0;
  // The read brought `n` bytes into the room, the first `skip` of them no
  // part of the object (a container header, or a whole container).
  virtual void took(std::size_t skip, std::size_t n) = 0;
};

namespace {

class MemoryTarget final : public ObjectTarget {
 public:
  explicit MemoryTarget(std::uint64_t size) {
    // Each read lands straight in the result, so the object is never held
    // twice. Room for one read beyond the expected size means the last
    // read, which is taken whole, never forces a reallocation. The
    // reservation is address space only: pages are committed as bytes
    // actually arrive, so a camera that announces more than it sends costs
    // no memory. If even that much address space is refused, the vector
    // simply grows as it goes.
    try {
      out_.reserve(static_cast<std::size_t>(
          std::min<std::uint64_t>(size, out_.max_size() - kMaxDataRead) + kMaxDataRead));
    } catch (const std::exception&) {
    }
    platform::advise_huge_pages(out_);
  }
  std::span<std::uint8_t> room() override {
    at_ = out_.size();
    out_.resize(at_ + kMaxDataRead);
    return std::span<std::uint8_t>(out_.data() + at_, kMaxDataRead);
  }
  void took(std::size_t skip, std::size_t n) override {
    out_.resize(at_ + n);
    out_.erase(out_.begin() + static_cast<std::ptrdiff_t>(at_),
               out_.begin() + static_cast<std::ptrdiff_t>(at_ + skip));
  }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
  std::size_t at_ = 0;
};

class StreamTarget final : public ObjectTarget {
 public:
  explicit StreamTarget(const std::function<void(ByteView)>& sink)
      : sink_(sink), buf_(kObjectBuffer) {}
  std::span<std::uint8_t> room() override {
    if (buf_.size() - fill_ < kMaxDataRead) flush();
    return std::span<std::uint8_t>(buf_.data() + fill_, kMaxDataRead);
  }
  void took(std::size_t skip, std::size_t n) override {
    if (skip > 0) std::memmove(buf_.data() + fill_, buf_.data() + fill_ + skip, n - skip);
    fill_ += n - skip;
  }
  void flush() {
    sink_(ByteView(buf_.data(), fill_));
    fill_ = 0;
  }

 private:
  const std::function<void(ByteView)>& sink_;
  Bytes buf_;
  std::size_t fill_ = 0;
};

}  // namespace

Response Transport::transact_object(const Request& request, std::uint64_t size) {
  Response r;
  send_command(request.opcode, request.params);
  MemoryTarget target(size);
  const ObjectPhase phase =
      receive_object(size, request.data_timeout_ms, request.response_timeout_ms, target);
  if (phase.gathered) r.data = target.take();
  r.cut_short = phase.cut_short;
  r.ran_past = phase.ran_past;
  r.code = receive_response(request.response_timeout_ms);
  if (r.code) r.params = response_params_;
  last_ = Outcome{request.opcode, r.code, answered_};
  return r;
}

Response Transport::transact_object(const Request& request, std::uint64_t size,
                                    const std::function<void(ByteView)>& sink,
                                    std::uint64_t& received) {
  Response r;
  send_command(request.opcode, request.params);
  StreamTarget target(sink);
  const ObjectPhase phase =
      receive_object(size, request.data_timeout_ms, request.response_timeout_ms, target);
  target.flush();
  received = phase.received;
  r.cut_short = phase.cut_short;
  r.ran_past = phase.ran_past;
  r.code = receive_response(request.response_timeout_ms);
  if (r.code) r.params = response_params_;
  last_ = Outcome{request.opcode, r.code, answered_};
  return r;
}

void Transport::clear_halt_after_stall(const usb::UsbError& e, std::uint8_t endpoint) noexcept {
  // A stall halts the endpoint; after an I/O error or an overflow the host
  // and the device may disagree on the data toggle, which clearing the halt
  // resets on both sides.
  const int code = e.code();
  if ((code != usb::kErrorPipe && code != usb::kErrorIo && code != usb::kErrorOverflow) || !dev_)
    return;
  try {
    dev_->clear_halt(endpoint);
    if (code == usb::kErrorPipe) ptp_log.debug("Cleared halt on endpoint {:#04x}", endpoint);
  } catch (...) {
    // The stall is what the caller hears about; a failed clear changes nothing.
  }
}

std::size_t Transport::read_in(std::span<std::uint8_t> buf, unsigned timeout) {
  auto& dev = handle();
  try {
    return dev.bulk_read(ep_in_, buf, timeout);
  } catch (const usb::UsbTimeout&) {
    throw;
  } catch (const usb::UsbError& e) {
    // Whatever the transfer carried is lost and the rest of the transaction
    // is still coming: it is drained before the next command. A device that
    // is gone has nothing left to drain.
    clear_halt_after_stall(e, ep_in_);
    if (e.code() != usb::kErrorNoDevice) abandon_transaction();
    throw;
  }
}

void Transport::write_out(std::span<const std::uint8_t> container) {
  auto& dev = handle();
  try {
    dev.bulk_write(ep_out_, container, kDefaultTimeoutMs);
  } catch (const usb::UsbTimeout&) {
    abandon_transaction();
    throw;
  } catch (const usb::UsbError& e) {
    clear_halt_after_stall(e, ep_out_);
    if (e.code() != usb::kErrorNoDevice) abandon_transaction();
    throw;
  }
}

bool Transport::is_own(const Header& header) const {
  if (header.transaction_id == transaction_id_) return true;
  // PTP numbers OpenSession 0, and a camera may answer it so.
  return header.transaction_id == 0 && opcode_ == PTP_OC_OpenSession;
}

void Transport::abandon_transaction() noexcept {
  drain_pending_ = true;
}

// Drops the rest of a container whose first transfer filled the read: up to
// `left` more bytes, until a transfer ends short (the device's end of it).
void Transport::discard_rest(std::uint64_t left, std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  if (read_buf_.size() < kMaxDataRead) read_buf_.resize(kMaxDataRead);
  while (left > 0) {
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (wait < 1) break;
    std::size_t n = 0;
    try {
      n = read_in(std::span<std::uint8_t>(read_buf_.data(), kMaxDataRead),
                  static_cast<unsigned>(wait));
    } catch (const usb::UsbTimeout&) {
      break;
    }
    if (n < kMaxDataRead) return;
    left = left > n ? left - n : 0;
  }
  drain_pending_ = true;  // what is left of it goes with a drain
}

// One container's first transfer of this transaction: zero-length packets
// and containers of other transactions are passed over. A time-out throws
// usb::UsbTimeout as the read does.
std::size_t Transport::read_container(std::span<std::uint8_t> buf, unsigned timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
  unsigned wait = timeout;
  for (;;) {
    const std::size_t got = read_in(buf, wait);
    const ByteView first(buf.data(), got);
    const auto header = parse_header(first);
    // Fewer than a header's bytes is the caller's to judge (no answer).
    if (got > 0 && (!header || is_own(*header))) return got;
    if (got > 0) {
      ptp_log.debug("Dropped a container (type {}) of transaction {}", header->type,
                    header->transaction_id);
      // The rest of a long one follows in further transfers, which carry no
      // header to tell them by.
      if (got == buf.size() && header->length > got) discard_rest(header->length - got, deadline);
    }
    // libusb reads a time-out of 0 as none at all: stop short of it.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (timeout == 0) continue;
    if (left < 1) throw usb::UsbTimeout();
    wait = static_cast<unsigned>(left);
  }
}

void Transport::drain_input() noexcept {
  drain_pending_ = false;
  if (!dev_) return;
  if (read_buf_.size() < kMaxDataRead) read_buf_.resize(kMaxDataRead);
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t drained = 0;
  for (;;) {
    try {
      drained += dev_->bulk_read(ep_in_, std::span<std::uint8_t>(read_buf_.data(), kMaxDataRead),
                                 kDrainReadTimeoutMs);
    } catch (const usb::UsbError& e) {
      // A time-out means the pipe is empty. Any other error is for the
      // command that follows to meet; a stall is cleared for it.
      clear_halt_after_stall(e, ep_in_);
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

std::uint32_t Transport::send_command(std::uint16_t opcode, const Params& params) {
  // IDs run 1 to 0xFFFFFFFE; adding first would let 0xFFFFFFFF overflow to 0.
  transaction_id_ = transaction_id_ >= 0xFFFFFFFEu ? 1 : transaction_id_ + 1;
  opcode_ = opcode;
  handle();
  answered_ = false;
  settled_ = false;
  early_code_.reset();
  skip_response_ = false;
  last_.reset();  // set again when the transaction ends whole
  if (drain_pending_) drain_input();

  // Commands carry at most five parameters: framed on the stack.
  std::array<std::uint8_t, kHeaderSize + 4 * kMaxParams> container;
  const std::size_t length = frame_command(container.data(), opcode, transaction_id_, params);
  write_out(std::span<const std::uint8_t>(container.data(), length));
  return transaction_id_;
}

void Transport::send_data(std::uint16_t opcode, ByteView data) {
  handle();
  write_out(frame_data(opcode, transaction_id_, data));
}

std::optional<Bytes> Transport::receive_data(unsigned timeout) {
  handle();
  if (read_buf_.size() < kMaxDataRead) read_buf_.resize(kMaxDataRead);
  std::size_t got;
  try {
    got = read_container(std::span<std::uint8_t>(read_buf_.data(), kMaxDataRead), timeout);
  } catch (const usb::UsbTimeout&) {
    return std::nullopt;
  }
  const ByteView first(read_buf_.data(), got);
  const auto header = parse_header(first);
  if (!header) {
    drain_pending_ = true;
    return std::nullopt;
  }
  if (header->type != PTP_USB_CONTAINER_DATA) {
    // A response here is the camera's answer without a data phase; anything
    // else is out of place.
    if (header->type == PTP_USB_CONTAINER_RESPONSE && header->transaction_id == transaction_id_) {
      // The query has failed; no response read waits for it again.
      answered_ = true;
      settled_ = true;
    } else {
      drain_pending_ = true;
    }
    return Bytes(first.begin(), first.end());
  }

  const std::uint32_t declared = header->length;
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
      // Whole packets: a read that could end inside one would overflow.
      const std::size_t ask = packet_multiple(want);
      all.resize(have + ask);
      std::size_t n = 0;
      try {
        n = read_in(std::span<std::uint8_t>(all.data() + have, ask), timeout);
      } catch (const usb::UsbTimeout&) {
      }
      if (n < want && is_own_response(ByteView(all.data() + have, n))) {
        // The camera ended the phase early and answered: in step.
        take_early_response(ByteView(all.data() + have, n));
        all.resize(have);
        break;
      }
      if (n > want) {
        all.resize(have + want);
        drain_pending_ = true;  // ran past its length
        break;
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
  const std::size_t end = std::min<std::size_t>(declared, got);
  return Bytes(read_buf_.begin() + kHeaderSize, read_buf_.begin() + end);
}

std::optional<std::uint16_t> Transport::receive_response(unsigned timeout) {
  handle();
  response_params_ = {};
  if (skip_response_) {
    skip_response_ = false;
    return std::nullopt;
  }
  if (settled_) {
    // The response came within the data phase, or was waited for there:
    // nothing more of this transaction is coming.
    settled_ = false;
    if (early_code_) response_params_ = early_params_;
    return std::exchange(early_code_, std::nullopt);
  }
  std::array<std::uint8_t, kMaxResponseRead> buf;
  std::size_t got;
  try {
    got = read_container(buf, timeout);
  } catch (const usb::UsbTimeout&) {
    if (!answered_) abandon_transaction();
    return std::nullopt;
  }
  const ByteView container(buf.data(), got);
  const auto header = parse_header(container);
  if (!header) {
    if (!answered_) abandon_transaction();
    return std::nullopt;
  }
  if (header->type == PTP_USB_CONTAINER_RESPONSE) {
    answered_ = true;
    response_params_ = parse_params(container);
  } else {
    // Its code field is taken as the answer, but the response proper is
    // still to come: the transaction ended without it.
    abandon_transaction();
  }
  return header->code;
}

bool Transport::is_own_response(ByteView transfer) const {
  const auto header = parse_header(transfer);
  return header && header->type == PTP_USB_CONTAINER_RESPONSE &&
         header->transaction_id == transaction_id_ && header->length == transfer.size();
}

void Transport::take_early_response(ByteView container) {
  answered_ = true;
  settled_ = true;
  early_code_ = parse_header(container)->code;
  early_params_ = parse_params(container);
}

std::optional<Bytes> Transport::receive_large_data(std::uint64_t expected_size, unsigned timeout) {
  if (expected_size == 0) return std::nullopt;
  handle();
  MemoryTarget target(expected_size);
  const ObjectPhase phase = receive_object(expected_size, timeout, kDefaultTimeoutMs, target);
  if (!phase.gathered) return std::nullopt;
  return target.take();
}

// Reads until `size` payload bytes came, the phase ended (by its declared
// length, an empty transfer or the camera's response) or a read timed out.
// The first read's header is stripped; after it every transfer is taken
// whole, except one that is this transaction's response container: the
// camera has ended the phase and answered, and that is taken at once as the
// answer. Once the declared length has come short of `size`, what follows
// must be the response, and it is waited for only as long as a response is.
Transport::ObjectPhase Transport::receive_object(std::uint64_t size, unsigned timeout,
                                                 unsigned response_timeout, ObjectTarget& target) {
  ObjectPhase phase;
  handle();
  constexpr std::uint64_t kUnknown = ~std::uint64_t{0};
  std::uint64_t declared = kUnknown;  // payload bytes the data container declares
  bool first_read = true;
  // The object's size bounds what is kept: bytes past it are not the object's.
  const auto take_within = [&](std::size_t skip, std::size_t n) {
    const std::uint64_t payload = n - skip;
    if (phase.received + payload > size) {
      const std::uint64_t excess = phase.received + payload - size;
      n -= static_cast<std::size_t>(excess);
      phase.ran_past = true;
    }
    target.took(skip, n);
    phase.received += n - skip;
  };
  // An empty object still has its bare data container to read.
  while (first_read || phase.received < size) {
    const bool at_declared_end = !first_read && phase.received >= declared;
    const std::span<std::uint8_t> into = target.room();
    std::size_t n = 0;
    try {
      // The first read drops what earlier abandoned transactions sent late.
      n = first_read ? read_container(into, timeout)
                     : read_in(into, at_declared_end ? response_timeout : timeout);
    } catch (const usb::UsbTimeout&) {
      target.took(0, 0);
      if (at_declared_end) {
        // The phase is over and its response did not come.
        phase.cut_short = true;
        settled_ = true;
        abandon_transaction();
      } else {
        ptp_log.warning("Timeout during download at {}/{} bytes", phase.received, size);
        drain_pending_ = true;
      }
      break;
    } catch (...) {
      target.took(0, 0);
      throw;
    }
    const ByteView got(into.data(), n);
    if (n == 0) {
      target.took(0, 0);
      phase.cut_short = at_declared_end;
      break;
    }
    if (first_read) {
      first_read = false;
      const auto header = parse_header(got);
      if (!header) {
        target.took(n, n);  // no header to strip: dropped
        continue;
      }
      if (header->type == PTP_USB_CONTAINER_RESPONSE) {
        // The camera's answer in place of the object.
        target.took(n, n);
        take_early_response(got);
        phase.cut_short = size > 0;
        break;
      }
      if (header->type == PTP_USB_CONTAINER_DATA && header->length >= kHeaderSize) {
        declared = header->length - kHeaderSize;
      }
      take_within(kHeaderSize, n);
    } else {
      if (n < into.size() && is_own_response(got)) {
        target.took(n, n);
        take_early_response(got);
        phase.cut_short = true;
        break;
      }
      // More data where the declared length said the phase was over: the
      // length was wrong, the reads say how much comes.
      if (at_declared_end) declared = kUnknown;
      take_within(0, n);
    }
    phase.gathered = true;
    if (progress_ && size > 0) progress_(phase.received, size);
  }
  // Whatever the camera sent past the object's size was not kept; the rest of
  // it goes with a drain before the next command.
  if (phase.ran_past) drain_pending_ = true;
  return phase;
}

}  // namespace tavro::ptp
