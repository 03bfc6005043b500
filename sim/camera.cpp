// The camera's transport: what it queues for bulk-in and the interrupt
// endpoint and how it hands it out, recording, and the failure knobs.
#include <algorithm>
#include <cstring>

#include "camera_state.hpp"
#include "object_pattern.hpp"
#include "replay.hpp"
#include "wire.hpp"

namespace tavro::sim {

namespace {

// The most response parameters PTP allows.
constexpr std::size_t kMaxResponseParams = 5;

[[noreturn]] void throw_usb(int code) {
  if (code == usb::kErrorTimeout) throw usb::UsbTimeout();
  throw usb::UsbError(code);
}

void write_header(std::uint8_t* p, std::uint32_t length, std::uint16_t type, std::uint16_t code,
                  std::uint32_t tid) {
  wire::store_u32(p, length);
  wire::store_u16(p + 4, type);
  wire::store_u16(p + 6, code);
  wire::store_u32(p + 8, tid);
}

std::uint32_t length_field(std::uint64_t total) {
  // Containers past 4 GiB say 0xFFFFFFFF, as PTP over USB allows.
  return total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(total);
}

}  // namespace

// ---- Record ----

std::size_t Record::count(std::uint16_t type, std::optional<std::uint16_t> code) const {
  return static_cast<std::size_t>(std::count_if(host.begin(), host.end(), [&](const auto& c) {
    return !c.malformed && c.type == type && (!code || c.code == *code);
  }));
}

std::vector<HostContainer> Record::commands() const {
  std::vector<HostContainer> out;
  for (const auto& c : host) {
    if (!c.malformed && c.type == ptp::PTP_USB_CONTAINER_COMMAND) out.push_back(c);
  }
  return out;
}

// ---- State: queueing ----

void CameraState::note_camera(std::uint16_t type, std::uint16_t code, std::uint32_t tid,
                              std::uint64_t len) {
  if (recording) record.camera.push_back({type, code, tid, len});
  notify_pending = true;
}

void CameraState::queue_response(std::uint16_t code, std::uint32_t tid,
                                 std::span<const std::uint32_t> params) {
  const std::size_t n = std::min(params.size(), kMaxResponseParams);
  Outgoing& o = out.emplace_back();
  o.head_len = static_cast<std::uint32_t>(ptp::PTP_USB_HEADER_SIZE + 4 * n);
  write_header(o.head.data(), o.head_len, ptp::PTP_USB_CONTAINER_RESPONSE, code, tid);
  for (std::size_t i = 0; i < n; ++i) wire::store_u32(o.head.data() + 12 + 4 * i, params[i]);
  note_camera(ptp::PTP_USB_CONTAINER_RESPONSE, code, tid, o.head_len);
}

void CameraState::queue_data(std::uint16_t op, std::uint32_t tid,
                             std::span<const std::uint8_t> payload) {
  Outgoing& o = out.emplace_back();
  const std::uint64_t total = ptp::PTP_USB_HEADER_SIZE + payload.size();
  write_header(o.head.data(), length_field(total), ptp::PTP_USB_CONTAINER_DATA, op, tid);
  if (payload.size() <= o.head.size() - ptp::PTP_USB_HEADER_SIZE) {
    if (!payload.empty()) std::memcpy(o.head.data() + 12, payload.data(), payload.size());
    o.head_len = static_cast<std::uint32_t>(total);
  } else {
    o.head_len = ptp::PTP_USB_HEADER_SIZE;
    o.body.assign(payload.begin(), payload.end());
  }
  note_camera(ptp::PTP_USB_CONTAINER_DATA, op, tid, total);
}

void CameraState::queue_data(std::uint16_t op, std::uint32_t tid, Bytes&& payload) {
  if (payload.size() <= 64 - ptp::PTP_USB_HEADER_SIZE) {
    queue_data(op, tid, std::span<const std::uint8_t>(payload));
    return;
  }
  Outgoing& o = out.emplace_back();
  const std::uint64_t total = ptp::PTP_USB_HEADER_SIZE + payload.size();
  write_header(o.head.data(), length_field(total), ptp::PTP_USB_CONTAINER_DATA, op, tid);
  o.head_len = ptp::PTP_USB_HEADER_SIZE;
  o.body = std::move(payload);
  note_camera(ptp::PTP_USB_CONTAINER_DATA, op, tid, total);
}

void CameraState::queue_object_data(std::uint16_t op, std::uint32_t tid, const StoredObject& obj) {
  if (obj.entry.has_explicit_bytes) {
    queue_data(op, tid, std::span<const std::uint8_t>(obj.bytes));
    return;
  }
  if (auto picture = picture_of(obj)) {
    queue_data(op, tid, std::move(*picture));
    return;
  }
  Outgoing& o = out.emplace_back();
  const std::uint64_t total = ptp::PTP_USB_HEADER_SIZE + obj.entry.size;
  write_header(o.head.data(), length_field(total), ptp::PTP_USB_CONTAINER_DATA, op, tid);
  o.head_len = ptp::PTP_USB_HEADER_SIZE;
  o.pattern = true;
  o.pattern_handle = obj.pattern_key != 0 ? obj.pattern_key : obj.entry.handle;
  o.pattern_len = obj.entry.size;
  note_camera(ptp::PTP_USB_CONTAINER_DATA, op, tid, total);
}

void CameraState::queue_raw_chunk(Bytes chunk) {
  Outgoing& o = out.emplace_back();
  o.scripted = true;
  // An empty chunk is a zero-length packet of its own.
  o.zlp_owed = chunk.empty();
  o.body = std::move(chunk);
  notify_pending = true;
}

void CameraState::queue_event_bytes(Bytes bytes, Clock::time_point due) {
  {
    std::lock_guard lock(interrupt.mutex);
    auto& events = interrupt.events;
    auto at =
        std::upper_bound(events.begin(), events.end(), due,
                         [](Clock::time_point t, const PendingEvent& e) { return t < e.due; });
    // An event already half read stays first whatever the new one's due time.
    if (at == events.begin() && !events.empty() && events.front().sent > 0) ++at;
    events.insert(at, PendingEvent{due, std::move(bytes), 0});
    ++interrupt.changes;
  }
  // Outside the lock, so that the reader it wakes does not find it still
  // held and sleep again on it: one wake-up call per event, not two.
  interrupt.cv.notify_all();
  notify_pending = true;
}

void CameraState::queue_event(std::uint16_t code, std::uint32_t tid,
                              std::span<const std::uint32_t> params, Clock::time_point due) {
  Bytes bytes;
  bytes.reserve(ptp::PTP_USB_HEADER_SIZE + 4 * params.size());
  wire::put_u32(bytes, static_cast<std::uint32_t>(ptp::PTP_USB_HEADER_SIZE + 4 * params.size()));
  wire::put_u16(bytes, ptp::PTP_USB_CONTAINER_EVENT);
  wire::put_u16(bytes, code);
  wire::put_u32(bytes, tid);
  for (std::uint32_t p : params) wire::put_u32(bytes, p);
  queue_event_bytes(std::move(bytes), due);
}

// ---- State: what the interrupt endpoint's reads must know of the model ----

bool CameraState::watches_interrupt_reads() const {
  if (unplug_at || next_button_press) return true;
  return std::any_of(failures.begin(), failures.end(), [](const TransferFailure& f) {
    return f.pipe == Pipe::kAny || f.pipe == Pipe::kInterrupt;
  });
}

void CameraState::publish_watch() {
  const bool watch = watches_interrupt_reads();
  // Only this lock's holder writes it: a read without the pipe's lock is exact.
  if (watch == interrupt.model_watch.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(interrupt.mutex);
  interrupt.model_watch = watch;
  interrupt.changed();
}

void CameraState::set_disconnected(bool gone) {
  disconnected = gone;
  std::lock_guard lock(interrupt.mutex);
  interrupt.disconnected = gone;
  interrupt.changed();
}

// ---- State: delivering ----

namespace {

// Bytes [from, from + dst.size()) of a queued container.
void copy_outgoing(const Outgoing& o, std::uint64_t from, std::span<std::uint8_t> dst) {
  std::size_t done = 0;
  if (from < o.head_len) {
    done = static_cast<std::size_t>(std::min<std::uint64_t>(dst.size(), o.head_len - from));
    std::memcpy(dst.data(), o.head.data() + from, done);
  }
  if (done < dst.size()) {
    const std::uint64_t body_at = from + done - o.head_len;
    if (o.pattern) {
      fill_object_pattern(o.pattern_handle, body_at, dst.subspan(done));
    } else {
      std::memcpy(dst.data() + done, o.body.data() + body_at, dst.size() - done);
    }
  }
}

// A queued container as one raw chunk of at most `limit` bytes.
Outgoing as_raw_chunk(const Outgoing& o, std::uint64_t limit) {
  Outgoing raw;
  raw.body.resize(static_cast<std::size_t>(std::min(limit, o.total())));
  copy_outgoing(o, 0, raw.body);
  raw.hold_ms = o.hold_ms;
  return raw;
}

std::optional<std::uint16_t> container_type(const Outgoing& o) {
  if (o.head_len < ptp::PTP_USB_HEADER_SIZE) return std::nullopt;
  return wire::get_u16(o.head, 4);
}

}  // namespace

std::size_t CameraState::deliver(std::span<std::uint8_t> dst) {
  Outgoing& o = out[out_head];
  const auto finish = [&] {
    if (++out_head == out.size()) {
      out.clear();
      out_head = 0;
      // A staged unplug after a shot: the host has its answer, then the cable goes.
      if (unplug_pending) unplug();
    }
  };
  if (o.zlp_owed && o.sent == o.total()) {
    finish();
    return 0;  // the zero-length packet that ends the container
  }
  const std::uint64_t left = o.total() - o.sent;
  std::uint64_t n = std::min<std::uint64_t>(dst.size(), left);
  // The device sends whole packets: one that does not fit what is left of
  // the host's buffer overflows it, and that packet is lost.
  bool overflow = false;
  if (packet_size > 0 && left > dst.size() && dst.size() % packet_size != 0) {
    overflow = true;
    n = std::min<std::uint64_t>(left, dst.size() - dst.size() % packet_size + packet_size);
  }
  const std::size_t copied = static_cast<std::size_t>(std::min<std::uint64_t>(n, dst.size()));
  copy_outgoing(o, o.sent, dst.first(copied));
  o.sent += n;
  if (o.sent == o.total()) {
    // A transfer that ends on a full packet is ended by a zero-length one.
    // A buffer with room left takes it in the same transfer; a buffer that
    // the data filled exactly leaves it for the next read.
    const bool full_last_packet = packet_size > 0 && o.total() % packet_size == 0;
    if (!o.scripted && zero_length_packets && full_last_packet && n == dst.size() && !overflow) {
      o.zlp_owed = true;
    } else {
      finish();
    }
  }
  if (overflow) throw usb::UsbError(usb::kErrorOverflow);
  return copied;
}

std::optional<std::size_t> CameraState::read_bulk_in(std::span<std::uint8_t> dst,
                                                     std::optional<unsigned> timeout_ms) {
  ++record.bulk_reads;
  if (recording) record.read_timeouts_ms.push_back(timeout_ms);
  check_halt(Pipe::kBulkIn);
  if (const auto code = due_failure(Pipe::kBulkIn)) {
    // The packets the failed transfer carried are lost; the rest of the
    // container, and its response, stay in the pipe.
    if (*code != usb::kErrorTimeout && has_outgoing() && take_hold(timeout_ms)) {
      try {
        Bytes lost(dst.size());
        deliver(lost);
      } catch (const usb::UsbError&) {
      }
    }
    after_failure(Pipe::kBulkIn, *code);
    throw_usb(*code);
  }
  if (!head_ready() || !take_hold(timeout_ms)) return std::nullopt;
  const std::size_t n = deliver(dst);
  if (!answer_read_faults.empty()) {
    if (const auto code = answer_read_failure(n)) {
      after_failure(Pipe::kBulkIn, *code);
      throw_usb(*code);
    }
  }
  return n;
}

bool CameraState::take_hold(std::optional<unsigned> timeout_ms) {
  Outgoing& o = out[out_head];
  // libusb reads a time-out of 0 as "wait as long as it takes".
  if (o.hold_ms == 0 || !timeout_ms || *timeout_ms == 0 || *timeout_ms >= o.hold_ms) {
    o.hold_ms = 0;
    return true;
  }
  o.hold_ms -= *timeout_ms;
  return false;
}

void CameraState::apply_answer_faults(std::size_t from) {
  for (auto it = answer_faults.begin(); it != answer_faults.end();) {
    const std::uint16_t want =
        it->phase == Phase::kData ? ptp::PTP_USB_CONTAINER_DATA : ptp::PTP_USB_CONTAINER_RESPONSE;
    std::size_t at = from;
    while (at < out.size() && container_type(out[at]) != want) ++at;
    if (it->op != last_command_op || at == out.size()) {
      ++it;
      continue;
    }
    switch (it->kind) {
      case FaultKind::kDelay:
        out[at].hold_ms = it->amount;
        break;
      case FaultKind::kCut:
        out[at] = as_raw_chunk(out[at], ptp::PTP_USB_HEADER_SIZE + it->amount);
        break;
      case FaultKind::kOverrun: {
        // Bytes no container starts with: a host that reads them as one sees
        // neither a known type nor a transaction of its own.
        const Bytes extra(static_cast<std::size_t>(it->amount), 0xA5);
        if (it->same_transfer) {
          Outgoing raw = as_raw_chunk(out[at], out[at].total());
          raw.body.insert(raw.body.end(), extra.begin(), extra.end());
          out[at] = std::move(raw);
        } else if (!extra.empty()) {
          Outgoing tail;
          tail.body = extra;
          out.insert(out.begin() + static_cast<std::ptrdiff_t>(at + 1), std::move(tail));
        }
        break;
      }
    }
    if (--it->times <= 0) {
      it = answer_faults.erase(it);
    } else {
      ++it;
    }
  }
}

void CameraState::check_halt(Pipe pipe) {
  Halt& h = pipe == Pipe::kBulkIn ? halt_in : halt_out;
  if (h.armed) {
    if (h.after > 0) {
      --h.after;
    } else {
      h.armed = false;
      h.halted = true;
    }
  }
  if (h.halted) throw usb::UsbError(usb::kErrorPipe);
}

std::optional<int> CameraState::due_failure(Pipe pipe) {
  for (auto it = failures.begin(); it != failures.end(); ++it) {
    if (it->pipe != Pipe::kAny && it->pipe != pipe) continue;
    if (it->after > 0) {
      --it->after;
      continue;
    }
    const int code = it->code;
    if (it->times > 0 && --it->times == 0) failures.erase(it);
    return code;
  }
  return std::nullopt;
}

void CameraState::after_failure(Pipe pipe, int code) {
  if (!halt_on_error || code != usb::kErrorIo) return;
  if (pipe == Pipe::kBulkIn) halt_in.halted = true;
  if (pipe == Pipe::kBulkOut) halt_out.halted = true;
}

namespace {

// The operation code of a command container's first transfer.
std::optional<std::uint16_t> command_code(std::span<const std::uint8_t> data) {
  if (data.size() < ptp::PTP_USB_HEADER_SIZE) return std::nullopt;
  if (*wire::get_u16(data, 4) != ptp::PTP_USB_CONTAINER_COMMAND) return std::nullopt;
  return *wire::get_u16(data, 6);
}

}  // namespace

std::optional<int> CameraState::command_failure(std::span<const std::uint8_t> data) {
  const auto op = command_code(data);
  if (!op) return std::nullopt;
  for (auto it = command_faults.begin(); it != command_faults.end(); ++it) {
    if (it->first != *op) continue;
    const int code = it->second;
    command_faults.erase(it);
    return code;
  }
  return std::nullopt;
}

void CameraState::arm_answer_faults(std::span<const std::uint8_t> data, std::size_t queued_from) {
  const auto op = command_code(data);
  if (!op) return;
  for (auto& f : answer_read_faults) {
    if (f.armed || f.op != *op) continue;
    f.armed = true;
    f.delivered = 0;
    f.before = 0;
    for (std::size_t i = out_head; i < queued_from && i < out.size(); ++i) {
      f.before += out[i].total() - out[i].sent;
    }
    return;
  }
}

std::optional<int> CameraState::answer_read_failure(std::size_t n) {
  for (auto it = answer_read_faults.begin(); it != answer_read_faults.end(); ++it) {
    if (!it->armed) continue;
    std::uint64_t left = n;
    const std::uint64_t skipped = std::min(it->before, left);
    it->before -= skipped;
    left -= skipped;
    const std::uint64_t from = it->delivered;
    it->delivered += left;
    if (left > 0 && it->offset >= from && it->offset < from + left) {
      const int code = it->code;
      answer_read_faults.erase(it);
      return code;
    }
  }
  return std::nullopt;
}

void CameraState::check_failure(Pipe pipe) {
  if (const auto code = due_failure(pipe)) {
    after_failure(pipe, *code);
    throw_usb(*code);
  }
}

// ---- Camera: transfers ----

namespace {

// Tells the event pipe what changed in the model while the lock was held,
// before the lock goes (declared after the lock).
class WatchPublisher {
 public:
  explicit WatchPublisher(CameraState& s) : s_(s) {}
  ~WatchPublisher() { s_.publish_watch(); }
  WatchPublisher(const WatchPublisher&) = delete;
  WatchPublisher& operator=(const WatchPublisher&) = delete;

 private:
  CameraState& s_;
};

// Fires the ready hook after the lock is gone, so that the hook may call back.
class HookGuard {
 public:
  explicit HookGuard(CameraState& s) : s_(s) {}
  ~HookGuard() {
    if (hook_ && *hook_) (*hook_)();
  }
  void collect() {
    if (s_.notify_pending) {
      s_.notify_pending = false;
      hook_ = s_.hook;
    }
  }

 private:
  CameraState& s_;
  std::shared_ptr<const std::function<void()>> hook_;
};

}  // namespace

Camera::~Camera() = default;

void Camera::play(std::shared_ptr<Replay> replay) {
  replay_ = std::move(replay);
}

void Camera::bulk_out(std::span<const std::uint8_t> data,
                      std::optional<std::chrono::system_clock::time_point> submitted) {
  if (replay_) return replay_->bulk_out(data);
  HookGuard guard(*s_);
  std::lock_guard lock(s_->mutex);
  WatchPublisher publish(*s_);  // a session opened or closed, a failure knob used up
  if (s_->check_unplug()) {
    guard.collect();
    throw usb::UsbError(s_->interrupt.gone_bulk);
  }
  s_->check_button();
  ++s_->record.bulk_writes;
  s_->check_halt(Pipe::kBulkOut);
  s_->check_failure(Pipe::kBulkOut);
  if (!s_->command_faults.empty()) {
    if (const auto code = s_->command_failure(data)) {
      s_->after_failure(Pipe::kBulkOut, *code);
      throw_usb(*code);
    }
  }
  const std::size_t queued = s_->out.size();
  try {
    s_->receive(data, submitted);
  } catch (...) {
    guard.collect();
    throw;
  }
  if (!s_->answer_faults.empty()) s_->apply_answer_faults(queued);
  if (!s_->answer_read_faults.empty()) s_->arm_answer_faults(data, queued);
  guard.collect();
}

std::optional<std::size_t> Camera::bulk_in_into(std::span<std::uint8_t> out,
                                                std::optional<unsigned> timeout_ms) {
  if (replay_) return replay_->bulk_in_into(out);
  HookGuard guard(*s_);
  std::lock_guard lock(s_->mutex);
  WatchPublisher publish(*s_);  // a failure knob used up
  if (s_->check_unplug()) {
    guard.collect();
    throw usb::UsbError(s_->interrupt.gone_bulk);
  }
  s_->check_button();
  try {
    auto n = s_->read_bulk_in(out, timeout_ms);
    guard.collect();
    return n;
  } catch (...) {
    guard.collect();
    throw;
  }
}

std::optional<Bytes> Camera::bulk_in(std::size_t max_len, std::optional<unsigned> timeout_ms) {
  Bytes bytes(max_len);
  auto n = bulk_in_into(bytes, timeout_ms);
  if (!n) return std::nullopt;
  bytes.resize(*n);
  return bytes;
}

bool Camera::bulk_in_ready() const {
  if (replay_) return replay_->bulk_in_ready();
  std::lock_guard lock(s_->mutex);
  return s_->head_ready();
}

std::optional<std::chrono::steady_clock::time_point> Camera::next_answer_due() const {
  if (replay_) return std::nullopt;
  std::lock_guard lock(s_->mutex);
  if (!s_->has_outgoing() || s_->head_ready()) return std::nullopt;
  return s_->out[s_->out_head].ready_at;
}

void CameraState::time_answer(std::uint16_t op, std::size_t from) {
  using std::chrono::microseconds;
  // As a G9M2 answers: an object's information in 75 ms, a listing in 1 ms
  // and 20 us a handle, anything else in 1.5 ms.
  Clock::duration cost = microseconds(1500);
  if (op == ptp::PTP_OC_GetObjectInfo) {
    cost = std::chrono::milliseconds(75);
  } else if (op == ptp::PTP_OC_GetObjectHandles && from < out.size()) {
    const std::uint64_t handles = out[from].total() >= 16 ? (out[from].total() - 16) / 4 : 0;
    cost = microseconds(1000 + 20 * handles);
  }
  const Clock::time_point ready = Clock::now() + cost;
  for (std::size_t i = from; i < out.size(); ++i) out[i].ready_at = ready;
}

void Camera::set_timing(bool real) {
  std::lock_guard lock(s_->mutex);
  s_->timing_real = real;
}

namespace {

// The event due first, or what is left of one half read, at most `max_len`
// bytes; with the pipe's lock held.
std::optional<Bytes> take_due_event(EventPipe& interrupt, std::size_t max_len) {
  if (interrupt.events.empty()) return std::nullopt;
  PendingEvent& e = interrupt.events.front();
  if (e.sent == 0 && e.due > Clock::now()) return std::nullopt;
  const std::size_t n = std::min(max_len, e.bytes.size() - e.sent);
  Bytes bytes(e.bytes.begin() + static_cast<std::ptrdiff_t>(e.sent),
              e.bytes.begin() + static_cast<std::ptrdiff_t>(e.sent + n));
  e.sent += n;
  if (e.sent == e.bytes.size()) {
    interrupt.events.pop_front();
    ++interrupt.delivered;
  }
  return bytes;
}

// What every interrupt read does first: a camera that is gone fails it, the
// read is counted, the button's presses that came due are made, and a
// failure knob on the endpoint fails it. Only when the model has something
// staged that concerns the read does it take the model's lock.
void begin_interrupt_read(CameraState& s) {
  {
    std::lock_guard lock(s.interrupt.mutex);
    if (!s.interrupt.model_watch) {
      if (s.interrupt.disconnected) throw usb::UsbError(s.interrupt.gone_interrupt);
      ++s.interrupt.reads;
      return;
    }
  }
  HookGuard guard(s);
  std::lock_guard lock(s.mutex);
  WatchPublisher publish(s);  // a failure knob used up
  if (s.check_unplug()) {
    guard.collect();
    throw usb::UsbError(s.interrupt.gone_interrupt);
  }
  s.check_button();
  {
    std::lock_guard events_lock(s.interrupt.mutex);
    ++s.interrupt.reads;
  }
  s.check_failure(Pipe::kInterrupt);
}

// A waiting read's look at the model, when it watches: an unplug that has
// come fails the read, the button's presses that came due are made (their
// events queued), and the next time either comes due is returned on the
// steady clock (the model's runs on its own).
std::optional<Clock::time_point> look_at_model(CameraState& s) {
  std::lock_guard lock(s.mutex);
  WatchPublisher publish(s);
  if (s.check_unplug()) throw usb::UsbError(s.interrupt.gone_interrupt);
  s.check_button();
  const auto now = Clock::now();
  std::optional<Clock::time_point> due;
  if (s.unplug_at) due = now + (*s.unplug_at - s.now());
  if (s.next_button_press) {
    const auto press = now + (*s.next_button_press - s.now());
    if (!due || press < *due) due = press;
  }
  return due;
}

}  // namespace

std::optional<Bytes> Camera::take_event(std::size_t max_len) {
  if (replay_) return replay_->take_event(max_len);
  begin_interrupt_read(*s_);
  std::lock_guard lock(s_->interrupt.mutex);
  return take_due_event(s_->interrupt, max_len);
}

std::optional<Clock::time_point> Camera::next_event_due() const {
  if (replay_) return replay_->next_event_due();
  std::lock_guard lock(s_->mutex);
  std::optional<Clock::time_point> due;
  {
    std::lock_guard events_lock(s_->interrupt.mutex);
    if (!s_->interrupt.events.empty()) due = s_->interrupt.events.front().due;
  }
  // A press of the camera's own button is on the camera's clock; its events
  // come after it, so a wake at the press finds them queued (or their time).
  if (s_->next_button_press) {
    const auto press = Clock::now() + (*s_->next_button_press - s_->now());
    if (!due || press < *due) due = press;
  }
  return due;
}

std::optional<Bytes> Camera::wait_event(std::size_t max_len, Clock::time_point deadline,
                                        StopToken stop) {
  if (replay_) return replay_->wait_event(max_len, deadline, std::move(stop));
  EventPipe& interrupt = s_->interrupt;
  // A stop wakes the wait below. Registered before the lock is taken: a stop
  // that already came runs the callback here, and it takes the lock itself.
  const StopCallback wake_on_stop(stop, [&interrupt] {
    std::lock_guard lock(interrupt.mutex);
    interrupt.cv.notify_all();
  });
  begin_interrupt_read(*s_);
  for (;;) {
    // Taken before the model is looked at: whatever changes after it wakes
    // the wait below at once.
    std::uint64_t seen;
    bool watch;
    {
      std::lock_guard lock(interrupt.mutex);
      seen = interrupt.changes;
      watch = interrupt.model_watch;
    }
    const std::optional<Clock::time_point> model_due = watch ? look_at_model(*s_) : std::nullopt;
    std::unique_lock lock(interrupt.mutex);
    if (interrupt.disconnected) throw usb::UsbError(interrupt.gone_interrupt);
    if (auto bytes = take_due_event(interrupt, max_len)) return bytes;
    if (stop.stop_requested()) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    auto wake = deadline;
    if (!interrupt.events.empty() && interrupt.events.front().due < wake)
      wake = interrupt.events.front().due;
    if (model_due) wake = std::min(wake, *model_due);
    interrupt.cv.wait_until(lock, wake, [&] {
      return interrupt.changes != seen || interrupt.disconnected || stop.stop_requested();
    });
  }
}

void Camera::set_ready_hook(std::function<void()> hook) {
  if (replay_) return replay_->set_ready_hook(std::move(hook));
  std::lock_guard lock(s_->mutex);
  s_->hook = std::make_shared<const std::function<void()>>(std::move(hook));
}

void CameraState::drop_link() {
  session_open = false;
  session_id = 0;
  out.clear();
  out_head = 0;
  stale_queued = false;
  data_out = DataOut{};
  halt_in = Halt{};
  halt_out = Halt{};
  arm_button();
  {
    std::lock_guard lock(interrupt.mutex);
    interrupt.events.clear();
    interrupt.changed();
  }
  publish_watch();
}

void Camera::reset() {
  if (replay_) return replay_->reset();
  std::lock_guard lock(s_->mutex);
  s_->drop_link();
}

void Camera::disconnect() {
  if (replay_) return replay_->disconnect();
  HookGuard guard(*s_);
  std::lock_guard lock(s_->mutex);
  s_->unplug();
  guard.collect();
}

void Camera::replug_after(std::chrono::milliseconds delay) {
  std::lock_guard lock(s_->mutex);
  s_->replug_delay = delay;
  if (s_->disconnected) s_->replug_at = s_->now() + delay;
}

bool Camera::replug_if_due() {
  {
    std::lock_guard lock(s_->mutex);
    if (!s_->disconnected || !s_->replug_at || s_->now() < *s_->replug_at) return false;
    s_->replug_at.reset();
  }
  reconnect();
  return true;
}

void Camera::reconnect() {
  if (replay_) return replay_->reconnect();
  HookGuard guard(*s_);
  std::lock_guard lock(s_->mutex);
  s_->set_disconnected(false);
  s_->unplug_pending = false;
  s_->unplug_at.reset();
  s_->unplug_after_session.reset();
  s_->unplug_after_shots.reset();
  s_->drop_link();
  s_->queue_stale_answer();
  s_->notify_pending = true;
  guard.collect();
}

void Camera::set_unplug_error(RealBodyTraits::Unplug how) {
  using Unplug = RealBodyTraits::Unplug;
  s_->interrupt.gone_bulk = how == Unplug::kNoDevice ? usb::kErrorNoDevice : usb::kErrorIo;
  s_->interrupt.gone_interrupt = how == Unplug::kNoDevice ? usb::kErrorNoDevice
                                 : how == Unplug::kIo     ? usb::kErrorIo
                                                          : usb::kErrorInterrupted;
}

RealBodyTraits::Unplug Camera::unplug_kind() const {
  using Unplug = RealBodyTraits::Unplug;
  if (s_->interrupt.gone_bulk == usb::kErrorNoDevice) return Unplug::kNoDevice;
  return s_->interrupt.gone_interrupt == usb::kErrorIo ? Unplug::kIo : Unplug::kCancelled;
}

int Camera::unplug_error(Pipe pipe) const {
  return pipe == Pipe::kInterrupt ? s_->interrupt.gone_interrupt.load()
                                  : s_->interrupt.gone_bulk.load();
}

void CameraState::queue_stale_answer() {
  if (!stale_answer || stale_queued) return;
  stale_queued = true;
  queue_data(ptp::PTP_OC_GetDeviceInfo, 0, device_info_dataset());
  queue_response(ptp::PTP_RC_OK, 0);
}

void Camera::plugged_in() {
  if (replay_) return;
  HookGuard guard(*s_);
  std::lock_guard lock(s_->mutex);
  s_->queue_stale_answer();
  guard.collect();
}

void Camera::set_stale_answer(bool on) {
  HookGuard guard(*s_);
  std::lock_guard lock(s_->mutex);
  s_->stale_answer = on;
  if (!on && s_->stale_queued && s_->out_head == 0 && s_->out.size() == 2 && s_->out[0].sent == 0) {
    // What was staged goes with the habit, unless the host has begun it.
    s_->out.clear();
    s_->out_head = 0;
    s_->stale_queued = false;
  }
  guard.collect();
}

bool Camera::press_button() {
  if (replay_) return false;  // a recording has no button to press
  HookGuard guard(*s_);
  std::lock_guard lock(s_->mutex);
  if (s_->check_unplug()) return false;
  const bool stored = s_->press_button();
  guard.collect();
  return stored;
}

void Camera::press_button_every(std::chrono::milliseconds period) {
  HookGuard guard(*s_);
  std::lock_guard lock(s_->mutex);
  s_->button_every = period;
  s_->arm_button();
  s_->publish_watch();
  // Whoever waits for events wakes to learn of the new time.
  {
    std::lock_guard events_lock(s_->interrupt.mutex);
    s_->interrupt.changed();
  }
  s_->notify_pending = true;
  guard.collect();
}

int Camera::button_presses() const {
  std::lock_guard lock(s_->mutex);
  return s_->button_presses;
}

bool Camera::disconnected() const {
  if (replay_) return replay_->disconnected();
  // Asked before every transfer: without an unplug time staged, the pipe's
  // copy answers without the model's lock.
  if (!s_->interrupt.model_watch) return s_->interrupt.disconnected;
  std::lock_guard lock(s_->mutex);
  return s_->disconnected || (s_->unplug_at && s_->now() >= *s_->unplug_at);
}

// ---- Recording ----

Record Camera::record() const {
  std::lock_guard lock(s_->mutex);
  Record r = s_->record;
  std::lock_guard events_lock(s_->interrupt.mutex);
  r.interrupt_reads = s_->interrupt.reads;
  r.events_delivered = s_->interrupt.delivered;
  return r;
}

void Camera::clear_record() {
  std::lock_guard lock(s_->mutex);
  s_->record = Record{};
  std::lock_guard events_lock(s_->interrupt.mutex);
  s_->interrupt.reads = 0;
  s_->interrupt.delivered = 0;
}

void Camera::set_recording(bool on) {
  std::lock_guard lock(s_->mutex);
  s_->recording = on;
}

// ---- Failure knobs ----

void Camera::refuse(std::uint16_t op, std::uint16_t response_code,
                    std::optional<std::uint32_t> first_param, int times) {
  std::lock_guard lock(s_->mutex);
  s_->rules.push_back({op, first_param, false, response_code, times});
}

void Camera::silence(std::uint16_t op, std::optional<std::uint32_t> first_param, int times) {
  std::lock_guard lock(s_->mutex);
  s_->rules.push_back({op, first_param, true, 0, times});
}

void Camera::clear_refusals() {
  std::lock_guard lock(s_->mutex);
  s_->rules.clear();
}

void Camera::script_reply(std::vector<Bytes> chunks, std::optional<std::uint16_t> op) {
  std::lock_guard lock(s_->mutex);
  s_->scripts.push_back({op, std::move(chunks)});
}

void Camera::fail_transfers(int libusb_code, Pipe pipe, int times, int after) {
  std::lock_guard lock(s_->mutex);
  if (times == 0) return;
  s_->failures.push_back({libusb_code, pipe, times, after});
  s_->publish_watch();
}

void Camera::clear_transfer_failures() {
  std::lock_guard lock(s_->mutex);
  s_->failures.clear();
  s_->publish_watch();
}

void Camera::fail_command(std::uint16_t op, int libusb_code) {
  std::lock_guard lock(s_->mutex);
  s_->command_faults.emplace_back(op, libusb_code);
}

void Camera::fail_answer_read(std::uint16_t op, std::uint64_t offset, int libusb_code) {
  std::lock_guard lock(s_->mutex);
  AnswerReadFault f;
  f.op = op;
  f.offset = offset;
  f.code = libusb_code;
  s_->answer_read_faults.push_back(f);
}

void Camera::set_packet_size(std::uint32_t bytes) {
  std::lock_guard lock(s_->mutex);
  s_->packet_size = bytes;
}

void Camera::set_zero_length_packets(bool on) {
  std::lock_guard lock(s_->mutex);
  s_->zero_length_packets = on;
}

void Camera::set_halt_on_error(bool on) {
  std::lock_guard lock(s_->mutex);
  s_->halt_on_error = on;
}

void Camera::delay_answer(std::uint16_t op, Phase phase, std::chrono::milliseconds delay,
                          int times) {
  std::lock_guard lock(s_->mutex);
  if (times <= 0 || delay.count() <= 0) return;
  s_->answer_faults.push_back(
      {op, FaultKind::kDelay, phase, static_cast<std::uint64_t>(delay.count()), false, times});
}

void Camera::overrun_data(std::uint16_t op, std::size_t extra, bool same_transfer, int times) {
  std::lock_guard lock(s_->mutex);
  if (times <= 0) return;
  s_->answer_faults.push_back({op, FaultKind::kOverrun, Phase::kData, extra, same_transfer, times});
}

void Camera::cut_data(std::uint16_t op, std::size_t keep, int times) {
  std::lock_guard lock(s_->mutex);
  if (times <= 0) return;
  s_->answer_faults.push_back({op, FaultKind::kCut, Phase::kData, keep, false, times});
}

void Camera::stall(Pipe pipe, int after) {
  std::lock_guard lock(s_->mutex);
  if (pipe != Pipe::kBulkIn && pipe != Pipe::kBulkOut) return;
  Halt& h = pipe == Pipe::kBulkIn ? s_->halt_in : s_->halt_out;
  h.armed = true;
  h.after = after < 0 ? 0 : after;
}

void Camera::clear_halt(Pipe pipe) {
  std::lock_guard lock(s_->mutex);
  if (pipe != Pipe::kBulkIn && pipe != Pipe::kBulkOut) return;
  Halt& h = pipe == Pipe::kBulkIn ? s_->halt_in : s_->halt_out;
  if (h.halted) ++s_->halts_cleared;
  h.halted = false;
}

bool Camera::halted(Pipe pipe) const {
  std::lock_guard lock(s_->mutex);
  if (pipe == Pipe::kBulkIn) return s_->halt_in.halted;
  if (pipe == Pipe::kBulkOut) return s_->halt_out.halted;
  return false;
}

int Camera::halts_cleared() const {
  std::lock_guard lock(s_->mutex);
  return s_->halts_cleared;
}

void Camera::queue_event(std::uint16_t code, std::vector<std::uint32_t> params,
                         std::chrono::milliseconds delay) {
  HookGuard guard(*s_);
  std::lock_guard lock(s_->mutex);
  s_->queue_event(code, 0xFFFFFFFF, params, Clock::now() + delay);
  guard.collect();
}

void Camera::queue_raw_event(Bytes bytes, std::chrono::milliseconds delay) {
  HookGuard guard(*s_);
  std::lock_guard lock(s_->mutex);
  if (bytes.empty()) return;
  s_->queue_event_bytes(std::move(bytes), Clock::now() + delay);
  guard.collect();
}

std::size_t Camera::pending_events() const {
  std::lock_guard lock(s_->interrupt.mutex);
  return s_->interrupt.events.size();
}

}  // namespace tavro::sim
