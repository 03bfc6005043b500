// PTP transactions, and keeping the transaction stream in step.
//
// PTP runs one transaction at a time over one pipe each way, so a container
// that comes late, or a phase that runs past its declared length, would be
// read as the next transaction's answer and put every later one out of step.
// Four rules keep the stream in step without costing a well-behaved camera
// a single transfer:
// - a transaction that ends abnormally (a time-out, a container cut short or
//   running past its length, a container of the wrong type, a USB error)
//   leaves the pipe out of step: it is drained before the next command goes
//   out;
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
// A transaction's progress is one phase (Transport::Phase), moved only by
// the transitions below; whether the pipe is out of step is kept beside it.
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
  end_transaction(request, r);
  if (!r.code && is_answered() && r.data) {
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
  end_object_transaction(request, phase, r);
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
  end_object_transaction(request, phase, r);
  return r;
}

void Transport::end_transaction(const Request& request, Response& r) {
  r.code = receive_response(request.response_timeout_ms);
  if (r.code) r.params = response_params_;
  last_ = Outcome{request.opcode, r.code, is_answered()};
}

void Transport::end_object_transaction(const Request& request, const ObjectPhase& phase,
                                       Response& r) {
  r.cut_short = phase.cut_short;
  r.ran_past = phase.ran_past;
  end_transaction(request, r);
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
    if (e.code() != usb::kErrorNoDevice) fall_out_of_step();
    throw;
  }
}

void Transport::write_out(std::span<const std::uint8_t> container) {
  auto& dev = handle();
  try {
    dev.bulk_write(ep_out_, container, kDefaultTimeoutMs);
  } catch (const usb::UsbTimeout&) {
    fall_out_of_step();
    throw;
  } catch (const usb::UsbError& e) {
    clear_halt_after_stall(e, ep_out_);
    if (e.code() != usb::kErrorNoDevice) fall_out_of_step();
    throw;
  }
}

bool Transport::is_own(const Header& header) const {
  if (header.transaction_id == transaction_id_) return true;
  // PTP numbers OpenSession 0, and a camera may answer it so.
  return header.transaction_id == 0 && opcode_ == PTP_OC_OpenSession;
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
  fall_out_of_step();  // what is left of it goes with a drain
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
  out_of_step_ = false;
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

// ---- Transitions ----
//
// A transaction: kCommandSent, then kDataIn for an incoming data phase, then
// kAwaitingResponse; it ends kAnswered when its response container is read,
// kIdle when none came. A data phase may settle the response itself:
// kAnsweredInData (the response came within it or in its place),
// kResponseMissed (it reached its declared end and no response followed),
// kDataDropped (it was over the limit). Whether the pipe is out of step is
// kept apart, and only the next command's drain puts it back in step.

void Transport::begin_transaction() {
  phase_ = Phase::kIdle;
  early_code_.reset();
  last_.reset();  // set again when the transaction ends whole
}

void Transport::command_sent() {
  phase_ = Phase::kCommandSent;
}

void Transport::begin_data_phase() {
  // A read out of turn (after the response, say) leaves what settled the
  // response as it was.
  if (phase_ == Phase::kIdle || phase_ == Phase::kCommandSent ||
      phase_ == Phase::kAwaitingResponse) {
    phase_ = Phase::kDataIn;
  }
}

void Transport::end_data_phase() {
  if (phase_ == Phase::kCommandSent || phase_ == Phase::kDataIn) {
    phase_ = Phase::kAwaitingResponse;
  }
}

void Transport::answer_in_place_of_data() {
  phase_ = Phase::kAnsweredInData;
}

void Transport::answer_in_data(ByteView response) {
  phase_ = Phase::kAnsweredInData;
  early_code_ = parse_header(response)->code;
  early_params_ = parse_params(response);
}

void Transport::miss_response_after_data() {
  phase_ = Phase::kResponseMissed;
  fall_out_of_step();
}

void Transport::drop_data_phase(std::uint64_t declared_payload) {
  ptp_log.error("Data phase of {} bytes is over the limit of {} bytes; dropped", declared_payload,
                kMaxDataPhase);
  // The rest of the phase and its response go with the drain; the
  // transaction has failed and nothing more of it is read.
  drain_input();
  phase_ = Phase::kDataDropped;
}

void Transport::answered(ByteView response) {
  phase_ = Phase::kAnswered;
  response_params_ = parse_params(response);
}

void Transport::end_unanswered() {
  fall_out_of_step();
  // A read after the response was taken loses nothing of the transaction.
  if (phase_ != Phase::kAnswered) phase_ = Phase::kIdle;
}

// ---- The command ----

std::uint32_t Transport::send_command(std::uint16_t opcode, const Params& params) {
  // IDs run 1 to 0xFFFFFFFE; adding first would let 0xFFFFFFFF overflow to 0.
  transaction_id_ = transaction_id_ >= 0xFFFFFFFEu ? 1 : transaction_id_ + 1;
  opcode_ = opcode;
  handle();
  begin_transaction();
  if (out_of_step_) drain_input();

  // Commands carry at most five parameters: framed on the stack.
  std::array<std::uint8_t, kHeaderSize + 4 * kMaxParams> container;
  const std::size_t length = frame_command(container.data(), opcode, transaction_id_, params);
  write_out(std::span<const std::uint8_t>(container.data(), length));
  command_sent();
  return transaction_id_;
}

void Transport::send_data(std::uint16_t opcode, ByteView data) {
  handle();
  write_out(frame_data(opcode, transaction_id_, data));
  end_data_phase();
}

// ---- A data phase read whole ----

std::optional<Bytes> Transport::receive_data(unsigned timeout) {
  handle();
  begin_data_phase();
  auto data = read_data_phase(timeout);
  end_data_phase();
  return data;
}

// The data container's first transfer decides the rest: a response in its
// place, a container cut short or running past its length, one over the
// limit, or one longer than a read.
std::optional<Bytes> Transport::read_data_phase(unsigned timeout) {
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
    fall_out_of_step();
    return std::nullopt;
  }
  if (header->type != PTP_USB_CONTAINER_DATA) return take_other_container(*header, first);

  const std::uint32_t declared = header->length;
  if (declared <= kHeaderSize) {
    if (got > kHeaderSize) fall_out_of_step();  // ran past its length
    return Bytes{};
  }
  if (declared - kHeaderSize > kMaxDataPhase) {
    drop_data_phase(declared - kHeaderSize);
    return std::nullopt;
  }
  // The rest of a longer phase is still in the pipe and must be taken now,
  // or the response read that follows would take a data chunk for the
  // response.
  if (got == kMaxDataRead && declared > kMaxDataRead) {
    return read_rest_of_data(declared - kHeaderSize, got, timeout);
  }
  if (declared != got) fall_out_of_step();  // cut short, or ran past its length
  const std::size_t end = std::min<std::size_t>(declared, got);
  return Bytes(read_buf_.begin() + kHeaderSize, read_buf_.begin() + end);
}

// A container other than data where the data phase should be, returned
// whole.
Bytes Transport::take_other_container(const Header& header, ByteView container) {
  // A response here is the camera's answer without a data phase; anything
  // else is out of place.
  if (header.type == PTP_USB_CONTAINER_RESPONSE && header.transaction_id == transaction_id_) {
    // The query has failed; no response read waits for it again.
    answer_in_place_of_data();
  } else {
    fall_out_of_step();
  }
  return Bytes(container.begin(), container.end());
}

// Reads on until `total` payload bytes have arrived (the first read brought
// `first` bytes, header included, into read_buf_) or a read comes back
// short. The declared length is the camera's word only: the buffer grows by
// what arrives.
Bytes Transport::read_rest_of_data(std::size_t total, std::size_t first, unsigned timeout) {
  Bytes all(read_buf_.begin() + kHeaderSize, read_buf_.begin() + first);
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
    const ByteView got(all.data() + have, n);
    if (n < want && is_own_response(got)) {
      // The camera ended the phase early and answered: in step.
      answer_in_data(got);
      all.resize(have);
      break;
    }
    if (n > want) {
      all.resize(have + want);
      fall_out_of_step();  // ran past its length
      break;
    }
    all.resize(have + n);
    if (n < want) {
      fall_out_of_step();  // cut short
      break;
    }
  }
  return all;
}

bool Transport::is_own_response(ByteView transfer) const {
  const auto header = parse_header(transfer);
  return header && header->type == PTP_USB_CONTAINER_RESPONSE &&
         header->transaction_id == transaction_id_ && header->length == transfer.size();
}

// ---- The response ----

std::optional<std::uint16_t> Transport::receive_response(unsigned timeout) {
  handle();
  response_params_ = {};
  switch (phase_) {
    case Phase::kDataDropped:
    case Phase::kResponseMissed:
      // Nothing more of this transaction is coming.
      phase_ = Phase::kIdle;
      return std::nullopt;
    case Phase::kAnsweredInData:
      // The response came within the data phase: it is not read again.
      phase_ = Phase::kAnswered;
      if (early_code_) response_params_ = early_params_;
      return std::exchange(early_code_, std::nullopt);
    default:
      return read_response(timeout);
  }
}

std::optional<std::uint16_t> Transport::read_response(unsigned timeout) {
  std::array<std::uint8_t, kMaxResponseRead> buf;
  std::size_t got;
  try {
    got = read_container(buf, timeout);
  } catch (const usb::UsbTimeout&) {
    if (!is_answered()) end_unanswered();
    return std::nullopt;
  }
  const ByteView container(buf.data(), got);
  const auto header = parse_header(container);
  if (!header) {
    if (!is_answered()) end_unanswered();
    return std::nullopt;
  }
  if (header->type == PTP_USB_CONTAINER_RESPONSE) {
    answered(container);
  } else {
    // Its code field is taken as the answer, but the response proper is
    // still to come: the transaction ended without it.
    end_unanswered();
  }
  return header->code;
}

// ---- An object's data phase ----

struct Transport::ObjectRead {
  static constexpr std::uint64_t kUnknown = ~std::uint64_t{0};

  std::uint64_t size;         // the object's, as asked for
  unsigned timeout;           // of each read within the phase
  unsigned response_timeout;  // of a read past the declared end
  ObjectTarget& target;
  ObjectPhase phase{};
  std::uint64_t declared = kUnknown;  // payload bytes the data container declares
  bool started = false;               // the container's first transfer came

  // Keeps a read of `n` bytes but its first `skip`. The object's size bounds
  // what is kept: bytes past it are not the object's.
  void keep(std::size_t skip, std::size_t n) {
    const std::uint64_t payload = n - skip;
    if (phase.received + payload > size) {
      const std::uint64_t excess = phase.received + payload - size;
      n -= static_cast<std::size_t>(excess);
      phase.ran_past = true;
    }
    target.took(skip, n);
    phase.received += n - skip;
  }
};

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
  handle();
  begin_data_phase();
  ObjectRead r{size, timeout, response_timeout, target};
  // An empty object still has its bare data container to read.
  while (!r.started || r.phase.received < size) {
    const ObjectStep step = read_object_transfer(r);
    if (step == ObjectStep::kEnded) break;
    if (step == ObjectStep::kDropped) continue;
    r.phase.gathered = true;
    if (progress_ && size > 0) progress_(r.phase.received, size);
  }
  // Whatever the camera sent past the object's size was not kept; the rest of
  // it goes with a drain before the next command.
  if (r.phase.ran_past) fall_out_of_step();
  end_data_phase();
  return r.phase;
}

Transport::ObjectStep Transport::read_object_transfer(ObjectRead& r) {
  const bool at_declared_end = r.started && r.phase.received >= r.declared;
  const std::span<std::uint8_t> into = r.target.room();
  std::size_t n = 0;
  try {
    // The first read drops what earlier abandoned transactions sent late.
    n = !r.started ? read_container(into, r.timeout)
                   : read_in(into, at_declared_end ? r.response_timeout : r.timeout);
  } catch (const usb::UsbTimeout&) {
    r.target.took(0, 0);
    object_read_timed_out(r, at_declared_end);
    return ObjectStep::kEnded;
  } catch (...) {
    r.target.took(0, 0);
    throw;
  }
  if (n == 0) {
    // An empty transfer ends the phase; at the declared end, short of the
    // size asked for.
    r.target.took(0, 0);
    r.phase.cut_short = at_declared_end;
    return ObjectStep::kEnded;
  }
  const ByteView got(into.data(), n);
  if (!r.started) return take_object_header(r, got);
  return take_object_data(r, got, n < into.size(), at_declared_end);
}

Transport::ObjectStep Transport::take_object_header(ObjectRead& r, ByteView got) {
  r.started = true;
  const auto header = parse_header(got);
  if (!header) {
    r.target.took(got.size(), got.size());  // no header to strip: dropped
    return ObjectStep::kDropped;
  }
  if (header->type == PTP_USB_CONTAINER_RESPONSE) {
    // The camera's answer in place of the object.
    r.target.took(got.size(), got.size());
    answer_in_data(got);
    r.phase.cut_short = r.size > 0;
    return ObjectStep::kEnded;
  }
  if (header->type == PTP_USB_CONTAINER_DATA && header->length >= kHeaderSize) {
    r.declared = header->length - kHeaderSize;
  }
  r.keep(kHeaderSize, got.size());
  return ObjectStep::kTook;
}

Transport::ObjectStep Transport::take_object_data(ObjectRead& r, ByteView got, bool short_transfer,
                                                  bool at_declared_end) {
  if (short_transfer && is_own_response(got)) {
    // The camera ended the phase early and answered.
    r.target.took(got.size(), got.size());
    answer_in_data(got);
    r.phase.cut_short = true;
    return ObjectStep::kEnded;
  }
  // More data where the declared length said the phase was over: the
  // length was wrong, the reads say how much comes.
  if (at_declared_end) r.declared = ObjectRead::kUnknown;
  r.keep(0, got.size());
  return ObjectStep::kTook;
}

void Transport::object_read_timed_out(ObjectRead& r, bool at_declared_end) {
  if (at_declared_end) {
    // The phase is over and its response did not come.
    r.phase.cut_short = true;
    miss_response_after_data();
  } else {
    ptp_log.warning("Timeout during download at {}/{} bytes", r.phase.received, r.size);
    fall_out_of_step();
  }
}

}  // namespace tavro::ptp
