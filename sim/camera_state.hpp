// The camera's internal state, shared by the files that implement Camera.
// Everything here is guarded by CameraState::mutex, except the interrupt
// endpoint's queue (EventPipe), which has a lock of its own.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "camera.hpp"

namespace tavro::sim {

using Clock = std::chrono::steady_clock;

// One container queued on bulk-in: up to 64 leading bytes inline (a header
// and a small payload need no allocation), then an owned body or a stretch of
// an object's pattern.
struct Outgoing {
  std::array<std::uint8_t, 64> head{};
  std::uint32_t head_len = 0;
  Bytes body;
  bool pattern = false;
  std::uint32_t pattern_handle = 0;
  std::uint64_t pattern_len = 0;
  std::uint64_t sent = 0;
  std::uint64_t hold_ms = 0;  // host read time still to pass before it is readable
  // A scripted transfer stands as given; a container ends as the device ends
  // a transfer (a short packet, or a zero-length one after a full packet).
  bool scripted = false;
  // Every byte has gone; the zero-length packet that ends it is still to be
  // read, as a transfer of its own.
  bool zlp_owed = false;
  // Not readable before this (the camera still works on it); the epoch: at once.
  Clock::time_point ready_at{};

  std::uint64_t total() const { return head_len + (pattern ? pattern_len : body.size()); }
};

struct PendingEvent {
  Clock::time_point due;
  Bytes bytes;
  std::size_t sent = 0;
};

// The interrupt endpoint: the event containers queued for it and what its
// reads recorded, behind a lock of its own, so that a host's listener thread
// waiting on the endpoint never takes the lock that the bulk pipe and the
// camera model hold. The model queues and rewrites events with its own lock
// held and takes this one inside it: the order is CameraState::mutex, then
// EventPipe::mutex, never the other way round. An interrupt read takes the
// model's lock only when `model_watch` says the model has something staged
// that concerns it, and then not while holding this one.
struct EventPipe {
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::deque<PendingEvent> events;  // ordered by due time
  std::uint64_t changes = 0;        // bumped on anything a waiting read must look at again
  std::size_t reads = 0;            // Record::interrupt_reads
  std::size_t delivered = 0;        // Record::events_delivered
  // Written with both locks held, so read with either or with none: the
  // model's `disconnected`, and whether a read must look at the model (a
  // failure knob that applies to the interrupt endpoint, a staged unplug
  // time, or periodic presses of the button).
  std::atomic<bool> disconnected{false};
  // The libusb codes the transfers of an unplugged camera end with.
  std::atomic<int> gone_bulk{usb::kErrorNoDevice};
  std::atomic<int> gone_interrupt{usb::kErrorNoDevice};
  std::atomic<bool> model_watch{false};

  // Wakes every waiting read to look again; with the lock held.
  void changed() {
    ++changes;
    cv.notify_all();
  }
};

struct OpRule {
  std::uint16_t op = 0;
  std::optional<std::uint32_t> first_param;
  bool silent = false;
  std::uint16_t code = 0;
  int times = kForever;
};

struct Script {
  std::optional<std::uint16_t> op;
  std::vector<Bytes> chunks;
};

enum class FaultKind { kDelay, kOverrun, kCut };

struct AnswerFault {
  std::uint16_t op = 0;
  FaultKind kind = FaultKind::kDelay;
  Phase phase = Phase::kData;
  std::uint64_t amount = 0;  // delay in ms, extra bytes, or payload bytes kept
  bool same_transfer = false;
  int times = 1;
};

struct Halt {
  bool armed = false;
  int after = 0;
  bool halted = false;
};

// A failure staged within the answer to one command: the bulk-in read that
// brings byte `offset` of the answer (its data container, then its response)
// fails, the packets it brought lost.
struct AnswerReadFault {
  std::uint16_t op = 0;
  std::uint64_t offset = 0;
  int code = 0;
  bool armed = false;           // the command came; its answer is being read
  std::uint64_t before = 0;     // bytes queued ahead of the answer, still to go
  std::uint64_t delivered = 0;  // bytes of the answer read so far
};

struct TransferFailure {
  int code = 0;
  Pipe pipe = Pipe::kAny;
  int times = 1;
  int after = 0;  // transfers on the pipe that still go through first
};

// A data phase the camera is waiting for, or one still arriving.
struct DataOut {
  bool expected = false;  // a command that takes a data phase is waiting
  bool answered = false;  // the command was answered already (refusal, script)
  std::uint16_t op = 0;
  std::uint32_t transaction_id = 0;
  std::uint32_t param = 0;
  // A data container longer than the write that began it.
  bool arriving = false;
  std::uint64_t remaining = 0;
  bool discarding = false;  // too long to keep; answered once it has passed
  std::uint16_t data_code = 0;
  std::uint32_t data_tid = 0;
  std::uint32_t data_length = 0;
  std::size_t data_size = 0;  // bytes received so far, header included
  Bytes buffer;
};

struct StoredObject {
  ObjectEntry entry;
  Bytes bytes;                    // explicit contents, when entry.has_explicit_bytes
  int stored_in_session = 0;      // generation of the session it was stored in; 0: none
  std::uint32_t pattern_key = 0;  // the handle its bytes were made from, when renumbered
  std::string captured;           // a shot's capture time as the host's local clock read it
  std::uint64_t seq = 0;          // place in the order stored
  // From when a body that lists its session's objects lists it, and when the
  // file's write ends (the camera's clock).
  Clock::time_point listed_at{};
  Clock::time_point written_at{};
};

struct Card {
  StorageSpec card_spec;
};

struct CameraState {
  mutable std::mutex mutex;
  std::shared_ptr<const std::function<void()>> hook;
  bool notify_pending = false;  // something became readable: fire the hook

  // Transport.
  std::vector<Outgoing> out;
  std::size_t out_head = 0;
  EventPipe interrupt;  // the interrupt endpoint, behind its own lock
  DataOut data_out;
  std::vector<TransferFailure> failures;
  std::vector<AnswerReadFault> answer_read_faults;
  std::vector<std::pair<std::uint16_t, int>> command_faults;  // op, libusb code
  std::vector<AnswerFault> answer_faults;
  std::uint16_t last_command_op = 0;
  Halt halt_in;
  Halt halt_out;
  int halts_cleared = 0;
  // How the bulk-in pipe cuts the queue into transfers, as a USB device does:
  // packets of this size (0: one transfer per container, whatever the host's
  // buffer), and a zero-length packet after a container that fills its last.
  std::uint32_t packet_size = 512;
  bool zero_length_packets = true;
  // An I/O error halts the endpoint it happened on until the host clears it.
  bool halt_on_error = true;
  bool disconnected = false;
  bool recording = true;
  Record record;

  // Knobs of the operations.
  std::vector<OpRule> rules;
  std::deque<Script> scripts;

  // Session.
  bool session_open = false;
  std::uint32_t session_id = 0;
  int session_generation = 0;
  // A body that lists a session's own objects: from `list_lead` before each
  // one's event (0: from its event on; the lead is capped at the event's
  // delay, so an infinite lead lists it at once).
  bool lists_new_at_once = false;
  Clock::duration list_lead = Clock::duration::max();
  Clock::duration pair_gap{};
  bool zero_size_while_writing = false;
  bool busy_while_storing = false;
  bool stale_answer = false;
  bool pictures = false;
  // A real body's answer times (timing=real): applied to what a command
  // queued from out[from] on.
  bool timing_real = false;
  void time_answer(std::uint16_t op, std::size_t from);
  bool head_ready() const { return has_outgoing() && out[out_head].ready_at <= Clock::now(); }
  bool live_view_given = false;  // set_live_view_frame was called
  // The bytes of a JPEG file as a picture, when it is one.
  std::optional<Bytes> picture_of(const StoredObject& obj) const;
  Bytes live_view_frame() const;
  bool stale_queued = false;  // since the link last dropped
  void queue_stale_answer();
  Clock::time_point storing_until{};  // the camera's clock: a burst's last frame is written
  Clock::duration size_tail{};
  int sessions_opened = 0;

  // Device.
  DeviceInfoFields device_info;
  std::optional<Bytes> device_info_raw;
  std::uint8_t battery = 80;

  // Exposure.
  ExposureMode mode = ExposureMode::kManual;
  std::uint32_t iso = 400;
  std::uint16_t aperture = 80;
  std::uint16_t aperture_shown = 80;  // what reads show while settling
  int aperture_reads_to_settle = 0;
  int aperture_settle_reads = 1;
  bool aperture_readable = true;
  std::uint32_t shutter = 250000;
  std::uint16_t drive_mode = 0;
  bool auto_iso_locked = false;
  std::uint16_t refusal_code = ptp::PTP_RC_DeviceBusy;
  std::map<std::uint32_t, std::vector<std::uint32_t>> accepted_values;
  std::map<std::uint32_t, Bytes> property_payloads;
  int property_writes = 0;

  // Releases.
  CaptureFormat capture_format = CaptureFormat::kRaw;
  std::uint64_t raw_size = 2'000'000;
  std::uint64_t jpeg_size = 500'000;
  std::optional<std::uint32_t> capture_storage;
  std::chrono::milliseconds event_delay{0};
  bool stored_event_carries_handle = true;
  int burst_frames = 3;
  bool bulb_open = false;
  int releases = 0;
  std::chrono::milliseconds button_every{0};
  std::optional<Clock::time_point> next_button_press;  // on the camera's clock
  int button_presses = 0;
  std::uint32_t next_file_number = 1;
  Bytes live_view;

  // Storage.
  std::map<std::uint32_t, Card> cards;            // by storage ID
  std::map<std::uint32_t, StoredObject> objects;  // by handle
  // Flat handles: the next handle; structured: the next number nnnnnn.
  std::uint32_t next_handle = 1;
  std::uint64_t next_seq = 1;
  bool structured_handles = false;
  // Every session after the first numbers the objects anew (PTP keeps
  // handles only within a session): all of them move up by this much.
  std::uint32_t renumber_step = 0;
  void renumber_objects();
  std::map<std::uint32_t, Bytes> object_info_overrides;
  std::map<std::uint32_t, Bytes> storage_info_overrides;
  std::optional<Bytes> storage_ids_override;
  std::map<std::uint32_t, Bytes> handles_overrides;
  bool recycle_when_full = false;

  // Behaving like a real body (camera_realism.cpp); all off by default.
  std::function<Clock::time_point()> clock;  // empty: Clock::now
  std::optional<std::chrono::milliseconds> write_time;
  bool event_delay_fixed = false;  // set_event_delay was called: it wins over write_time
  std::uint32_t battery_drain_milli = 0;
  std::uint32_t battery_spent_milli = 0;
  std::uint32_t burst_fps = 0;
  Clock::time_point bulb_started{};
  struct Range {
    std::uint64_t min = 0;
    std::uint64_t max = 0;
  };
  std::optional<Range> iso_range;
  std::optional<Range> aperture_range;
  std::optional<Range> shutter_range_us;
  int shots = 0;
  std::optional<int> unplug_after_shots;
  bool unplug_pending = false;  // after the answer queued now has been read
  std::optional<std::chrono::milliseconds> unplug_after_session;
  std::optional<Clock::time_point> unplug_at;  // on the camera's clock
  std::optional<std::chrono::milliseconds> replug_delay;
  std::optional<Clock::time_point> replug_at;  // on the camera's clock, once unplugged

  // ---- helpers, all called with the mutex held ----

  // Transport (camera.cpp).
  bool has_outgoing() const { return out_head < out.size(); }
  void queue_response(std::uint16_t code, std::uint32_t tid,
                      std::span<const std::uint32_t> params = {});
  void queue_data(std::uint16_t op, std::uint32_t tid, std::span<const std::uint8_t> payload);
  void queue_data(std::uint16_t op, std::uint32_t tid, Bytes&& payload);
  void queue_object_data(std::uint16_t op, std::uint32_t tid, const StoredObject& obj);
  void queue_raw_chunk(Bytes chunk);
  void queue_event(std::uint16_t code, std::uint32_t tid, std::span<const std::uint32_t> params,
                   Clock::time_point due);
  void queue_event_bytes(Bytes bytes, Clock::time_point due);
  // The model's side of the interrupt endpoint, told to the event pipe:
  // whether its reads must look at the model, and the cable.
  bool watches_interrupt_reads() const;
  void publish_watch();
  void set_disconnected(bool gone);
  void note_camera(std::uint16_t type, std::uint16_t code, std::uint32_t tid, std::uint64_t len);
  void check_failure(Pipe pipe);
  // The failure knob due on this transfer of the pipe, if any (it is used up).
  std::optional<int> due_failure(Pipe pipe);
  // A transfer failed with `code`: an I/O error halts the endpoint.
  void after_failure(Pipe pipe, int code);
  // The staged failures of one command's write and its answer's reads.
  std::optional<int> command_failure(std::span<const std::uint8_t> data);
  void arm_answer_faults(std::span<const std::uint8_t> data, std::size_t queued_from);
  std::optional<int> answer_read_failure(std::size_t n);
  void check_halt(Pipe pipe);
  // Applies the stream faults to the answer queued from out[from] on.
  void apply_answer_faults(std::size_t from);
  // Whether the head container is readable by a read with this time-out; a
  // read that finds it still held uses its time-out up.
  bool take_hold(std::optional<unsigned> timeout_ms);
  // One bulk-in transfer into `out`: its byte count (0 for a zero-length
  // packet). Throws usb::UsbError(kErrorOverflow), the packet lost, when the
  // device's next packet does not fit what is left of `out`.
  std::size_t deliver(std::span<std::uint8_t> out);
  // One bulk-in read, with the failure knobs and the hold.
  std::optional<std::size_t> read_bulk_in(std::span<std::uint8_t> out,
                                          std::optional<unsigned> timeout_ms);
  void receive(std::span<const std::uint8_t> data,
               std::optional<std::chrono::system_clock::time_point> submitted = std::nullopt);
  void receive_data_container(std::span<const std::uint8_t> data);
  void finish_data_out();

  // Dispatch (camera_dispatch.cpp).
  void on_command(std::uint16_t op, std::uint32_t tid, std::span<const std::uint32_t> params);
  void await_data(std::uint16_t op, std::uint32_t tid, std::uint32_t param, bool answered);
  void on_data(std::uint16_t op, std::uint32_t tid, std::uint32_t param,
               std::span<const std::uint8_t> payload);
  void open_session(std::uint32_t tid, std::uint32_t id);
  void close_session(std::uint32_t tid);
  Bytes device_info_dataset() const;

  // Properties (camera_properties.cpp).
  void get_property(std::uint32_t tid, std::uint32_t prop);
  std::uint16_t set_property(std::uint32_t prop, std::span<const std::uint8_t> payload);

  // Storage and objects (camera_storage.cpp).
  void release(std::uint32_t tid, std::uint32_t sub_code);
  // A burst's frames are still being stored and the body says so.
  bool storing_burst() const;
  // `exposure` and `queued_behind` (the frames of a burst before it) count
  // only when the write time sets the event delay.
  std::uint16_t store_shot(std::uint32_t tid, Clock::duration exposure = {},
                           Clock::duration queued_behind = {});
  bool press_button();
  // Presses the button for every period that has come due.
  void check_button();
  // Starts (or stops) the periodic presses from now, as the session stands.
  void arm_button();
  // A reset or a replug: the session, what was queued both ways, the halts
  // and the pending events are gone.
  void drop_link();
  void recycle_oldest(std::uint32_t storage_id, std::size_t files, std::uint64_t bytes);
  std::optional<std::uint32_t> first_storage() const;
  std::uint32_t capture_folder(std::uint32_t storage_id, bool from_shot);
  std::uint32_t add_image(std::uint32_t storage_id, std::uint32_t folder, std::uint32_t number,
                          std::uint16_t format, std::uint64_t size, bool from_shot,
                          std::optional<std::uint32_t> serial = std::nullopt);
  void get_storage_ids(std::uint32_t tid);
  void get_storage_info(std::uint32_t tid, std::uint32_t storage_id);
  void get_object_handles(std::uint32_t tid, std::uint32_t storage, std::uint32_t format,
                          std::uint32_t parent);
  void get_object_info(std::uint32_t tid, std::uint32_t handle);
  void get_object(std::uint32_t tid, std::uint32_t handle);
  void delete_object(std::uint32_t tid, std::uint32_t handle);
  void format_store(std::uint32_t tid, std::uint32_t storage_id);
  bool visible(const StoredObject& obj) const;
  // `serial`: the number nnnnnn a shot's files share (structured handles).
  std::uint32_t new_object(std::uint32_t storage_id, std::uint32_t parent, std::string name,
                           std::uint16_t format, std::uint64_t size, bool from_shot,
                           std::optional<std::uint32_t> serial = std::nullopt);
  // A handle for a new object of this format (camera_handles.cpp).
  std::uint32_t take_handle(std::uint16_t format, std::optional<std::uint32_t> serial);
  std::uint32_t take_serial();
  // Every object numbered anew, in the order stored, under the current scheme.
  void renumber_in_order();
  // The objects in the order stored.
  std::vector<const StoredObject*> in_stored_order() const;
  std::optional<std::uint32_t> find_child(std::uint32_t storage_id, std::uint32_t parent,
                                          const std::string& name) const;
  std::uint32_t ensure_subfolder(std::uint32_t storage_id, const std::string& name, bool from_shot);
  void remove_object(std::uint32_t handle);
  void remove_storage_objects(std::uint32_t storage_id);
  Bytes object_info_dataset(const StoredObject& obj) const;

  // Behaving like a real body (camera_realism.cpp).
  Clock::time_point now() const { return clock ? clock() : Clock::now(); }
  Clock::duration event_delay_for(Clock::duration exposure, Clock::duration queued_behind) const;
  void drain_battery();
  bool in_range(std::uint32_t prop, std::uint32_t value) const;
  int burst_frame_count() const;  // at a bulb stop in burst drive
  void count_shot();              // a single release or a hold answered OK
  void session_opened();
  // Unplugs when a staged unplug is due; true when the camera is gone.
  bool check_unplug();
  void unplug();
};

// The exposure time a shutter code stands for (0 for bulb and 0).
Clock::duration exposure_of(std::uint32_t shutter_code);

}  // namespace tavro::sim
