// Recording a USB session as a standard capture, and reading one back.
//
// A recording backend wraps another backend (libusb, or the simulated
// camera's) and writes every transfer its devices make to a pcapng file in
// the form Linux's usbmon capture gives (link type LINKTYPE_USB_LINUX_MMAPPED:
// a 64-byte usbmon header, then the data), so that Wireshark, tshark or any
// other USB tool opens it. Each transfer is one submission ('S', with the data
// of an OUT transfer), written when the transfer is submitted, and one
// completion ('C', with the data of an IN transfer and its status as a
// negative errno, as Linux's usbmon gives it), written when it completes:
// the file is in time order, and a process killed or a cable pulled
// mid-session leaves everything before it on disk, with the transfers still
// waiting standing open.
//
// A device's descriptors come first, as GET_DESCRIPTOR exchanges: the bytes
// the device gave where the backend keeps them (libusb does), else built from
// what the seam tells (the IDs and serial index, the active configuration
// with its interfaces and endpoints), so that a reader finds the
// still-image interface without the enumeration itself. A string is read as
// libusb reads it: the language list first, then the string in its first
// language.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavro/usb.hpp"

namespace tavro::usb {

// usbmon's transfer types.
enum class TransferType : std::uint8_t {
  kIsochronous = 0,
  kInterrupt = 1,
  kControl = 2,
  kBulk = 3
};

struct RecordOptions {
  // Bytes kept of each data phase: a container sent or received whole, an
  // object of many megabytes as much as a command, whatever the transfers
  // that carry it. A longer one keeps its first `data_limit` bytes (never
  // fewer than 512, so that every container header stays) and its usbmon
  // headers still tell every transfer's whole length. nullopt: everything.
  std::optional<std::uint64_t> data_limit;
  // The most bytes the file grows to: the recording stops before the block
  // that would pass it, with one line through on_error, and the file stays
  // whole. nullopt: no limit.
  std::optional<std::uint64_t> max_size;
  // The program named in the file's section header (with the operating
  // system and the hardware).
  std::string application = "tavro";
  // Leaves out what names the camera and what it photographed: every serial
  // number (the USB serial string, DeviceInfo's serial) gets a stand-in of
  // its length, the same for the same serial, and every picture byte (an
  // object's, a thumbnail's, a live-view frame's) is written as a zero. The
  // lengths stay, so that a replay answers the same requests.
  bool anonymous = false;
  // Told once when writing fails (a full disk) or the size limit is reached:
  // the session goes on, the recording stops there. Empty: a line on
  // standard error.
  std::function<void(const std::string&)> on_error;
};

// A backend whose devices record every transfer to a new file at `path`:
// a file of that name is never replaced (the first free of NAME-1.EXT,
// NAME-2.EXT, ... is taken), and a name that is not a regular file (a FIFO,
// a device) is refused. A `path` that ends in '/' or names a folder gets a
// file named by the time and the camera ("20270104-101500-04da-2382.pcapng").
// Throws std::runtime_error naming the file when it cannot be made.
// Transfers from several threads are recorded safely, each event whole.
std::shared_ptr<Backend> recording_backend(std::shared_ptr<Backend> inner, const std::string& path,
                                           RecordOptions options = {});
// The file a backend of recording_backend writes; empty for another backend.
std::string recording_file(const Backend& backend);

// The usbmon status of a seam error code: a negative errno as Linux's usbmon
// shows it (-EPROTO for an I/O error, -EPIPE for a stall, -ENODEV for a
// device that is gone ...; a time-out or a cancel is the host unlinking the
// transfer: -ENOENT), 0 for success. And back: the seam's code for a usbmon
// status (-ENOENT, and -ETIMEDOUT of older files, a time-out).
std::int32_t usbmon_status(int error_code);
int error_code_of_usbmon_status(std::int32_t status);

// Linux's errno values as usbmon records them (the same on every platform
// that reads the file).
inline constexpr std::int32_t kUsbmonInProgress = -115;  // a submission's status
inline constexpr std::int32_t kUsbmonUnlinked = -2;      // a time-out or a cancel
inline constexpr std::int32_t kUsbmonTimedOut = -110;
inline constexpr std::int32_t kUsbmonNoDevice = -19;
inline constexpr std::int32_t kUsbmonShutdown = -108;

// ---- Reading ----

// One usbmon event of a recording.
struct UsbmonEvent {
  std::uint64_t id = 0;  // the same for a transfer's submission and completion
  char type = 0;         // 'S' submission, 'C' completion, 'E' submission error
  TransferType transfer = TransferType::kBulk;
  std::uint8_t endpoint = 0;  // number, bit 7 set for IN
  std::uint8_t device = 0;
  std::uint16_t bus = 0;
  bool has_setup = false;
  std::array<std::uint8_t, 8> setup{};
  std::int64_t time_us = 0;  // microseconds since 1970
  std::int32_t status = 0;
  std::uint32_t length = 0;        // of the transfer: asked for (submission) or done
  std::vector<std::uint8_t> data;  // what the file holds of it
  std::size_t packet = 0;          // its place among the file's packets, from 1
};

struct Recording {
  std::vector<UsbmonEvent> events;  // in file order
  // The file ends inside a block (a recording cut short by a kill or a full
  // disk): `events` holds what came before, `note` says where.
  bool truncated = false;
  std::string note;
};

// A recording the reader cannot use: not pcapng, a block whose length is
// wrong, a packet shorter than its header says. The message says where.
class RecordingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a pcapng or classic pcap file of usbmon packets (link type 220, or
// 189 with the 48-byte header); packets of other interfaces are passed over,
// packets a snap length cut keep what the file holds. Throws RecordingError.
Recording read_recording(std::span<const std::uint8_t> file);
// The largest file read_recording_file reads.
inline constexpr std::uint64_t kLargestRecording = std::uint64_t{4} << 30;
// Reads a regular file of at most kLargestRecording bytes: a FIFO, a device
// or a larger file is refused with RecordingError, without waiting on it.
Recording read_recording_file(const std::string& path);

}  // namespace tavro::usb
