// The pcapng file format, as small as a USB recording needs: a section header
// block, interface description blocks and enhanced packet blocks. Written
// little-endian; read in the byte order each section declares. Classic pcap
// files are read too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tavro::pcapng {

inline constexpr std::uint32_t kSectionHeaderBlock = 0x0A0D0D0A;
inline constexpr std::uint32_t kInterfaceDescriptionBlock = 1;
inline constexpr std::uint32_t kEnhancedPacketBlock = 6;
inline constexpr std::uint32_t kByteOrderMagic = 0x1A2B3C4D;

// tcpdump's link types of Linux's usbmon: the 64-byte header (the "mmapped"
// form, which every capture of the last fifteen years uses) and the older
// 48-byte one.
inline constexpr std::uint16_t kLinkTypeUsbLinuxMmapped = 220;
inline constexpr std::uint16_t kLinkTypeUsbLinux = 189;

// ---- Writing ----

// A section header block naming the program that wrote the file, and the
// operating system and hardware it ran on (each left out when empty).
std::vector<std::uint8_t> section_header(std::string_view application, std::string_view os = {},
                                         std::string_view hardware = {});
// An enhanced packet block's options: one comment (opt_comment), then the
// end of options.
std::vector<std::uint8_t> comment_option(std::string_view text);
// An interface description block with time stamps in microseconds
// (if_tsresol 6) and no snap length.
std::vector<std::uint8_t> interface_description(std::uint16_t link_type);

// An enhanced packet block is written as its head, the captured bytes, zero
// padding to a multiple of four, its options and its tail (the block's
// length again). The head's length counts no options: a writer that adds
// some puts the block's length in head and tail itself.
inline constexpr std::size_t kPacketHeadSize = 28;
std::array<std::uint8_t, kPacketHeadSize> packet_head(std::uint32_t interface_id,
                                                      std::uint64_t time_us, std::uint32_t captured,
                                                      std::uint32_t original);
inline std::size_t padding(std::size_t n) {
  return (4 - n % 4) % 4;
}

// ---- Reading ----

struct Packet {
  std::uint16_t link_type = 0;
  bool big_endian = false;     // of its section: the usbmon header's byte order
  std::int64_t time_us = 0;    // microseconds since 1970
  std::uint32_t original = 0;  // the packet's length before capture cut it
  std::span<const std::uint8_t> data;
  std::size_t offset = 0;  // of its block in the file
};

struct Contents {
  std::vector<Packet> packets;   // views into the file given
  bool truncated = false;        // the file ends inside a block
  std::size_t truncated_at = 0;  // the offset of that block
};

// Throws usb::RecordingError for a file that is not pcapng or whose blocks
// contradict themselves (a block whose length runs past the end of the file
// while whole blocks follow it is damaged, not cut). A classic pcap file is
// read as read_classic does.
Contents read(std::span<const std::uint8_t> file);

// The classic pcap format, either byte order, microsecond or nanosecond
// time stamps; a packet that runs past the end of the file is a cut.
bool is_classic_pcap(std::span<const std::uint8_t> file);
Contents read_classic(std::span<const std::uint8_t> file);

}  // namespace tavro::pcapng
