// Recording a USB session as a standard capture, and reading one back.
//
// A recording backend wraps another backend (libusb, or the simulated
// camera's) and writes every transfer its devices make to a pcapng file in
// the form Linux's usbmon capture gives (link type LINKTYPE_USB_LINUX_MMAPPED:
// a 64-byte usbmon header, then the data), so that Wireshark, tshark or any
// other USB tool opens it. Each transfer is one submission ('S', with the data
// of an OUT transfer) and one completion ('C', with the data of an IN
// transfer and its status as a negative errno, as Linux reports it), written
// and flushed when the transfer completes: a process killed or a cable pulled
// mid-session leaves everything before it on disk.
//
// A device's descriptors come first, as GET_DESCRIPTOR exchanges built from
// what the seam tells (the device descriptor's IDs and serial index, the
// active configuration with its interfaces and endpoints), so that a reader
// finds the still-image interface without the enumeration itself.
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
enum class TransferType : std::uint8_t { kIsochronous = 0, kInterrupt = 1, kControl = 2, kBulk = 3 };

struct RecordOptions {
  // Bytes of each transfer's data kept in the file; a longer transfer keeps
  // its first `data_limit` bytes (never fewer than 512, so that every
  // container header stays) and its usbmon header still tells its whole
  // length. nullopt: everything.
  std::optional<std::uint64_t> data_limit;
  // Told once when writing fails (a full disk): the session goes on, the
  // recording stops there. Empty: a line on standard error.
  std::function<void(const std::string&)> on_error;
};

// A backend whose devices record every transfer to `path` (created, or
// emptied). Throws std::runtime_error naming the file when it cannot be
// opened. Transfers from several threads are recorded safely, each whole.
std::shared_ptr<Backend> recording_backend(std::shared_ptr<Backend> inner, const std::string& path,
                                           RecordOptions options = {});

// The usbmon status of a seam error code: a negative errno as Linux gives it
// (-ETIMEDOUT for a time-out, -EPROTO for an I/O error, -EPIPE for a stall,
// -ENODEV for a device that is gone ...), 0 for success. And back: the seam's
// code for a usbmon status.
std::int32_t usbmon_status(int error_code);
int error_code_of_usbmon_status(std::int32_t status);

// Linux's errno values as usbmon records them (the same on every platform
// that reads the file).
inline constexpr std::int32_t kUsbmonInProgress = -115;  // a submission's status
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
  std::uint32_t length = 0;  // of the transfer: asked for (submission) or done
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

// Reads a pcapng file of usbmon packets (link type 220, or 189 with the
// 48-byte header); packets of other interfaces are passed over. Throws
// RecordingError.
Recording read_recording(std::span<const std::uint8_t> file);
Recording read_recording_file(const std::string& path);

}  // namespace tavro::usb
