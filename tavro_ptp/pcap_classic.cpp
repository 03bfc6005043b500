// The classic pcap file format (what tcpdump -w and editcap -F pcap write):
// a 24-byte file header, then each packet as a 16-byte record header and
// its captured bytes, in the byte order the magic number shows, with time
// stamps in microseconds or (another magic) nanoseconds.
#include <string>

#include "pcapng.hpp"
#include "tavro/usb_record.hpp"

namespace tavro::pcapng {

namespace {

constexpr std::uint32_t kMagicMicroseconds = 0xA1B2C3D4;
constexpr std::uint32_t kMagicNanoseconds = 0xA1B23C4D;
constexpr std::size_t kFileHeader = 24;
constexpr std::size_t kRecordHeader = 16;

std::uint32_t u32(std::span<const std::uint8_t> f, std::size_t at, bool big) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::uint32_t byte = f[at + i];
    v |= big ? byte << (8 * (3 - i)) : byte << (8 * i);
  }
  return v;
}

// The byte order and time unit the magic number at the start shows; false
// when it is no classic pcap magic.
bool magic(std::span<const std::uint8_t> f, bool& big, bool& nanoseconds) {
  if (f.size() < 4) return false;
  for (const bool b : {false, true}) {
    const std::uint32_t m = u32(f, 0, b);
    if (m == kMagicMicroseconds || m == kMagicNanoseconds) {
      big = b;
      nanoseconds = m == kMagicNanoseconds;
      return true;
    }
  }
  return false;
}

}  // namespace

bool is_classic_pcap(std::span<const std::uint8_t> file) {
  bool big = false;
  bool ns = false;
  return magic(file, big, ns);
}

Contents read_classic(std::span<const std::uint8_t> file) {
  bool big = false;
  bool nanoseconds = false;
  if (!magic(file, big, nanoseconds)) throw usb::RecordingError("not a pcap file");
  if (file.size() < kFileHeader) {
    throw usb::RecordingError("too short to be a pcap file (" + std::to_string(file.size()) +
                              " bytes)");
  }
  Contents out;
  const auto link_type = static_cast<std::uint16_t>(u32(file, 20, big) & 0xFFFF);
  std::size_t pos = kFileHeader;
  while (pos < file.size()) {
    if (file.size() - pos < kRecordHeader ||
        u32(file, pos + 8, big) > file.size() - pos - kRecordHeader) {
      out.truncated = true;
      out.truncated_at = pos;
      break;
    }
    Packet p;
    p.link_type = link_type;
    p.big_endian = big;
    const std::int64_t fraction = u32(file, pos + 4, big);
    p.time_us = static_cast<std::int64_t>(u32(file, pos, big)) * 1'000'000 +
                (nanoseconds ? fraction / 1000 : fraction);
    const std::uint32_t captured = u32(file, pos + 8, big);
    p.original = u32(file, pos + 12, big);
    p.data = file.subspan(pos + kRecordHeader, captured);
    p.offset = pos;
    out.packets.push_back(p);
    pos += kRecordHeader + captured;
  }
  return out;
}

}  // namespace tavro::pcapng
