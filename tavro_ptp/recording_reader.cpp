// The reading side of recordings: usbmon statuses as the seam's error codes
// and back, and the pcapng file of usbmon events as a list of events.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "pcapng.hpp"
#include "tavro/usb_record.hpp"

namespace tavro::usb {

namespace {

// Linux's errno values, which usbmon records whatever platform reads them.
constexpr std::int32_t kLinuxENOENT = 2;
constexpr std::int32_t kLinuxEIO = 5;
constexpr std::int32_t kLinuxENOMEM = 12;
constexpr std::int32_t kLinuxEACCES = 13;
constexpr std::int32_t kLinuxEBUSY = 16;
constexpr std::int32_t kLinuxENODEV = 19;
constexpr std::int32_t kLinuxEINVAL = 22;
constexpr std::int32_t kLinuxEPIPE = 32;
constexpr std::int32_t kLinuxEPROTO = 71;
constexpr std::int32_t kLinuxEOVERFLOW = 75;
constexpr std::int32_t kLinuxEOPNOTSUPP = 95;
constexpr std::int32_t kLinuxECONNRESET = 104;
constexpr std::int32_t kLinuxESHUTDOWN = 108;
constexpr std::int32_t kLinuxETIMEDOUT = 110;

constexpr std::size_t kUsbmonHeader = 64;
constexpr std::size_t kUsbmonOldHeader = 48;

}  // namespace

std::int32_t usbmon_status(int error_code) {
  switch (error_code) {
    case 0:
      return 0;
    case kErrorIo:
      return -kLinuxEPROTO;
    case kErrorInvalidParam:
      return -kLinuxEINVAL;
    case kErrorAccess:
      return -kLinuxEACCES;
    case kErrorNoDevice:
      return -kLinuxENODEV;
    case kErrorNotFound:
      return -kLinuxENOENT;
    case kErrorBusy:
      return -kLinuxEBUSY;
    case kErrorTimeout:
      return kUsbmonUnlinked;
    case kErrorOverflow:
      return -kLinuxEOVERFLOW;
    case kErrorPipe:
      return -kLinuxEPIPE;
    case kErrorInterrupted:
      return kUsbmonUnlinked;
    case kErrorNoMem:
      return -kLinuxENOMEM;
    case kErrorNotSupported:
      return -kLinuxEOPNOTSUPP;
    default:
      return -kLinuxEIO;
  }
}

int error_code_of_usbmon_status(std::int32_t status) {
  // A status is a negative errno; the lowest int (a file's bytes, not a
  // status Linux gives) has no negation and falls to the default.
  const std::int64_t errno_value = -static_cast<std::int64_t>(status);
  switch (errno_value) {
    case 0:
      return 0;
    case kLinuxEPROTO:
    case kLinuxEIO:
      return kErrorIo;
    case kLinuxEINVAL:
      return kErrorInvalidParam;
    case kLinuxEACCES:
      return kErrorAccess;
    case kLinuxENODEV:
    case kLinuxESHUTDOWN:
      return kErrorNoDevice;
    case kLinuxENOENT:
      return kErrorTimeout;
    case kLinuxEBUSY:
      return kErrorBusy;
    case kLinuxETIMEDOUT:
      return kErrorTimeout;
    case kLinuxEOVERFLOW:
      return kErrorOverflow;
    case kLinuxEPIPE:
      return kErrorPipe;
    case kLinuxECONNRESET:
      return kErrorInterrupted;
    case kLinuxENOMEM:
      return kErrorNoMem;
    case kLinuxEOPNOTSUPP:
      return kErrorNotSupported;
    default:
      return kErrorOther;
  }
}

// ---- Reading ----

namespace {

UsbmonEvent usbmon_event(const pcapng::Packet& p, std::size_t number) {
  const bool mmapped = p.link_type == pcapng::kLinkTypeUsbLinuxMmapped;
  const std::size_t header = mmapped ? kUsbmonHeader : kUsbmonOldHeader;
  const std::string where =
      "packet " + std::to_string(number) + " (block at byte " + std::to_string(p.offset) + ")";
  if (p.data.size() < header) {
    throw RecordingError(where + ": " + std::to_string(p.data.size()) +
                         " bytes, shorter than the " + std::to_string(header) +
                         "-byte usbmon header");
  }
  const auto& d = p.data;
  const auto u16 = [&](std::size_t at) {
    return p.big_endian ? static_cast<std::uint16_t>((d[at] << 8) | d[at + 1])
                        : static_cast<std::uint16_t>(d[at] | (d[at + 1] << 8));
  };
  const auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const std::uint32_t byte = d[at + i];
      v |= p.big_endian ? byte << (8 * (3 - i)) : byte << (8 * i);
    }
    return v;
  };
  const auto u64 = [&](std::size_t at) {
    const std::uint64_t a = u32(at);
    const std::uint64_t b = u32(at + 4);
    return p.big_endian ? (a << 32) | b : (b << 32) | a;
  };
  UsbmonEvent e;
  e.packet = number;
  e.id = u64(0);
  e.type = static_cast<char>(d[8]);
  if (e.type != 'S' && e.type != 'C' && e.type != 'E') {
    throw RecordingError(where + ": event type " + std::to_string(d[8]) +
                         " is none of 'S', 'C' and 'E'");
  }
  if (d[9] > 3) {
    throw RecordingError(where + ": transfer type " + std::to_string(d[9]) + " is unknown");
  }
  e.transfer = static_cast<TransferType>(d[9]);
  e.endpoint = d[10];
  e.device = d[11];
  e.bus = u16(12);
  e.has_setup = d[14] == 0;
  std::copy(d.begin() + 40, d.begin() + 48, e.setup.begin());
  e.time_us = p.time_us;
  e.status = static_cast<std::int32_t>(u32(28));
  e.length = u32(32);
  std::uint32_t captured = u32(36);
  // Isochronous descriptors, 16 bytes each, stand between header and data.
  const std::uint64_t descriptors = mmapped ? 16ull * u32(60) : 0;
  const std::uint64_t room = p.data.size() - header;
  if (descriptors > room || captured > room - descriptors) {
    // A capture with a snap length keeps the first bytes of each packet:
    // what it left out is left out, as a limit of the recording leaves it.
    if (p.original > p.data.size() && descriptors <= room) {
      captured = static_cast<std::uint32_t>(room - descriptors);
    } else {
      throw RecordingError(where + ": its usbmon header says " + std::to_string(captured) +
                           " bytes of data, but " +
                           std::to_string(room - std::min(room, descriptors)) + " came");
    }
  }
  if (captured > e.length) {
    throw RecordingError(where + ": " + std::to_string(captured) +
                         " bytes of data in a transfer of " + std::to_string(e.length));
  }
  const auto data = d.subspan(static_cast<std::size_t>(header + descriptors), captured);
  e.data.assign(data.begin(), data.end());
  return e;
}

}  // namespace

Recording read_recording(std::span<const std::uint8_t> file) {
  const pcapng::Contents contents = pcapng::read(file);
  Recording r;
  bool any_usb = false;
  std::size_t number = 0;
  for (const pcapng::Packet& p : contents.packets) {
    ++number;
    if (p.link_type != pcapng::kLinkTypeUsbLinuxMmapped &&
        p.link_type != pcapng::kLinkTypeUsbLinux) {
      continue;
    }
    any_usb = true;
    r.events.push_back(usbmon_event(p, number));
  }
  if (!any_usb && !contents.truncated && !contents.packets.empty()) {
    throw RecordingError("no USB packets (link type 220 or 189) in the file");
  }
  if (contents.truncated) {
    r.truncated = true;
    r.note = "the file ends inside a block at byte " + std::to_string(contents.truncated_at) +
             " (a recording cut short): " + std::to_string(r.events.size()) + " packets before it";
  }
  return r;
}

Recording read_recording_file(const std::string& path) {
  // Without blocking: a FIFO with no writer is refused, not waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw RecordingError(path + ": cannot be opened: " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw RecordingError(path + ": not a regular file");
  }
  if (static_cast<std::uint64_t>(st.st_size) > kLargestRecording) {
    ::close(fd);
    throw RecordingError(path + ": " + std::to_string(st.st_size) +
                         " bytes, larger than the largest recording read (" +
                         std::to_string(kLargestRecording >> 20) + " MiB)");
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  const int err = errno;
  ::close(fd);
  if (got < bytes.size()) {
    throw RecordingError(path + ": cannot be read" +
                         (err != 0 ? ": " + std::string(std::strerror(err)) : std::string()));
  }
  try {
    return read_recording(bytes);
  } catch (const RecordingError& e) {
    throw RecordingError(path + ": " + e.what());
  }
}

}  // namespace tavro::usb
