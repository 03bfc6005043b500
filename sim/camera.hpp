// A simulated Panasonic body as a PTP responder: one model of the camera
// (session, exposure properties, battery, device info, cards with a DCIM tree,
// pending events) that consumes the containers the host writes and produces
// the containers the host reads, one USB transfer at a time.
//
// Thread-safe behind one internal mutex: a host's main thread does bulk
// transfers while a listener thread reads the interrupt endpoint. No call
// blocks except wait_event.
//
// Refusals the camera makes on its own: a write its exposure mode forbids, or
// a locked auto ISO, is answered with the mode refusal code (0x2019
// DeviceBusy unless set otherwise; some bodies answer 0xA001); an aperture
// the lens cannot report is refused with 0x200A DevicePropNotSupported; a
// write to the read-only drive mode with 0x200F AccessDenied; a value outside
// an accepted list with 0x201C InvalidDevicePropValue; a data phase whose size
// field does not match the property with 0x201B InvalidDevicePropFormat.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ptp_codes.hpp"
#include "tavro/stop.hpp"
#include "usb_identity.hpp"

namespace tavro::sim {

enum class ExposureMode { kManual, kAperturePriority, kShutterPriority, kProgram };

// What one single release stores.
enum class CaptureFormat { kRaw, kJpeg, kRawJpeg };

// Which transfers a failure knob applies to.
enum class Pipe { kAny, kBulkOut, kBulkIn, kInterrupt };

// Which container of an answer a stream fault changes.
enum class Phase { kData, kResponse };

// One container the host wrote, as the camera decoded it. A data container
// that came in several bulk writes is recorded once, whole.
struct HostContainer {
  std::size_t size = 0;      // bytes the camera received for it
  std::uint32_t length = 0;  // the header's length field
  std::uint16_t type = 0;
  std::uint16_t code = 0;
  std::uint32_t transaction_id = 0;
  std::vector<std::uint32_t> params;  // command: every whole u32 after the header
  Bytes payload;                      // data: the dataset; others: bytes after the header
  bool malformed = false;             // under 12 bytes, or a length field below 12
  // When the camera received a command (the host's wall clock).
  std::chrono::system_clock::time_point received{};
  // When the write that carried it was submitted to the host controller, where
  // a host stands between the client and the camera and said so; else the
  // same as `received`.
  std::chrono::system_clock::time_point submitted{};
};

// One container the camera queued on bulk-in (scripted chunks excluded).
struct CameraContainer {
  std::uint16_t type = 0;
  std::uint16_t code = 0;
  std::uint32_t transaction_id = 0;
  std::uint64_t length = 0;  // whole container, header included
};

struct Record {
  std::vector<HostContainer> host;      // every container the host sent, in order
  std::vector<CameraContainer> camera;  // every container the camera answered with
  std::size_t bulk_writes = 0;
  std::size_t bulk_reads = 0;  // every bulk-in read, delivered, empty or failed
  // The time-out the host asked for on each bulk-in read, in order (nullopt
  // when the presenting backend does not know it).
  std::vector<std::optional<unsigned>> read_timeouts_ms;
  std::size_t interrupt_reads = 0;
  std::size_t events_delivered = 0;

  // Host containers of this type (and code, when given).
  std::size_t count(std::uint16_t type, std::optional<std::uint16_t> code = std::nullopt) const;
  std::vector<HostContainer> commands() const;
};

struct DeviceInfoFields {
  std::uint16_t standard_version = 100;
  std::uint32_t vendor_extension_id = 0x0000001C;
  std::uint16_t vendor_extension_version = 110;
  std::string vendor_extension_desc = "panasonic.com: 1.0";
  std::uint16_t functional_mode = 0;
  std::vector<std::uint16_t> operations = {0x1001, 0x1002, 0x1003, 0x1004, 0x1005,
                                           0x1007, 0x1008, 0x1009, 0x100B, 0x100F,
                                           0x1015, 0x9402, 0x9403, 0x9404, 0x9706};
  std::vector<std::uint16_t> events = {0xC108};
  std::vector<std::uint16_t> properties = {0x5001};
  std::vector<std::uint16_t> capture_formats = {0x3800, 0x3801};
  std::vector<std::uint16_t> image_formats = {0x3001, 0x3800, 0x3801};
  std::string manufacturer = "Panasonic";
  std::string model = "DC-S5M2";
  std::string device_version = "1.0";
  std::string serial_number = "SIM0001";
};

struct StorageSpec {
  std::uint16_t storage_type = ptp::PTP_ST_RemovableRAM;
  std::uint16_t filesystem_type = ptp::PTP_FST_GenericHierarchical;
  std::uint16_t access_capability = ptp::PTP_AC_ReadWrite;
  std::uint64_t max_capacity_bytes = 64'000'000'000;
  std::uint64_t free_space_bytes = 48'000'000'000;
  std::uint32_t free_objects = 1800;
  std::string description = "SD";
  std::string volume_label = "";
};

// An object on a card as the camera keeps it.
struct ObjectEntry {
  std::uint32_t handle = 0;
  std::uint32_t storage_id = 0;
  std::uint16_t format = 0;
  std::uint32_t parent = 0;  // 0: top level
  std::string name;
  std::uint64_t size = 0;
  bool has_explicit_bytes = false;
  bool hidden_until_next_session = false;  // stored during the open session
};

// The habits of real bodies that a new Camera starts with. This is the one
// place their defaults are chosen; each can be turned off on a camera (its
// setter below, or its description key). A habit off here (false or 0) is
// one that the service's tethering does not meet yet; turning it on is a
// change of this struct alone.
struct RealBodyTraits {
  // Handles carry the kind of object in their upper byte (folders 0x11nnnnnn,
  // JPEG files 0x13nnnnnn, RAW files 0x16nnnnnn, others 0x19nnnnnn), a shot's
  // files share nnnnnn, and listings come in the order stored. Off: handles
  // 1, 2, 3, ... in the order stored.
  bool structured_handles = true;
  // A shot's files are listed in the open session `list_lead` before their
  // object-stored events come (at once when the event comes sooner). Off:
  // they are listed only from the next session on. (Off here: a press of
  // the button just after the tool's tethering starts can be listed at the
  // service's first look, before its events, and is then taken for a file
  // the card held already.)
  bool lists_before_event = false;
  std::chrono::milliseconds list_lead{100};
  // A shot's second file (the JPEG of a RAW + JPEG pair) is announced this
  // long after its first (a body announces them one after the other: 30 ms).
  // (0 here: a shot answered on its first file leaves its second behind.)
  std::chrono::milliseconds pair_gap{0};
  // While a shot's file is being written (until its object-stored event, and
  // `size_tail` after it), its ObjectInfo says 0 bytes. Off: the real size
  // from the moment it is stored.
  bool zero_size_while_writing = true;
  std::chrono::milliseconds size_tail{0};
  // While the frames of a burst are being stored (until the last one's
  // object-stored event), a release is answered 0x2019 DeviceBusy.
  bool busy_while_storing = true;
  // A described camera at an even address has its endpoints where a DC-S1H
  // has them (bulk-in 0x82, interrupt 0x83) rather than at 0x81 and 0x82,
  // unless its description places them.
  bool endpoints_vary = true;
  // When the camera is plugged in (or in again), bulk-in still holds the
  // answer to an earlier host's transaction 0: a DeviceInfo data container
  // and its OK response, as a DC-S1H held after a reconnect.
  bool stale_answer = true;
  // How the transfers of an unplugged camera fail: as Linux reports it
  // (kNoDevice), or as macOS does (kIo: LIBUSB_TRANSFER_ERROR on USB 2;
  // kCancelled: LIBUSB_TRANSFER_CANCELLED on USB 3), never naming the device
  // gone. macOS's USB 2 form here: the harder one for a host to read.
  enum class Unplug { kNoDevice, kIo, kCancelled };
  Unplug unplug_error = Unplug::kIo;
  // JPEG files and live-view frames are pictures: baseline JPEGs showing the
  // shot's number (live view: 1280 x 720, the next shot's), JPEG files of
  // exactly their size. Off: JPEG files are the pattern of object_pattern.hpp
  // and the live view a small grey picture. (Off here: the tool's tests tell
  // the files it saved by the byte pattern.)
  bool pictures = false;
};
inline constexpr RealBodyTraits kRealBodyDefaults{};
inline const RealBodyTraits& real_body_defaults() {
  return kRealBodyDefaults;
}

struct CameraState;  // internal
class Replay;        // replay.hpp

class Camera {
 public:
  // A camera in manual mode at ISO 400, f/8.0, 1/250 s, single drive, battery
  // 80 %, with one card in slot 1 (storage 0x00010001) holding DCIM/100_PANA.
  Camera();
  ~Camera();
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  // ---- Transfers (used by the USB backends) ----

  // The host wrote one bulk transfer. Throws usb::UsbError (usb::UsbTimeout for
  // kErrorTimeout) for a scripted failure, kErrorNoDevice once disconnected;
  // the camera then has not taken the bytes. `submitted`: when the write
  // reached the host controller, if a host stands in between.
  void bulk_out(std::span<const std::uint8_t> data,
                std::optional<std::chrono::system_clock::time_point> submitted = std::nullopt);
  // The next chunk queued for the host, at most max_len bytes; one read never
  // spans two containers. nullopt: nothing to send.
  std::optional<Bytes> bulk_in(std::size_t max_len,
                               std::optional<unsigned> timeout_ms = std::nullopt);
  // The same into the caller's buffer: the byte count, or nullopt.
  std::optional<std::size_t> bulk_in_into(std::span<std::uint8_t> out,
                                          std::optional<unsigned> timeout_ms = std::nullopt);
  // Something is queued on bulk-in and readable now.
  bool bulk_in_ready() const;
  // When the answer at the head of bulk-in becomes readable, if it is queued
  // and not yet (timing=real).
  std::optional<std::chrono::steady_clock::time_point> next_answer_due() const;
  // A real body's answer times: an ObjectInfo in 75 ms, a listing in 1 ms
  // and 20 us a handle, any other answer in 1.5 ms; until then a read finds
  // nothing (a host that waits its time-out out meets it, one that gives up
  // at once times out). Off (instant): every answer at once.
  void set_timing(bool real);

  // Interrupt endpoint: an event whose due time has come, at most max_len
  // bytes (a longer event continues on the next read).
  std::optional<Bytes> take_event(std::size_t max_len);
  std::optional<std::chrono::steady_clock::time_point> next_event_due() const;
  // Blocks until an event is due (then takes it), the deadline passes or a
  // stop is requested (both nullopt; tell them apart by the token). Throws as
  // take_event does.
  std::optional<Bytes> wait_event(std::size_t max_len,
                                  std::chrono::steady_clock::time_point deadline, StopToken stop);

  // Called, with no lock held, whenever bulk-in data or an event is queued
  // (also a delayed one: ask next_event_due) and on disconnection.
  void set_ready_hook(std::function<void()> hook);

  // Port reset: the session ends; queued bulk-in data, a half-received data
  // phase and pending events are dropped.
  void reset();
  // Gone (until reconnect): every transfer throws UsbError(kErrorNoDevice).
  void disconnect();
  bool disconnected() const;
  // The cable goes back in after a disconnection: transfers work again, and
  // the camera starts as a body just plugged in does (no session, nothing
  // queued on any pipe but a stale answer, no halts, no pending events); its
  // cards keep what they hold. A staged unplug that has happened is spent.
  void reconnect();
  // How its transfers fail once it is unplugged (see RealBodyTraits): the
  // libusb code a transfer on `pipe` ends with, as the driver's USB layer
  // reports it (a cancelled bulk transfer as an I/O error, a cancelled
  // interrupt read as interrupted).
  void set_unplug_error(RealBodyTraits::Unplug how);
  RealBodyTraits::Unplug unplug_kind() const;
  int unplug_error(Pipe pipe) const;
  // Once unplugged, whatever pulled the cable, the camera is plugged in again
  // after `delay` on its clock: a backend that enumerates it then finds it
  // at a new address, the same body with the same serial, as after
  // reconnect().
  void replug_after(std::chrono::milliseconds delay);
  // Plugs the camera in again when a staged replug has come due; true then.
  bool replug_if_due();
  // The camera has been plugged in (by a backend that presents it): with the
  // stale-answer habit, the answer to an earlier host's transaction 0 waits
  // on bulk-in, once until the link drops.
  void plugged_in();
  void set_stale_answer(bool on);

  // ---- Recording ----
  Record record() const;
  void clear_record();
  void set_recording(bool on);  // on by default; off for benchmarks

  // ---- Session ----
  bool session_open() const;
  std::uint32_t session_id() const;
  int sessions_opened() const;  // OpenSession calls answered OK, ever

  // ---- Device info and battery ----
  void set_device_info(DeviceInfoFields fields);
  DeviceInfoFields device_info() const;
  void set_device_info_raw(std::optional<Bytes> dataset);  // sent as is while set
  void set_battery(std::uint8_t percent);

  // ---- Exposure ----
  void set_exposure_mode(ExposureMode mode);
  ExposureMode exposure_mode() const;
  // Values in their wire form (ISO number or 0x10000064; f-number * 10;
  // shutter code). Setting them here bypasses the mode rules.
  void set_iso(std::uint32_t value);
  std::uint32_t iso() const;
  void set_aperture(std::uint16_t tenths);
  std::uint16_t aperture() const;  // the lens's true value, settled or not
  void set_shutter(std::uint32_t code);
  std::uint32_t shutter() const;
  void set_drive_mode(std::uint16_t mode);  // 0 single, 1 burst
  std::uint16_t drive_mode() const;
  // Auto ISO locked by the body: ISO reads 0x10000064 and writes are refused.
  void set_auto_iso(bool locked);
  // A lens whose aperture cannot be read: the read is refused.
  void set_aperture_readable(bool readable);
  // After an accepted aperture write, reads show the old value until the
  // n-th read (1: at once).
  void set_aperture_settle_reads(int n);
  void set_mode_refusal_code(std::uint16_t code);
  // Only these values are accepted for the property (empty: any).
  void restrict_values(std::uint32_t prop, std::vector<std::uint32_t> accepted);
  // A property read answers OK with exactly this payload while set.
  void override_property_payload(std::uint32_t prop, std::optional<Bytes> payload);
  int property_writes() const;  // SetPropertyValue transactions answered OK

  // ---- Releases and events ----
  void set_capture_format(CaptureFormat format);
  void set_capture_sizes(std::uint64_t raw_bytes, std::uint64_t jpeg_bytes);
  void set_capture_storage(std::uint32_t storage_id);
  // Delay between a stored object and its object-stored event.
  void set_event_delay(std::chrono::milliseconds delay);
  // Whether the object-stored event carries the new object's handle as its
  // one parameter (the default); some bodies send the bare event.
  void set_stored_event_carries_handle(bool carries);
  // In burst drive, a bulb stop stores this many shots (default 3).
  void set_burst_frames(int frames);
  bool bulb_open() const;
  int releases() const;  // releases answered OK (single, bulb start, bulb stop)
  // The camera's own shutter button, pressed on the body rather than by a
  // host command. A press stores a shot as a single release does (the files
  // of the capture format, their object-stored events after the write time,
  // the battery), its events carrying transaction ID 0xFFFFFFFF; objects it
  // stores while a session is open stay hidden from listings until the next
  // session. False when it stored nothing (no card, a full card, a bulb
  // holding the shutter open). Not a host's shot: it counts for neither
  // releases() nor shots().
  bool press_button();
  // The button pressed every `period` while a session is open, the first
  // press one period after the session opened (or after this call, in a
  // session); 0 stops it. On the camera's clock (set_clock); presses come
  // due whenever the host next reaches the camera or an event wait wakes.
  void press_button_every(std::chrono::milliseconds period);
  int button_presses() const;  // presses that stored a shot
  // Queue an arbitrary event container, or raw bytes, on the interrupt endpoint.
  void queue_event(std::uint16_t code, std::vector<std::uint32_t> params,
                   std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  void queue_raw_event(Bytes bytes, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  std::size_t pending_events() const;

  // ---- Live view ----
  // Sent as every frame from now on, whatever the pictures habit says.
  void set_live_view_frame(Bytes payload);
  // Frames a second the live view gives: a frame is ready every 1/RATE s,
  // and a frame asked for before the next one is ready is answered once it
  // is (its answer readable then). 0, the default: every frame at once.
  void set_live_view_rate(double frames_per_second);
  // JPEG files and live-view frames as pictures (see RealBodyTraits).
  void set_pictures(bool on);

  // ---- Storage and objects ----
  // Inserts a card in slot 1 or 2; its ID is (slot << 16) | 1. Replaces a card
  // already there (its objects go).
  std::uint32_t insert_card(int slot, StorageSpec card_spec = {});
  void remove_card(int slot);
  void set_storage(std::uint32_t storage_id, StorageSpec card_spec);
  std::optional<StorageSpec> storage(std::uint32_t storage_id) const;
  std::vector<std::uint32_t> storage_ids() const;

  // parent 0: the top level. Objects added here are visible at once.
  std::uint32_t add_folder(std::uint32_t storage_id, std::uint32_t parent, std::string name);
  std::uint32_t add_file(std::uint32_t storage_id, std::uint32_t parent, std::string name,
                         std::uint16_t format, std::uint64_t size);
  std::uint32_t add_file_bytes(std::uint32_t storage_id, std::uint32_t parent, std::string name,
                               std::uint16_t format, Bytes content);
  // The handle of DCIM/<name> on the storage, creating what is missing.
  std::uint32_t dcim_subfolder(std::uint32_t storage_id, const std::string& name = "100_PANA");
  // Stores an image as an earlier shot would have (next file name, no event).
  std::uint32_t store_image(std::uint32_t storage_id, std::uint16_t format, std::uint64_t size);
  // The next handle given is at least this (with structured handles: the
  // next number nnnnnn is at least its lower 24 bits).
  void set_next_handle(std::uint32_t handle);
  // The handle the next object of that format stored will get.
  std::uint32_t next_handle(std::uint16_t format) const;
  // Structured handles (see RealBodyTraits) or flat ones; the objects already
  // stored are numbered anew, in the order stored, as the new scheme gives.
  void set_structured_handles(bool on);
  std::optional<ObjectEntry> object(std::uint32_t handle) const;
  std::vector<ObjectEntry> objects() const;  // every object, in the order stored
  // The bytes GetObject sends for the object.
  std::optional<Bytes> object_bytes(std::uint32_t handle) const;

  // Hostile-input overrides, sent as is while set.
  void override_object_info(std::uint32_t handle, std::optional<Bytes> dataset);
  void override_storage_info(std::uint32_t storage_id, std::optional<Bytes> dataset);
  void override_storage_ids(std::optional<Bytes> dataset);
  // The answer to every GetObjectHandles whose parent parameter is `parent`.
  void override_object_handles(std::uint32_t parent, std::optional<Bytes> dataset);

  // ---- Failure knobs ----
  // Answer the operation (only when its first parameter equals first_param,
  // if given) with this code and no data phase, `times` times.
  void refuse(std::uint16_t op, std::uint16_t response_code,
              std::optional<std::uint32_t> first_param = std::nullopt, int times = kForever);
  // Neither data nor response.
  void silence(std::uint16_t op, std::optional<std::uint32_t> first_param = std::nullopt,
               int times = kForever);
  void clear_refusals();  // refusals and silences
  // The next command (of `op`, if given) is answered with these chunks, each
  // its own bulk-in transfer, instead of the model's answer. Scripts queue.
  void script_reply(std::vector<Bytes> chunks, std::optional<std::uint16_t> op = std::nullopt);
  // The next `times` transfers on `pipe` fail with this libusb code, once
  // `after` more have gone through. A failed bulk-in read loses the packets
  // it would have brought (the rest of the container and its response stay
  // queued); a failed bulk write was not taken. An I/O error (kErrorIo) then
  // halts the endpoint, as set_halt_on_error says.
  void fail_transfers(int libusb_code, Pipe pipe = Pipe::kAny, int times = 1, int after = 0);
  void clear_transfer_failures();

  // The next command `op` fails to be written with this libusb code (the
  // camera has not taken it).
  void fail_command(std::uint16_t op, int libusb_code = usb::kErrorIo);
  // In the answer to the next command `op` (its data container, then its
  // response, as one run of bytes), the bulk-in read that brings byte
  // `offset` fails with this libusb code; the packets it brought are lost.
  // Offset 0: the first read of the data phase; the data container's length:
  // the response.
  void fail_answer_read(std::uint16_t op, std::uint64_t offset, int libusb_code = usb::kErrorIo);

  // ---- The bulk-in pipe, as hardware cuts it ----
  // What comes is cut into packets of this size (512 by default, a
  // high-speed bulk endpoint; 64 at full speed): a read ends at a short
  // packet or when the host's buffer is full, and a packet that does not fit
  // what is left of the buffer overflows it (kErrorOverflow, the packet
  // lost). 0: every read takes up to a whole container, whatever its buffer.
  void set_packet_size(std::uint32_t bytes);
  // A container that fills its last packet is ended by a zero-length packet
  // (on by default): a read whose buffer it filled exactly leaves that packet
  // for the next read, which then brings 0 bytes. Scripted chunks stand as
  // given; an empty one is a zero-length packet.
  void set_zero_length_packets(bool on);
  // An I/O error halts its bulk endpoint until the host clears the halt (on
  // by default): every transfer on it fails with kErrorPipe until then.
  void set_halt_on_error(bool on);

  // ---- Faults of the transaction stream ----
  // The next `times` answers to `op` deliver their `phase` container late:
  // it, and everything queued behind it, becomes readable only once the
  // host's bulk-in reads have waited `delay` in all. A read counts the
  // time-out it asked for, so one shorter than what is left times out and a
  // later one finds the container, where a real camera's late answer would be,
  // without anyone waiting for real. A read whose time-out is not known (the
  // usbfs device) takes the container at once.
  void delay_answer(std::uint16_t op, Phase phase, std::chrono::milliseconds delay, int times = 1);
  // The data phase of the next `times` answers to `op` runs `extra` bytes past
  // the length its header declares: in the same transfer, or in a transfer of
  // its own right after it.
  void overrun_data(std::uint16_t op, std::size_t extra, bool same_transfer = false, int times = 1);
  // The data phase of the next `times` answers to `op` ends after `keep`
  // payload bytes, although its header still declares the whole dataset.
  void cut_data(std::uint16_t op, std::size_t keep, int times = 1);
  // Halts a bulk endpoint (kBulkIn or kBulkOut) once `after` more transfers on
  // it went through: from then every transfer on it fails with kErrorPipe
  // until the host clears the halt. Queued bulk-in data stays queued.
  void stall(Pipe pipe, int after = 0);
  void clear_halt(Pipe pipe);
  bool halted(Pipe pipe) const;
  int halts_cleared() const;  // clear_halt calls on a halted endpoint, ever

  // ---- Card ----
  // When a shot would not fit, the oldest images on the card go first, as on a
  // body that overwrites; off by default (the shot is refused StoreFull).
  void set_recycle_when_full(bool on);
  // Objects stored during a session are listed in that session too, from
  // the moment they are stored; off: only from the next session on.
  void set_lists_new_objects_at_once(bool on);
  // Objects stored during a session are listed in that session `lead` before
  // their object-stored events (at once when the event comes sooner).
  void set_lists_before_events(std::chrono::milliseconds lead);
  // A shot's second file is announced this long after its first.
  void set_pair_gap(std::chrono::milliseconds gap);
  // A shot's file whose write has not ended (until its object-stored event,
  // and `tail` after it, on the camera's clock) is described with 0 bytes
  // (ObjectCompressedSize 0); off: with its size at once.
  void set_zero_size_while_writing(bool on, std::chrono::milliseconds tail = {});
  // A release (single, or a bulb start) while the frames of a burst are
  // still being stored, until the last one's object-stored event on the
  // camera's clock, is answered 0x2019 DeviceBusy; off: taken.
  void set_busy_while_storing(bool on);
  // Every session after the first numbers the objects anew, as PTP allows
  // (handles hold only within a session): each handle moves up by 0x1000,
  // keeping their order; an object's bytes stay what they were.
  void set_renumber_on_open(bool on);

  // ---- Behaving like a real body (every knob off by default) ----
  // The camera's own clock for the length of a hold and for a staged unplug
  // time (steady_clock::now by default). Called with the camera's lock held:
  // it must not call back into the camera.
  void set_clock(std::function<std::chrono::steady_clock::time_point()> now);
  // The object-stored events of a shot follow its end by the exposure time
  // (from the shutter setting) plus this card write time. A delay given with
  // set_event_delay wins: it stays fixed whatever the exposure.
  void set_write_time(std::chrono::milliseconds write_time);
  // Every frame stored takes this many thousandths of a percent off the
  // battery (250: a quarter percent); the level never goes below 0.
  void set_battery_drain(std::uint32_t millipercent_per_frame);
  std::uint8_t battery() const;
  // In burst drive a hold stores the frames this rate gives for the time the
  // button was held (rounded, at least one) instead of set_burst_frames's
  // fixed count; 0 turns the rate off.
  void set_burst_rate(std::uint32_t frames_per_second);
  // What the body and the lens accept; a write outside is refused with 0x201C
  // InvalidDevicePropValue. ISO in ISO numbers (auto always passes), the
  // aperture in tenths of an f-number, the shutter as exposure times in
  // microseconds, fastest first (bulb always passes in manual mode).
  void set_iso_range(std::uint32_t min, std::uint32_t max);
  void set_aperture_range(std::uint16_t min_tenths, std::uint16_t max_tenths);
  void set_shutter_range(std::uint64_t fastest_us, std::uint64_t slowest_us);
  // The cable comes out once the host has read the answer to the n-th shot
  // (a single release or a hold: bulb start and stop count as one; a count
  // already reached: after the next answer the host reads).
  void unplug_after_shots(int shots);
  // The cable comes out this long after the first session opened.
  void unplug_after_session_opens(std::chrono::milliseconds delay);
  int shots() const;  // single releases and holds answered OK

  // ---- Playing a recording ----
  // From here on the camera answers as a recorded session did: its
  // transfers, events, resets and unplugs are the replay's, and the model
  // rests. Set before the camera is attached.
  void play(std::shared_ptr<Replay> replay);

 private:
  std::unique_ptr<CameraState> s_;
  std::shared_ptr<Replay> replay_;
};

}  // namespace tavro::sim
