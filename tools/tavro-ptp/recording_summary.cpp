/*
 * Turns a USB recording into text by replaying its events through one small state machine. The
 * host's bulk-out submissions open a transaction, data containers in either direction fill in its
 * sizes, and the camera's response container closes it and writes its line. Interrupt completions
 * write event lines on their own, whether or not a transaction is open. All of this depends on the
 * events arriving in time order, since the state machine holds one open transaction and one count
 * of outstanding payload bytes for each direction.
 */
#include "recording_summary.hpp"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <vector>

#include "tavro/bytes.hpp"
#include "tavro/tavro_ptp.hpp"
#include "tavro/text.hpp"

namespace tavro::tool {

namespace {

constexpr std::int64_t kGapUs = 1'000'000;  // a second without a transaction is a gap
// The container header as read here: length at offset 0, type at 4, code at 6, with parameters or
// payload starting at 12. The length field counts the header too.
constexpr std::size_t kHeader = 12;

const std::map<std::uint16_t, const char*>& operation_names() {
  static const std::map<std::uint16_t, const char*> names = {
      {0x1001, "GetDeviceInfo"},
      {0x1002, "OpenSession"},
      {0x1003, "CloseSession"},
      {0x1004, "GetStorageIDs"},
      {0x1005, "GetStorageInfo"},
      {0x1006, "GetNumObjects"},
      {0x1007, "GetObjectHandles"},
      {0x1008, "GetObjectInfo"},
      {0x1009, "GetObject"},
      {0x100A, "GetThumb"},
      {0x100B, "DeleteObject"},
      {0x100C, "SendObjectInfo"},
      {0x100D, "SendObject"},
      {0x100E, "InitiateCapture"},
      {0x100F, "FormatStore"},
      {0x1014, "GetDevicePropDesc"},
      {0x1015, "GetDevicePropValue"},
      {0x1016, "SetDevicePropValue"},
      {0x101B, "GetPartialObject"},
      {0x9108, "Panasonic GetPropertyDesc"},
      {0x9402, "Panasonic GetPropertyValue"},
      {0x9403, "Panasonic SetPropertyValue"},
      {0x9404, "Panasonic Capture"},
      {0x9706, "Panasonic GetLiveViewFrame"},
  };
  return names;
}

const std::map<std::uint16_t, const char*>& event_names() {
  static const std::map<std::uint16_t, const char*> names = {
      {0x4001, "CancelTransaction"}, {0x4002, "ObjectAdded"},
      {0x4003, "ObjectRemoved"},     {0x4004, "StoreAdded"},
      {0x4005, "StoreRemoved"},      {0x4006, "DevicePropChanged"},
      {0x4007, "ObjectInfoChanged"}, {0x4008, "DeviceInfoChanged"},
      {0x400A, "StoreFull"},         {0x400C, "StorageInfoChanged"},
      {0x400D, "CaptureComplete"},   {0xC108, "Panasonic ObjectStored"},
  };
  return names;
}

// A code missing from the table is still shown, as four hex digits, so extending a table changes
// only the wording of the output.
std::string named(const std::map<std::uint16_t, const char*>& names, std::uint16_t code) {
  const auto it = names.find(code);
  return it != names.end() ? it->second : fmt::format("0x{:04X}", code);
}

std::string params_of(const Bytes& data, std::size_t length) {
  std::string s;
  // Bounded by both the container's stated length and the bytes actually captured, so a short
  // capture is not read past its end. A length of 20 gives the words at 12 and 16; a tail under
  // four bytes is dropped.
  for (std::size_t at = kHeader; at + 4 <= std::min(length, data.size()); at += 4) {
    s += (s.empty() ? "" : ", ") + fmt::format("0x{:08X}", get_u32(data, at));
  }
  return s;
}

std::string seconds(std::int64_t us) {
  return fmt::format("{:.6f}", static_cast<double>(us) / 1e6);
}

// One transaction as the bulk pipes carried it.
struct Transaction {
  std::int64_t time_us = 0;
  std::string command;
  // Empty means no data container was seen in this direction, while 0 means one came with no
  // payload.
  std::optional<std::uint64_t> data_out;
  std::optional<std::uint64_t> data_in;
};

// Walks the recording's events in time order, one device's containers cut
// out of its bulk streams.
class Summary {
 public:
  explicit Summary(const usb::Recording& r) : start_(r.events.empty() ? 0 : r.events[0].time_us) {}

  void event(const usb::UsbmonEvent& e) {
    // In usbmon an outgoing transfer has its bytes at submission ('S') and an incoming one at
    // completion ('C'); endpoint bit 0x80 marks the incoming direction.
    if (e.transfer == usb::TransferType::kInterrupt && e.type == 'C' && e.status == 0) {
      interrupt(e);
    } else if (e.transfer == usb::TransferType::kBulk && (e.endpoint & 0x80) == 0 &&
               e.type == 'S') {
      host(e);
    } else if (e.transfer == usb::TransferType::kBulk && (e.endpoint & 0x80) != 0 &&
               e.type == 'C') {
      camera(e);
    }
  }

  std::string text() const { return out_; }

 private:
  void line(std::int64_t time_us, const std::string& text) {
    out_ += seconds(time_us - start_) + "  " + text + "\n";
  }

  void host(const usb::UsbmonEvent& e) {
    if (host_left_ > 0) {
      // Payload of a container already begun, which must not be parsed as a header. The min keeps
      // the unsigned count from wrapping below zero.
      host_left_ -= std::min<std::uint64_t>(host_left_, e.length);
      return;
    }
    if (e.data.size() < kHeader) return;
    const std::uint32_t length = get_u32(e.data, 0);
    const std::uint16_t type = get_u16(e.data, 4);
    if (type == 1) {
      // A new command while one is still open means that one got no response, so its line is
      // written before it is replaced.
      if (current_) line(current_->time_us, current_->command + "  (no response)");
      // Measured from command to command and stamped with the earlier one: commands at 2.0 s and
      // 3.5 s give a gap of 1.500000 s at the first one's time.
      if (last_command_us_ && e.time_us - *last_command_us_ >= kGapUs) {
        line(*last_command_us_, "gap of " + seconds(e.time_us - *last_command_us_) + " s");
      }
      last_command_us_ = e.time_us;
      current_ = Transaction{};
      current_->time_us = e.time_us;
      current_->command =
          named(operation_names(), get_u16(e.data, 6)) + "(" + params_of(e.data, length) + ")";
    } else if (type == 2 && current_) {
      current_->data_out = length >= kHeader ? length - kHeader : 0;
    }
    // A stated length of 5012 with 512 bytes in this transfer leaves 4500 to skip in those that
    // follow.
    host_left_ = length > e.length ? length - e.length : 0;
  }

  void camera(const usb::UsbmonEvent& e) {
    if (e.status != 0) {
      line(e.time_us, "bulk-in " + fmt::format("status {}", e.status) +
                          (e.status == usb::kUsbmonUnlinked || e.status == usb::kUsbmonTimedOut
                               ? " (timed out or cancelled)"
                               : ""));
      // A failed transfer ends the payload being skipped, so the next completion is read as a
      // fresh header. The transaction stays open and can still get its response.
      camera_left_ = 0;
      return;
    }
    if (camera_left_ > 0) {
      camera_left_ -= std::min<std::uint64_t>(camera_left_, e.length);
      return;
    }
    if (e.data.size() < kHeader) return;
    const std::uint32_t length = get_u32(e.data, 0);
    const std::uint16_t type = get_u16(e.data, 4);
    // Set before the check for an open transaction, so that data belonging to no known command is
    // still skipped correctly.
    camera_left_ = type == 2 && length > e.length ? length - e.length : 0;
    if (!current_) return;
    if (type == 2) current_->data_in = length >= kHeader ? length - kHeader : 0;
    if (type != 3) return;
    std::string text = current_->command;
    if (current_->data_out) text += fmt::format(", data out {} bytes", *current_->data_out);
    if (current_->data_in) text += fmt::format(", data in {} bytes", *current_->data_in);
    const std::uint16_t code = get_u16(e.data, 6);
    const std::string_view name = response_code_name(code);
    text += fmt::format(" -> 0x{:04X}", code) + (name.empty() ? "" : " " + std::string(name));
    if (const std::string p = params_of(e.data, length); !p.empty()) text += "(" + p + ")";
    // From the command's submission to the response's completion: 2000000 to 2012345 us prints as
    // 12.345 ms.
    text += ", " + fmt::format("{:.3f}", static_cast<double>(e.time_us - current_->time_us) / 1e3) +
            " ms";
    // Stamped with the command's time but written at the response, so an event line from in
    // between stands above it.
    line(current_->time_us, text);
    current_.reset();
  }

  void interrupt(const usb::UsbmonEvent& e) {
    if (e.data.size() < kHeader || get_u16(e.data, 4) != 4) return;
    const std::uint32_t length = get_u32(e.data, 0);
    line(e.time_us, "event " + named(event_names(), get_u16(e.data, 6)) + "(" +
                        params_of(e.data, length) + ")");
  }

  std::int64_t start_;
  std::string out_;
  std::optional<Transaction> current_;
  // Outlives the transaction it came from, so that gaps are measured across finished ones.
  std::optional<std::int64_t> last_command_us_;
  std::uint64_t host_left_ = 0;
  std::uint64_t camera_left_ = 0;
};

}  // namespace

std::string recording_summary(const usb::Recording& recording) {
  Summary s(recording);
  for (const usb::UsbmonEvent& e : recording.events) s.event(e);
  std::string text = s.text();
  if (recording.truncated) text += recording.note + "\n";
  return text;
}

// CLI11 keeps a reference to file and fills it during parsing, so the string must outlive the
// parse.
void add_recording_command(CLI::App& app, std::string& file) {
  CLI::App* s = app.add_subcommand(
      "recording",
      "summarise a recording (--record): each transaction's operation, parameters, data, "
      "response and time, the events and the gaps");
  s->add_option("FILE", file, "the recording (pcapng or pcap)")->required();
}

int summarize_recording(const std::string& file) {
  try {
    // The whole text is built before anything is written, so an unreadable recording leaves
    // standard output empty.
    const std::string text = recording_summary(usb::read_recording_file(file));
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  } catch (const usb::RecordingError& e) {
    std::fprintf(stderr, "tavro-ptp recording: %s\n", e.what());
    return 2;
  }
}

}  // namespace tavro::tool
