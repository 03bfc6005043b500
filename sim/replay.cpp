// Playing a recorded session: the recording cut into exchanges (build), and
// the camera's pipes answering from them (the rest).
#include "replay.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>
#include <utility>

#include "ptp_codes.hpp"
#include "wire.hpp"

namespace tavro::sim {

namespace {

using Bytes = std::vector<std::uint8_t>;

// A host data phase is kept this far for telling two recorded ones apart.
constexpr std::size_t kDataKept = 1 << 20;
// No event container comes near this: more is taken for a broken one.
constexpr std::uint32_t kLongestEvent = 1024;
// The most data a recording may leave out (a --record-limit cap) and have
// filled in with zeros when it is played: the rest of the file says what
// the camera sent, lengths that no longer come with bytes do not.
constexpr std::uint64_t kMostFilledIn = 256ull << 20;

// USB's standard GET_DESCRIPTOR request and descriptor types. build compares them with the request
// and type bytes of a setup packet, parse_config with the second byte of a descriptor.
constexpr std::uint8_t kGetDescriptor = 6;
constexpr std::uint8_t kDescriptorDevice = 1;
constexpr std::uint8_t kDescriptorConfig = 2;
constexpr std::uint8_t kDescriptorString = 3;
constexpr std::uint8_t kDescriptorInterface = 4;
constexpr std::uint8_t kDescriptorEndpoint = 5;
constexpr std::uint8_t kStillImageClass = 6;

// Time-outs get an exception type of their own, so a caller can tell a quiet pipe from a broken
// one without looking at the code.
[[noreturn]] void throw_usb(int code) {
  if (code == usb::kErrorTimeout) throw usb::UsbTimeout();
  throw usb::UsbError(code);
}

std::string hex(std::uint32_t v, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%0*X", width, v);
  return buf;
}

const char* operation_name(std::uint16_t op) {
  switch (op) {
    case ptp::PTP_OC_GetDeviceInfo:
      return "GetDeviceInfo";
    case ptp::PTP_OC_OpenSession:
      return "OpenSession";
    case ptp::PTP_OC_CloseSession:
      return "CloseSession";
    case ptp::PTP_OC_GetStorageIDs:
      return "GetStorageIDs";
    case ptp::PTP_OC_GetStorageInfo:
      return "GetStorageInfo";
    case ptp::PTP_OC_GetObjectHandles:
      return "GetObjectHandles";
    case ptp::PTP_OC_GetObjectInfo:
      return "GetObjectInfo";
    case ptp::PTP_OC_GetObject:
      return "GetObject";
    case ptp::PTP_OC_DeleteObject:
      return "DeleteObject";
    case ptp::PTP_OC_FormatStore:
      return "FormatStore";
    case ptp::PTP_OC_GetDevicePropValue:
      return "GetDevicePropValue";
    case ptp::PANASONIC_OC_GetPropertyValue:
      return "Panasonic GetPropertyValue";
    case ptp::PANASONIC_OC_SetPropertyValue:
      return "Panasonic SetPropertyValue";
    case ptp::PANASONIC_OC_Capture:
      return "Panasonic Capture";
    case ptp::PANASONIC_OC_GetLiveViewFrame:
      return "Panasonic GetLiveViewFrame";
    default:
      return nullptr;
  }
}

// Used in log lines. An OpenSession with session 1 reads "operation 0x1002 OpenSession
// (0x00000001)"; an operation without a known name shows just its number.
std::string describe(std::uint16_t op, const std::vector<std::uint32_t>& params) {
  std::string s = "operation " + hex(op, 4);
  if (const char* name = operation_name(op)) s += std::string(" ") + name;
  s += " (";
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0) s += ", ";
    s += hex(params[i], 8);
  }
  return s + ")";
}

bool is_timeout(std::int32_t status) {
  // libusb's own time-outs cancel the transfer, which usbmon shows as
  // unlinked (-ENOENT, -ECONNRESET); the recorder writes -ETIMEDOUT.
  return status == usb::kUsbmonTimedOut || status == -2 || status == -104;
}

// A device address is unique only within its bus, so both make up the key. The defaulted ordering
// lets it index a std::map.
struct DeviceKey {
  std::uint16_t bus = 0;
  std::uint8_t device = 0;
  auto operator<=>(const DeviceKey&) const = default;
};

// What one device said about itself during the recording. For a string there are three states: no
// entry (not read), an entry with nullopt (read and refused) and an entry with bytes; build treats
// them differently for the serial number.
struct Descriptors {
  std::optional<Bytes> device;
  std::optional<usb::ConfigDescriptor> config;
  std::map<std::uint8_t, std::optional<Bytes>> strings;  // nullopt: the read failed
};

// One transfer: its submission (when the file has it) and its completion.
struct Xfer {
  // Both point into the recording's event list, so they are good only while that list lives, which
  // covers build. c is set for each transfer build makes; s stays null when the file lacks the
  // submission, hence the fallback in the accessors.
  const usb::UsbmonEvent* s = nullptr;
  const usb::UsbmonEvent* c = nullptr;
  std::uint8_t endpoint() const { return (s ? s : c)->endpoint; }
  usb::TransferType type() const { return (s ? s : c)->transfer; }
  DeviceKey key() const { return {(s ? s : c)->bus, (s ? s : c)->device}; }
};

std::string where(const usb::UsbmonEvent& e) {
  return "packet " + std::to_string(e.packet);
}

// Walks the descriptors by their length bytes. Types it does not handle, the configuration header
// among them, are stepped over, and an endpoint belongs to the interface read last before it.
// Alternate settings become entries of their own.
usb::ConfigDescriptor parse_config(const Bytes& b) {
  usb::ConfigDescriptor c;
  if (b.size() >= 6) c.value = b[5];
  std::size_t at = 0;
  while (at + 2 <= b.size()) {
    const std::size_t len = b[at];
    // A length below 2 could leave the walk standing still, and one past the end means the block
    // was cut short. What was parsed so far is kept.
    if (len < 2 || at + len > b.size()) break;
    const std::uint8_t type = b[at + 1];
    if (type == kDescriptorInterface && len >= 9) {
      usb::InterfaceDescriptor i;
      i.number = b[at + 2];
      i.alternate_setting = b[at + 3];
      i.interface_class = b[at + 5];
      i.interface_subclass = b[at + 6];
      i.interface_protocol = b[at + 7];
      c.interfaces.push_back(i);
    } else if (type == kDescriptorEndpoint && len >= 7 && !c.interfaces.empty()) {
      usb::EndpointDescriptor ep;
      ep.address = b[at + 2];
      ep.attributes = b[at + 3];
      ep.max_packet_size = static_cast<std::uint16_t>(b[at + 4] | (b[at + 5] << 8));
      c.interfaces.back().endpoints.push_back(ep);
    }
    at += len;
  }
  return c;
}

// The pointer goes into c and is valid no longer than c is. With several matches the first one
// counts.
const usb::InterfaceDescriptor* still_image_interface(const usb::ConfigDescriptor& c) {
  for (const auto& i : c.interfaces) {
    if (i.interface_class == kStillImageClass) return &i;
  }
  return nullptr;
}

// Zero in bulk_in or bulk_out stands for "not found", which build refuses. The 512 holds when the
// recording has no descriptors to give the packet size.
struct Pipes {
  std::uint8_t bulk_in = 0;
  std::uint8_t bulk_out = 0;
  std::optional<std::uint8_t> interrupt;
  std::uint16_t packet_size = 512;
};

// The low two attribute bits give the kind (2 bulk, 3 interrupt) and bit 7 of the address the
// direction: address 0x81 with attributes 2 becomes bulk_in. If a kind occurs twice, the later
// endpoint wins.
Pipes pipes_of(const usb::InterfaceDescriptor& i) {
  Pipes p;
  for (const auto& ep : i.endpoints) {
    const unsigned kind = ep.attributes & 3u;
    const bool in = (ep.address & 0x80) != 0;
    if (kind == 2 && in) {
      p.bulk_in = ep.address;
      // The low 11 bits hold the packet size; the higher ones carry other information. A zero
      // keeps the default, since deliver divides by this number.
      if ((ep.max_packet_size & 0x7FF) != 0) p.packet_size = ep.max_packet_size & 0x7FF;
    } else if (kind == 2) {
      p.bulk_out = ep.address;
    } else if (kind == 3 && in) {
      p.interrupt = ep.address;
    }
  }
  return p;
}

// Takes little-endian UTF-16 units and keeps ASCII alone: bytes 41 00 E9 00 give "A?". An odd last
// byte is dropped.
std::string utf8_of(const Bytes& units) {
  std::string s;
  for (std::size_t i = 0; i + 1 < units.size(); i += 2) {
    const unsigned u = units[i] | (units[i + 1] << 8);
    if (u < 0x80) {
      s += static_cast<char>(u);
    } else {
      s += '?';
    }
  }
  return s;
}

}  // namespace

// A file that cannot be read as a recording ends in the same exception type as one that build
// rejects, so a caller has one type to catch for both.
std::shared_ptr<Replay> Replay::load(const std::string& path) {
  try {
    return std::make_shared<Replay>(usb::read_recording_file(path), path);
  } catch (const usb::RecordingError& e) {
    throw std::invalid_argument(e.what());
  }
}

// Messages go to stderr until set_log replaces the function. The note on a truncated recording is
// set after build has succeeded; the recording is still played as far as it goes.
Replay::Replay(const usb::Recording& recording, std::string name)
    : name_(std::move(name)),
      log_([](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }) {
  build(recording);
  if (recording.truncated) note_ = name_ + ": " + recording.note + "; replaying them";
}

Replay::~Replay() = default;

// find and answer_missing call log_ with mutex_ held, so the function given here runs inside that
// lock and should not call back into this object.
void Replay::set_log(std::function<void(const std::string&)> log) {
  std::lock_guard lock(mutex_);
  log_ = std::move(log);
}

// ---- Building ----

void Replay::build(const usb::Recording& recording) {
  // build works in stages that rest on each other: pair the transfers, collect descriptors, choose
  // the camera and its pipes, then cut the camera's transfers into exchanges. Any refusal on the
  // way leaves through this helper as std::invalid_argument with the recording's name in front.
  const auto fail = [&](const std::string& why) {
    throw std::invalid_argument(name_ + ": " + why);
  };

  // Submissions and completions paired by their ID, in the order of the
  // completions (which is the order data came in).
  std::vector<Xfer> xfers;
  std::map<std::uint64_t, const usb::UsbmonEvent*> submitted;
  for (const usb::UsbmonEvent& e : recording.events) {
    if (e.type == 'S') {
      submitted[e.id] = &e;
      continue;
    }
    Xfer x;
    x.c = &e;
    if (auto it = submitted.find(e.id); it != submitted.end()) {
      x.s = it->second;
      // usbmon's IDs are reused for later transfers. Without the erase, a later completion whose
      // submission is absent would be paired with this old one.
      submitted.erase(it);
    }
    xfers.push_back(x);
  }

  // The descriptors each device gave.
  std::map<DeviceKey, Descriptors> described;
  std::map<DeviceKey, std::size_t> bulk_count;
  for (const Xfer& x : xfers) {
    if (x.type() == usb::TransferType::kBulk) ++bulk_count[x.key()];
    if (x.type() != usb::TransferType::kControl || !x.s || !x.s->has_setup) continue;
    const auto& setup = x.s->setup;
    // 0x80 is a standard request to the device itself, with data coming in. Class and vendor
    // requests and those to an interface are passed over.
    if (setup[0] != 0x80 || setup[1] != kGetDescriptor) continue;
    Descriptors& d = described[x.key()];
    const bool ok = x.c->status == 0;
    const Bytes& data = x.c->data;
    // The value field is little-endian: its high byte, setup[3], is the descriptor type and its
    // low byte, setup[2], the index.
    switch (setup[3]) {
      case kDescriptorDevice:
        // 18 bytes is a whole device descriptor. The code below reads up to byte 16 without a
        // further check, so a shorter read must not get in.
        if (ok && data.size() >= 18) d.device = data;
        break;
      case kDescriptorConfig:
        // Hosts commonly read the 9-byte header first to learn the full length. That gives a
        // configuration without interfaces, which the longer read after it replaces.
        if (ok && data.size() >= 9) d.config = parse_config(data);
        break;
      case kDescriptorString:
        if (ok && data.size() >= 2) {
          // The first two bytes are the string descriptor's length and type, not text.
          d.strings[setup[2]] = Bytes(data.begin() + 2, data.end());
        } else if (!ok) {
          d.strings[setup[2]] = std::nullopt;
        }
        break;
      default:
        break;
    }
  }

  // The camera: the still-image device that carried the most bulk transfers;
  // without descriptors, the device that carried the most.
  std::optional<DeviceKey> chosen;
  std::size_t most = 0;
  for (const auto& [key, d] : described) {
    if (!d.config || !still_image_interface(*d.config)) continue;
    const std::size_t n = bulk_count[key];
    // On a tie the device that comes first stays, which is the lower bus and then the lower
    // address, as the map is sorted.
    if (!chosen || n > most) {
      chosen = key;
      most = n;
    }
  }
  Pipes pipes;
  identity_ = UsbIdentity{};
  if (chosen) {
    const Descriptors& d = described[*chosen];
    const usb::InterfaceDescriptor& ptp = *still_image_interface(*d.config);
    pipes = pipes_of(ptp);
    identity_.configuration_value = d.config->value;
    identity_.interface_number = ptp.number;
    identity_.interface_class = ptp.interface_class;
    identity_.interface_subclass = ptp.interface_subclass;
    identity_.interface_protocol = ptp.interface_protocol;
    for (const auto& i : d.config->interfaces) {
      // Alternate settings of the camera's own interface carry the same number; comparing numbers
      // keeps them from being listed as extra interfaces.
      if (&i != &ptp && i.number != ptp.number) identity_.extra_interfaces.push_back(i);
    }
    if (d.device) {
      // Little-endian at bytes 8 to 11: 34 12 at byte 8 gives the vendor ID 0x1234.
      identity_.vendor_id = static_cast<std::uint16_t>((*d.device)[8] | ((*d.device)[9] << 8));
      identity_.product_id = static_cast<std::uint16_t>((*d.device)[10] | ((*d.device)[11] << 8));
      const std::uint8_t serial_index = (*d.device)[16];
      identity_.serial_index = serial_index;
      // Index 0 means that the device has no serial string. A string that was asked for and
      // refused is replayed as a failing read, while one that was not asked for leaves both serial
      // fields at their defaults.
      if (serial_index != 0) {
        if (auto it = d.strings.find(serial_index); it != d.strings.end()) {
          if (it->second) {
            identity_.serial_units = *it->second;
            identity_.serial = utf8_of(*it->second);
          } else {
            identity_.serial_read_fails = true;
          }
        }
      }
    }
    // Strings 1 and 2 are taken as manufacturer and product. An index that the device descriptor
    // gives to the serial number is passed over, so the serial does not turn up as a name.
    for (std::uint8_t index : {std::uint8_t{1}, std::uint8_t{2}}) {
      auto it = d.strings.find(index);
      if (it == d.strings.end() || !it->second) continue;
      if (identity_.serial_index && *identity_.serial_index == index) continue;
      (index == 1 ? identity_.manufacturer : identity_.product) = utf8_of(*it->second);
    }
  } else {
    // This serves a recording started after the camera was plugged in. most is still 0 here, and
    // the identity keeps its defaults for the vendor, product and interface fields.
    for (const auto& [key, n] : bulk_count) {
      if (!chosen || n > most) {
        chosen = key;
        most = n;
      }
    }
    if (!chosen) {
      fail(
          "no still-image camera in the recording: no configuration descriptor with an "
          "interface of class 6, and no bulk transfers");
    }
    // With no endpoint descriptors, the addresses come from the traffic: bit 7 tells the
    // direction, and the last endpoint seen in a direction wins.
    for (const Xfer& x : xfers) {
      if (x.key() != *chosen) continue;
      const bool in = (x.endpoint() & 0x80) != 0;
      if (x.type() == usb::TransferType::kBulk)
        (in ? pipes.bulk_in : pipes.bulk_out) = x.endpoint();
      if (x.type() == usb::TransferType::kInterrupt && in) pipes.interrupt = x.endpoint();
    }
  }
  if (pipes.bulk_in == 0 || pipes.bulk_out == 0) {
    fail("the recorded camera has no bulk endpoint in each direction");
  }
  identity_.bus = static_cast<std::uint8_t>(chosen->bus);
  identity_.address = chosen->device;
  identity_.bulk_in_endpoint = pipes.bulk_in;
  identity_.bulk_out_endpoint = pipes.bulk_out;
  identity_.has_interrupt_endpoint = pipes.interrupt.has_value();
  if (pipes.interrupt) identity_.interrupt_endpoint = *pipes.interrupt;
  identity_.bulk_packet_size = pipes.packet_size;
  packet_size_ = pipes.packet_size;

  // The exchanges.
  Exchange* current = nullptr;
  // current takes what the camera sends, data_target the payload of the host's data phase. They
  // can differ, because a data container is matched by transaction ID. host_data_left counts the
  // payload bytes still to come in later transfers.
  Exchange* data_target = nullptr;
  std::uint64_t host_data_left = 0;
  Bytes event_bytes;
  bool unplugged = false;
  std::uint64_t filled_in = 0;
  // The last item of an exchange while it can still grow: not a fault, and not yet ended by a
  // short or zero-length packet.
  const auto open_segment = [](Exchange& e) -> Item* {
    if (e.answer.empty()) return nullptr;
    Item& last = e.answer.back();
    return last.fault == 0 && !last.ends ? &last : nullptr;
  };
  for (const Xfer& x : xfers) {
    if (x.key() != *chosen) continue;
    const usb::UsbmonEvent& c = *x.c;
    const std::uint8_t ep = x.endpoint();
    if (x.type() == usb::TransferType::kBulk && ep == pipes.bulk_out) {
      if (!x.s) continue;  // its data went with a submission the file lacks
      const usb::UsbmonEvent& s = *x.s;
      const std::span<const std::uint8_t> data(s.data);
      if (host_data_left > 0) {
        // Counted by the transfer's real length, not by the bytes in the file, so a capped
        // recording stays in step with the container.
        const std::uint64_t take = std::min<std::uint64_t>(s.length, host_data_left);
        host_data_left -= take;
        if (data_target && data_target->data.size() < kDataKept) {
          const std::size_t n = std::min(data.size(), kDataKept - data_target->data.size());
          data_target->data.insert(data_target->data.end(), data.begin(), data.begin() + n);
        }
        continue;
      }
      if (s.length == 0) continue;  // a zero-length packet that ends a data phase
      if (data.size() < ptp::PTP_USB_HEADER_SIZE) {
        fail(where(s) + ": the host's container begins with " + std::to_string(data.size()) +
             " bytes, short of its 12-byte header");
      }
      // The 12 bytes checked above cover all four header fields: length at 0, type at 4, code at 6
      // and transaction ID at 8.
      const std::uint32_t length = *wire::get_u32(data, 0);
      const std::uint16_t type = *wire::get_u16(data, 4);
      const std::uint16_t code = *wire::get_u16(data, 6);
      const std::uint32_t tid = *wire::get_u32(data, 8);
      if (type == ptp::PTP_USB_CONTAINER_COMMAND) {
        // A command has to come whole in one transfer, and its parameters are 4 bytes wide: a
        // length of 16 means one parameter, while 14 is refused.
        if (length < ptp::PTP_USB_HEADER_SIZE || length > s.length || length > data.size() ||
            (length - ptp::PTP_USB_HEADER_SIZE) % 4 != 0) {
          fail(where(s) + ": a command container whose length field says " +
               std::to_string(length) + " in a transfer of " + std::to_string(s.length) + " bytes");
        }
        Exchange& e = exchanges_.emplace_back();
        e.op = code;
        e.tid = tid;
        for (std::size_t at = ptp::PTP_USB_HEADER_SIZE; at < length; at += 4) {
          e.params.push_back(*wire::get_u32(data, at));
        }
        // The completion of the command is the zero point for the offsets of its events.
        e.time_us = c.time_us;
        if (c.status != 0) {
          e.write_fault = usb::error_code_of_usbmon_status(c.status);
          if (e.write_fault == usb::kErrorNoDevice) unplugged = true;
        }
        // Both pointers are set anew right after the list has grown, so neither is used across a
        // growth that could move the exchanges.
        current = &e;
        data_target = nullptr;
      } else if (type == ptp::PTP_USB_CONTAINER_DATA) {
        if (length < ptp::PTP_USB_HEADER_SIZE) {
          fail(where(s) + ": a data container whose length field says " + std::to_string(length));
        }
        data_target = nullptr;
        // Searched from the newest back, because transaction IDs can repeat within a recording,
        // for instance when a session starts again.
        for (auto it = exchanges_.rbegin(); it != exchanges_.rend(); ++it) {
          if (it->tid == tid) {
            data_target = &*it;
            break;
          }
        }
        if (!data_target) continue;
        data_target->sends_data = true;
        const std::size_t present = std::min<std::size_t>(data.size(), length);
        data_target->data.assign(
            data.begin() + ptp::PTP_USB_HEADER_SIZE,
            data.begin() + static_cast<std::ptrdiff_t>(std::min(present, kDataKept)));
        // The header may travel alone: a length of 20 in a 12-byte transfer leaves 8 bytes for the
        // transfers that follow.
        host_data_left = length > s.length ? length - s.length : 0;
      }
    } else if (x.type() == usb::TransferType::kBulk && ep == pipes.bulk_in) {
      if (!current) continue;  // before the first command: nothing asked for it
      const std::uint32_t n = c.length;
      // Without the submission the requested size is unknown. Taking n for it keeps the read from
      // counting as short, so the item stays open.
      const std::uint32_t asked = x.s ? x.s->length : n;
      if (c.status == 0) {
        Bytes bytes = c.data;
        if (bytes.size() < n) {  // capped by --record-limit
          // The total runs over the whole recording, so many small gaps count against the limit
          // just as one large gap does.
          filled_in += n - bytes.size();
          if (filled_in > kMostFilledIn) {
            fail(where(c) + ": the recording leaves out more than " +
                 std::to_string(kMostFilledIn >> 20) +
                 " MiB of the camera's data (a --record-limit cap), too much to fill in");
          }
          bytes.resize(n, 0);
        }
        if (n == 0) {
          // A zero-length packet: it ends the camera's transfer.
          if (Item* open = open_segment(*current)) {
            open->ends = true;
          } else if (current->answer.empty() && exchanges_.size() >= 2 &&
                     open_segment(exchanges_[exchanges_.size() - 2])) {
            // The packet came after the next command had already gone out. That command has no
            // answer yet, so the packet closes the previous exchange's data.
            open_segment(exchanges_[exchanges_.size() - 2])->ends = true;
          } else {
            // Nothing is open to be closed, so the packet becomes an empty item of its own, which
            // deliver hands out as a read of 0 bytes.
            Item zlp;
            zlp.ends = true;
            current->answer.push_back(std::move(zlp));
          }
          continue;
        }
        Item* open = open_segment(*current);
        if (!open) {
          current->answer.emplace_back();
          open = &current->answer.back();
        }
        open->bytes.insert(open->bytes.end(), bytes.begin(), bytes.end());
        // A read that comes back short ended the camera's transfer. One that was filled leaves the
        // item open, and the next read's bytes join it; that way the playing host may use buffers
        // of another size than the recorded one.
        if (n < asked) open->ends = true;
      } else {
        Item fault;
        fault.fault =
            is_timeout(c.status) ? usb::kErrorTimeout : usb::error_code_of_usbmon_status(c.status);
        if (fault.fault == usb::kErrorNoDevice) unplugged = true;
        current->answer.push_back(std::move(fault));
      }
    } else if (x.type() == usb::TransferType::kInterrupt && pipes.interrupt &&
               ep == *pipes.interrupt) {
      if (c.status != 0) {
        // Other failures on the interrupt pipe are skipped. A vanished device is noted here just
        // when no bulk transfer has shown it already; otherwise it would be played twice.
        if (usb::error_code_of_usbmon_status(c.status) == usb::kErrorNoDevice && !unplugged &&
            current) {
          current->unplug_after = true;
          unplugged = true;
        }
        continue;
      }
      // Events are put together from the transfers they came in: a 16-byte event sent as 8 and 8
      // waits at the break below after the first part and is cut out after the second.
      event_bytes.insert(event_bytes.end(), c.data.begin(), c.data.end());
      while (event_bytes.size() >= 4) {
        const std::uint32_t length = *wire::get_u32(event_bytes, 0);
        std::size_t take = length;
        if (length < ptp::PTP_USB_HEADER_SIZE || length > kLongestEvent) {
          take = event_bytes.size();  // no container: sent on as it came
        } else if (event_bytes.size() < length) {
          break;
        }
        // Events before the first command have no exchange to hang on and are dropped. The offset
        // is held at 0 or more in case the event's time lies before the command's.
        if (current) {
          current->events.push_back(
              {Bytes(event_bytes.begin(), event_bytes.begin() + static_cast<std::ptrdiff_t>(take)),
               std::max<std::int64_t>(0, c.time_us - current->time_us)});
        }
        event_bytes.erase(event_bytes.begin(),
                          event_bytes.begin() + static_cast<std::ptrdiff_t>(take));
      }
    }
  }

  for (Exchange& e : exchanges_) {
    // Time-outs after the last thing the camera sent are the host waiting
    // for nothing more: an empty pipe times out by itself.
    while (!e.answer.empty() && e.answer.back().fault == usb::kErrorTimeout) e.answer.pop_back();
    // Done last, because the patches refer to items by index and the answer must not change after
    // this.
    find_patches(e);
  }
}

// Where the answer's containers carry the recorded transaction ID (and an
// OpenSession's refusal the session ID), walking the containers by their
// length fields across the items; a length that makes no sense ends the walk
// and the rest goes as recorded.
void Replay::find_patches(Exchange& e) {
  std::vector<std::pair<std::size_t, std::size_t>> place;  // stream offset -> item, offset
  // starts holds the stream offset at which an item begins, so that the walk can treat the answer
  // as one run of bytes.
  std::vector<std::size_t> starts;
  std::size_t total = 0;
  for (std::size_t i = 0; i < e.answer.size(); ++i) {
    starts.push_back(total);
    total += e.answer[i].bytes.size();
  }
  // For items of 12 and 100 bytes starts is 0 and 12, so offset 20 gives item 1, byte 8. The
  // offset must lie below total.
  const auto locate = [&](std::size_t at) {
    std::size_t i = 0;
    while (i + 1 < starts.size() && starts[i + 1] <= at) ++i;
    while (i < e.answer.size() && e.answer[i].bytes.size() <= at - starts[i]) ++i;
    return std::pair<std::size_t, std::size_t>(i, at - starts[i]);
  };
  const auto byte = [&](std::size_t at) {
    const auto [i, off] = locate(at);
    return e.answer[i].bytes[off];
  };
  // Read byte by byte, since a field may begin in one item and end in the next.
  const auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v |= static_cast<std::uint32_t>(byte(at + k)) << (8 * k);
    return v;
  };
  const auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(byte(at) | (byte(at + 1) << 8));
  };
  const auto patch = [&](std::size_t at, bool session, std::uint32_t recorded) {
    const auto [i, off] = locate(at);
    // A field split across two items is left as it was.
    if (off + 4 <= e.answer[i].bytes.size()) e.patches.push_back({i, off, session, recorded});
  };
  std::size_t at = 0;
  // at does not pass total, because a container longer than the rest ends the walk below; the
  // subtraction therefore cannot wrap.
  while (total - at >= ptp::PTP_USB_HEADER_SIZE) {
    const std::uint32_t length = u32(at);
    if (length < ptp::PTP_USB_HEADER_SIZE) break;
    const std::uint16_t type = u16(at + 4);
    patch(at + 8, false, u32(at + 8));
    if (type == ptp::PTP_USB_CONTAINER_RESPONSE && e.op == ptp::PTP_OC_OpenSession &&
        u16(at + 6) == ptp::PTP_RC_SessionAlreadyOpen && length >= 16 && total - at >= 16) {
      patch(at + 12, true, u32(at + 12));
    }
    if (length > total - at) break;
    // A data container of 1036 bytes followed by a 12-byte response gets patches at stream offsets
    // 8 and 1044.
    at += length;
  }
}

// ---- Playing ----

std::optional<std::size_t> Replay::find(const Command& c, const Bytes* data) {
  // The host picks its own session ID, so OpenSession matches whatever its parameters are; answer
  // then notes which live session stands for the recorded one.
  const bool any_params = c.op == ptp::PTP_OC_OpenSession;
  const auto fits = [&](const Exchange& e) {
    if (e.used || e.op != c.op) return false;
    if (!any_params && e.params != c.params) return false;
    // With data null the data phase has not come yet, and the operation and parameters decide
    // alone. on_data_done searches again with the payload.
    if (data && e.sends_data && e.data != *data) return false;
    return true;
  };
  for (std::size_t i = cursor_; i < exchanges_.size(); ++i) {
    if (fits(exchanges_[i])) return i;
  }
  // Nothing ahead fits, so a host that asks in another order than the recorded one may still get
  // an exchange that was passed over earlier.
  for (std::size_t i = 0; i < cursor_ && i < exchanges_.size(); ++i) {
    if (fits(exchanges_[i])) return i;
  }
  // In step with the recording, only a parameter (or the data) differs.
  for (std::size_t i = cursor_; i < exchanges_.size(); ++i) {
    if (exchanges_[i].used) continue;
    // Just the next unused exchange is considered here. If its operation differs too, the host has
    // left the recording's path and gets no recorded answer.
    if (exchanges_[i].op != c.op) return std::nullopt;
    if (log_) {
      log_("tavro replay: " + name_ + ": " + describe(c.op, c.params) +
           " answered as the recording's next exchange, " +
           describe(exchanges_[i].op, exchanges_[i].params));
    }
    return i;
  }
  return std::nullopt;
}

void Replay::bulk_out(std::span<const std::uint8_t> data) {
  std::shared_ptr<const std::function<void()>> hook;
  {
    std::lock_guard lock(mutex_);
    if (gone_) throw usb::UsbError(usb::kErrorNoDevice);
    // While a data phase is open, what the host writes is payload and is not looked at for a
    // header, even if it resembles one.
    if (host_data_left_ > 0) {
      const std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), host_data_left_));
      if (host_data_.size() < kDataKept) {
        const std::size_t n = std::min(take, kDataKept - host_data_.size());
        host_data_.insert(host_data_.end(), data.begin(),
                          data.begin() + static_cast<std::ptrdiff_t>(n));
      }
      host_data_left_ -= take;
      if (host_data_left_ == 0) on_data_done();
    } else if (data.size() >= ptp::PTP_USB_HEADER_SIZE) {
      const std::uint32_t length = *wire::get_u32(data, 0);
      const std::uint16_t type = *wire::get_u16(data, 4);
      Command c;
      c.op = *wire::get_u16(data, 6);
      c.tid = *wire::get_u32(data, 8);
      if (type == ptp::PTP_USB_CONTAINER_COMMAND && length >= ptp::PTP_USB_HEADER_SIZE) {
        // A new command drops one that was still waiting for its data phase, so a late payload
        // cannot answer the old command.
        awaiting_data_.reset();
        const std::size_t used = std::min<std::size_t>(data.size(), length);
        // PTP allows five parameters at most. The bound on used keeps the reads inside both the
        // container and the bytes that were written.
        for (std::size_t at = ptp::PTP_USB_HEADER_SIZE; at + 4 <= used && c.params.size() < 5;
             at += 4) {
          c.params.push_back(*wire::get_u32(data, at));
        }
        try {
          on_command(c);
        } catch (...) {
          if (notify_) {
            notify_ = false;
            hook = hook_;
          }
          if (hook && *hook) (*hook)();
          throw;
        }
      } else if (type == ptp::PTP_USB_CONTAINER_DATA && length >= ptp::PTP_USB_HEADER_SIZE) {
        const std::size_t present = std::min<std::size_t>(data.size(), length);
        host_data_.assign(data.begin() + ptp::PTP_USB_HEADER_SIZE,
                          data.begin() + static_cast<std::ptrdiff_t>(std::min(present, kDataKept)));
        host_data_left_ = length > data.size() ? length - data.size() : 0;
        if (host_data_left_ == 0) on_data_done();
      }
    }
    if (notify_) {
      notify_ = false;
      hook = hook_;
    }
  }
  // The lock has been released by here, so the hook may call back into this object, for example to
  // read the answer.
  if (hook && *hook) (*hook)();
}

void Replay::on_command(const Command& c) {
  const std::optional<std::size_t> found = find(c, nullptr);
  if (!found) {
    answer_missing(c, false);
    return;
  }
  // An exchange whose command write failed had nothing after it to wait for, so it goes straight
  // to answer, which throws the recorded error.
  if (exchanges_[*found].sends_data && exchanges_[*found].write_fault == 0) {
    // Which recorded exchange it is depends on the data phase too.
    awaiting_data_ = c;
    return;
  }
  answer(*found, c);
}

void Replay::on_data_done() {
  if (!awaiting_data_) return;  // a data phase no command waits for
  const Command c = *awaiting_data_;
  awaiting_data_.reset();
  // The second search can settle on another exchange than on_command found, since several may
  // share operation and parameters and differ in payload.
  if (const auto found = find(c, &host_data_)) {
    answer(*found, c);
  } else {
    answer_missing(c, true);
  }
}

void Replay::answer(std::size_t index, const Command& c) {
  Exchange& e = exchanges_[index];
  // Exchanges passed over: their events still come (the camera sent them
  // whatever the host asked in between).
  for (std::size_t i = cursor_; i < index; ++i) {
    if (!exchanges_[i].used) schedule_events(exchanges_[i]);
  }
  e.used = true;
  // This moves the cursor back when find chose an earlier exchange. The used flag keeps those
  // already played from matching again.
  cursor_ = index + 1;
  // Has to come before the patches and the events below, which look up the live transaction ID by
  // the recorded one.
  tids_[e.tid] = c.tid;
  if (c.op == ptp::PTP_OC_OpenSession && !e.params.empty() && !c.params.empty()) {
    sessions_[e.params[0]] = c.params[0];
  }
  // The command's write itself fails, so no answer is queued. For a vanished device the state
  // changes first, and later calls then fail as well.
  if (e.write_fault != 0) {
    if (e.write_fault == usb::kErrorNoDevice) go_away();
    throw_usb(e.write_fault);
  }
  const std::size_t first = queue_.size();
  // The queue gets copies, so the patches below change what is sent and leave the recording as it
  // was. They count items from the start of this exchange, hence first.
  for (const Item& item : e.answer) queue_.push_back(item);
  for (const Patch& p : e.patches) {
    const auto& map = p.session ? sessions_ : tids_;
    const auto it = map.find(p.recorded);
    if (it == map.end()) continue;
    wire::store_u32(queue_[first + p.item].bytes.data() + p.at, it->second);
  }
  schedule_events(e);
  // With an answer queued, the camera stays until the host has read it all; bulk_in_into then
  // completes the unplugging. With nothing queued it goes at once.
  if (e.unplug_after) {
    if (queue_.size() == first) {
      go_away();
    } else {
      unplug_when_read_ = true;
    }
  }
  notify_ = true;
}

// Makes up a 12-byte response without parameters, under the live transaction ID. An operation that
// occurs anywhere in the recording gets GeneralError, one that does not gets
// OperationNotSupported. The cursor stays put, so the following commands can still match.
void Replay::answer_missing(const Command& c, bool data_differs) {
  bool recorded = false;
  for (const Exchange& e : exchanges_) recorded = recorded || e.op == c.op;
  const std::uint16_t code =
      recorded ? ptp::PTP_RC_GeneralError : ptp::PTP_RC_OperationNotSupported;
  if (log_) {
    log_("tavro replay: " + name_ + ": the recording has no answer for " +
         describe(c.op, c.params) + (data_differs ? " with this data phase" : "") + ": answered " +
         hex(code, 4) + (recorded ? " GeneralError" : " OperationNotSupported"));
  }
  Item response;
  response.bytes.resize(ptp::PTP_USB_HEADER_SIZE);
  wire::store_u32(response.bytes.data(), ptp::PTP_USB_HEADER_SIZE);
  wire::store_u16(response.bytes.data() + 4, ptp::PTP_USB_CONTAINER_RESPONSE);
  wire::store_u16(response.bytes.data() + 6, code);
  wire::store_u32(response.bytes.data() + 8, c.tid);
  response.ends = true;
  queue_.push_back(std::move(response));
  notify_ = true;
}

void Replay::schedule_events(Exchange& e) {
  // An exchange can come here twice, first when it is passed over and again when a later command
  // goes back to it. Its events are to be sent once.
  if (e.events_sent) return;
  e.events_sent = true;
  const Clock::time_point now = Clock::now();
  for (const Event& recorded : e.events) {
    PendingEvent p;
    p.due = now + std::chrono::microseconds(recorded.offset_us);
    p.bytes = recorded.bytes;
    if (p.bytes.size() >= ptp::PTP_USB_HEADER_SIZE) {
      // An event that names a recorded transaction gets the live ID. If that transaction has not
      // been played, the recorded ID stays.
      const std::uint32_t tid = *wire::get_u32(p.bytes, 8);
      if (const auto it = tids_.find(tid); it != tids_.end()) {
        wire::store_u32(p.bytes.data() + 8, it->second);
      }
    }
    // upper_bound puts an event behind those with the same due time, so equal times keep the order
    // in which they were scheduled.
    auto at =
        std::upper_bound(events_.begin(), events_.end(), p.due,
                         [](Clock::time_point t, const PendingEvent& q) { return t < q.due; });
    // An event already half read stays first.
    if (at == events_.begin() && !events_.empty() && events_.front().sent > 0) ++at;
    events_.insert(at, std::move(p));
  }
  if (!e.events.empty()) {
    // The counter tells wait_event that its wake-up time may be out of date; a notification alone
    // would not satisfy its predicate.
    ++event_changes_;
    event_cv_.notify_all();
    notify_ = true;
  }
}

// Needs mutex_ held by the caller. Queued answers and events stay where they are, but reads,
// writes and event calls test gone_ first and throw.
void Replay::go_away() {
  gone_ = true;
  unplug_when_read_ = false;
  ++event_changes_;
  event_cv_.notify_all();
  notify_ = true;
}

// Hands over one read's worth, packet by packet as a host controller would, and stops at a short
// packet, a full buffer, a fault or the end of the queue. With 512-byte packets, a 1000-byte item
// fills a 1024-byte buffer with 512 and 488 bytes and returns 1000.
std::size_t Replay::deliver(std::span<std::uint8_t> out) {
  std::size_t n = 0;
  while (!queue_.empty()) {
    Item& it = queue_.front();
    if (it.fault != 0) return n;  // the transfer ends; the next read fails
    const std::size_t left = it.bytes.size() - it.sent;
    if (left == 0) {
      const bool zero_length_packet = it.ends && it.bytes.size() % packet_size_ == 0;
      // A 1024-byte item read into 1024 bytes fills the buffer before its closing zero-length
      // packet is seen. The item stays queued, and the next read returns 0. A larger buffer takes
      // both in one read.
      if (zero_length_packet && n == out.size() && n > 0) return n;  // for the next read
      queue_.pop_front();
      if (zero_length_packet || it.ends) return n;
      continue;  // the camera's transfer goes on with what comes next
    }
    const std::size_t room = out.size() - n;
    if (room == 0) return n;
    const std::size_t packet = std::min<std::size_t>(packet_size_, left);
    if (packet > room) {
      // The camera's packet does not fit what is left of the buffer: the
      // host's controller reports an overflow and the packet is lost.
      std::memcpy(out.data() + n, it.bytes.data() + it.sent, room);
      // The whole packet counts as sent: with room for 100 bytes of a 512-byte packet, the other
      // 412 do not come again.
      it.sent += packet;
      // An item that still owes a zero-length packet stays in the queue, so that the next read can
      // return it.
      if (it.sent == it.bytes.size() && (!it.ends || it.bytes.size() % packet_size_ != 0)) {
        queue_.pop_front();
      }
      throw usb::UsbError(usb::kErrorOverflow);
    }
    std::memcpy(out.data() + n, it.bytes.data() + it.sent, packet);
    it.sent += packet;
    n += packet;
    if (packet < packet_size_) {  // a short packet ends the transfer
      if (it.sent == it.bytes.size()) queue_.pop_front();
      return n;
    }
  }
  return n;
}

// nullopt means that nothing is queued, while 0 is a zero-length packet the camera did send. A
// recorded fault is taken off the queue and reported once.
std::optional<std::size_t> Replay::bulk_in_into(std::span<std::uint8_t> out) {
  std::shared_ptr<const std::function<void()>> hook;
  std::optional<std::size_t> result;
  int fault = 0;
  {
    std::lock_guard lock(mutex_);
    if (gone_) throw usb::UsbError(usb::kErrorNoDevice);
    if (queue_.empty()) return std::nullopt;
    if (queue_.front().fault != 0) {
      fault = queue_.front().fault;
      queue_.pop_front();
      if (fault == usb::kErrorNoDevice) go_away();
    } else {
      try {
        result = deliver(out);
      } catch (const usb::UsbError&) {
        // An overflow can use up the last item too, so a pending unplug has to be checked on this
        // path as well.
        if (unplug_when_read_ && queue_.empty()) go_away();
        throw;
      }
    }
    if (unplug_when_read_ && queue_.empty()) go_away();
    if (notify_) {
      notify_ = false;
      hook = hook_;
    }
  }
  // The hook runs before the fault is thrown, so whoever waits on it also hears of an unplug that
  // this read set off.
  if (hook && *hook) (*hook)();
  if (fault != 0) throw_usb(fault);
  return result;
}

// True also when a fault or a zero-length packet is next: a read would then have a result, though
// perhaps no bytes.
bool Replay::bulk_in_ready() const {
  std::lock_guard lock(mutex_);
  return !queue_.empty();
}

std::optional<Bytes> Replay::take_event(std::size_t max_len) {
  std::lock_guard lock(mutex_);
  if (gone_) throw usb::UsbError(usb::kErrorNoDevice);
  if (events_.empty()) return std::nullopt;
  PendingEvent& e = events_.front();
  // The due time matters just for the first part. Once an event is partly read, the rest follows
  // at once: 16 bytes with a max_len of 8 take two calls.
  if (e.sent == 0 && e.due > Clock::now()) return std::nullopt;
  const std::size_t n = std::min(max_len, e.bytes.size() - e.sent);
  Bytes bytes(e.bytes.begin() + static_cast<std::ptrdiff_t>(e.sent),
              e.bytes.begin() + static_cast<std::ptrdiff_t>(e.sent + n));
  e.sent += n;
  if (e.sent == e.bytes.size()) events_.pop_front();
  return bytes;
}

std::optional<Replay::Clock::time_point> Replay::next_event_due() const {
  std::lock_guard lock(mutex_);
  if (events_.empty()) return std::nullopt;
  // The rest of a half-read event is due immediately, whatever its original time was.
  return events_.front().sent > 0 ? Clock::now() : events_.front().due;
}

std::optional<Bytes> Replay::wait_event(std::size_t max_len, Clock::time_point deadline,
                                        StopToken stop) {
  // Set up before the lock below and destroyed after it, so this thread does not hold mutex_ while
  // the callback is registered or removed; the callback takes mutex_ itself. Taking it there keeps
  // a stop request from falling between the predicate's check and the wait.
  const StopCallback wake_on_stop(stop, [this] {
    std::lock_guard lock(mutex_);
    event_cv_.notify_all();
  });
  std::unique_lock lock(mutex_);
  for (;;) {
    // The order of the checks decides: an unplug beats a waiting event, and an event that is due
    // is still handed out when a stop was requested or the deadline has passed.
    if (gone_) throw usb::UsbError(usb::kErrorNoDevice);
    if (!events_.empty()) {
      PendingEvent& e = events_.front();
      if (e.sent > 0 || e.due <= Clock::now()) {
        const std::size_t n = std::min(max_len, e.bytes.size() - e.sent);
        Bytes bytes(e.bytes.begin() + static_cast<std::ptrdiff_t>(e.sent),
                    e.bytes.begin() + static_cast<std::ptrdiff_t>(e.sent + n));
        e.sent += n;
        if (e.sent == e.bytes.size()) events_.pop_front();
        return bytes;
      }
    }
    if (stop.stop_requested()) return std::nullopt;
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    auto wake = deadline;
    // Sleeps until the first event is due or the deadline, whichever is sooner. If an earlier
    // event is scheduled meanwhile, event_changes_ differs from seen, the wait ends and the loop
    // works out a new time.
    if (!events_.empty() && events_.front().due < wake) wake = events_.front().due;
    const std::uint64_t seen = event_changes_;
    event_cv_.wait_until(lock, wake,
                         [&] { return event_changes_ != seen || gone_ || stop.stop_requested(); });
  }
}

void Replay::set_ready_hook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  // Held through a shared pointer, so a call that copied the old hook under the lock can still run
  // it after this replaces it.
  hook_ = std::make_shared<const std::function<void()>>(std::move(hook));
}

// Drops what is under way: unread answers, pending events and a half-sent data phase. The cursor,
// the used marks and the ID maps stay, so play goes on from where it was.
void Replay::reset() {
  std::lock_guard lock(mutex_);
  queue_.clear();
  events_.clear();
  awaiting_data_.reset();
  host_data_left_ = 0;
  ++event_changes_;
  event_cv_.notify_all();
}

void Replay::disconnect() {
  std::shared_ptr<const std::function<void()>> hook;
  {
    std::lock_guard lock(mutex_);
    go_away();
    // The hook is called directly below, so the request that go_away left is withdrawn; otherwise
    // a later call would run it a second time.
    notify_ = false;
    hook = hook_;
  }
  if (hook && *hook) (*hook)();
}

// Brings the camera back with empty pipes. The recording does not start over: exchanges already
// used stay used, and their events are not sent again.
void Replay::reconnect() {
  std::lock_guard lock(mutex_);
  gone_ = false;
  queue_.clear();
  events_.clear();
  awaiting_data_.reset();
  host_data_left_ = 0;
}

bool Replay::disconnected() const {
  std::lock_guard lock(mutex_);
  return gone_;
}

// Throws std::invalid_argument when the file cannot be played. A cut-short recording still gives a
// camera, with a line on stderr to say so.
CameraConfig replay_camera_config(const std::string& path) {
  std::shared_ptr<Replay> replay = Replay::load(path);
  if (!replay->note().empty()) std::fprintf(stderr, "tavro replay: %s\n", replay->note().c_str());
  CameraConfig config;
  // The identity has to be taken before the replay is moved into the camera below, which leaves
  // this pointer empty.
  config.identity = replay->identity();
  config.camera->set_recording(false);
  config.camera->play(std::move(replay));
  return config;
}

}  // namespace tavro::sim
