/*
 * Builds the blocks of a pcapng capture as byte strings for a caller to write out, and reads a
 * whole capture held in memory back into packets. Reading goes once from front to back: a section
 * header settles the byte order and empties the interface list, interface descriptions add to that
 * list, and packets look up their link type and time unit in it by index. A file that merely stops
 * early gives the packets before the cut and the offset where it stopped, while contradictory
 * contents throw RecordingError.
 */
#include "pcapng.hpp"

#include <string>

#include "tavro/bytes.hpp"
#include "tavro/usb_record.hpp"

namespace tavro::pcapng {

namespace {

constexpr std::uint16_t kOptionEnd = 0;
constexpr std::uint16_t kOptionComment = 1;
constexpr std::uint16_t kOptionShbHardware = 2;
constexpr std::uint16_t kOptionShbOs = 3;
constexpr std::uint16_t kOptionShbUserApplication = 4;
constexpr std::uint16_t kOptionIfTsresol = 9;
constexpr std::uint16_t kOptionIfTsoffset = 14;
constexpr std::size_t kMinimumBlock = 12;
constexpr std::size_t kSectionHeaderMinimum = 28;

// The length field counts the value alone, without the four header bytes or the padding: a 5-byte
// value is stated as 5 and takes 12 bytes. The field has 16 bits, so a value must not exceed 65535
// bytes.
void put_option(std::vector<std::uint8_t>& out, std::uint16_t code,
                std::span<const std::uint8_t> value) {
  put_u16(out, code);
  put_u16(out, static_cast<std::uint16_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  out.insert(out.end(), padding(value.size()), 0);
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Fills in the two length fields of a block built whole in `block`.
std::vector<std::uint8_t> finish_block(std::vector<std::uint8_t> block) {
  // The added 4 is the closing length, not yet appended. An interface description arrives here
  // with 28 bytes, so 32 goes both over the placeholder at offset 4 and at the end. Each builder
  // must therefore put its placeholder right after the type.
  const auto total = static_cast<std::uint32_t>(block.size() + 4);
  store_u32(block.data() + 4, total);
  put_u32(block, total);
  return block;
}

}  // namespace

std::vector<std::uint8_t> section_header(std::string_view application, std::string_view os,
                                         std::string_view hardware) {
  std::vector<std::uint8_t> b;
  put_u32(b, kSectionHeaderBlock);
  put_u32(b, 0);  // length, filled in
  put_u32(b, kByteOrderMagic);
  put_u16(b, 1);  // version 1.0
  put_u16(b, 0);
  put_u32(b, 0xFFFFFFFF);  // section length unknown
  put_u32(b, 0xFFFFFFFF);
  if (!hardware.empty()) put_option(b, kOptionShbHardware, bytes_of(hardware));
  if (!os.empty()) put_option(b, kOptionShbOs, bytes_of(os));
  put_option(b, kOptionShbUserApplication, bytes_of(application));
  put_option(b, kOptionEnd, {});
  return finish_block(std::move(b));
}

// Gives only an option list, not a block, to stand after a packet's padded data. packet_head does
// not count it in the block length, so whoever adds it must raise both length fields. Text is cut
// at what the 16-bit length can state.
std::vector<std::uint8_t> comment_option(std::string_view text) {
  std::vector<std::uint8_t> b;
  put_option(b, kOptionComment, bytes_of(text.substr(0, 0xFFFF)));
  put_option(b, kOptionEnd, {});
  return b;
}

std::vector<std::uint8_t> interface_description(std::uint16_t link_type) {
  std::vector<std::uint8_t> b;
  put_u32(b, kInterfaceDescriptionBlock);
  put_u32(b, 0);
  put_u16(b, link_type);
  put_u16(b, 0);
  put_u32(b, 0);  // no snap length
  // The exponent of a power of ten: stamps count units of 10^-6 seconds, which has to agree with
  // the time_us given to packet_head.
  const std::uint8_t microseconds = 6;
  put_option(b, kOptionIfTsresol, std::span<const std::uint8_t>(&microseconds, 1));
  put_option(b, kOptionEnd, {});
  return finish_block(std::move(b));
}

// Only the front of the block: the caller still writes the captured bytes, their padding and the
// length once more. For 5 captured bytes the length is 28 + 5 + 3 + 4 = 40.
std::array<std::uint8_t, kPacketHeadSize> packet_head(std::uint32_t interface_id,
                                                      std::uint64_t time_us, std::uint32_t captured,
                                                      std::uint32_t original) {
  std::array<std::uint8_t, kPacketHeadSize> h{};
  store_u32(h.data(), kEnhancedPacketBlock);
  store_u32(h.data() + 4,
            static_cast<std::uint32_t>(kPacketHeadSize + captured + padding(captured) + 4));
  store_u32(h.data() + 8, interface_id);
  // The high half of the time goes first whatever the byte order, and Reader::packet joins the
  // halves the same way.
  store_u32(h.data() + 12, static_cast<std::uint32_t>(time_us >> 32));
  store_u32(h.data() + 16, static_cast<std::uint32_t>(time_us));
  store_u32(h.data() + 20, captured);
  store_u32(h.data() + 24, original);
  return h;
}

// ---- Reading ----

namespace {

using usb::RecordingError;

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> file) : f_(file) {}

  Contents read() {
    Contents out;
    std::size_t pos = 0;
    // Too few bytes for even one block is an error, not a truncated capture.
    if (f_.size() < kMinimumBlock) {
      throw RecordingError("too short to be a pcapng file (" + std::to_string(f_.size()) +
                           " bytes)");
    }
    while (pos < f_.size()) {
      if (f_.size() - pos < 8) {
        out.truncated = true;
        out.truncated_at = pos;
        break;
      }
      // The section header's type reads the same in both byte orders, so it is recognised before
      // the order is known.
      const std::uint32_t type = u32(pos);
      if (type == kSectionHeaderBlock) {
        if (f_.size() - pos < kMinimumBlock) {
          out.truncated = true;
          out.truncated_at = pos;
          break;
        }
        // Has to come before the length is read, since a new section may use the other byte order.
        // The 12 bytes checked above cover the magic at offset 8.
        set_byte_order(pos);
      } else if (!in_section_) {
        throw RecordingError("not a pcapng file: it does not begin with a section header block");
      }
      const std::uint32_t length = u32(pos + 4);
      // The minimum also keeps the loop moving, as a length of 0 would leave pos where it is, and
      // keeps the closing length inside the block.
      if (length < kMinimumBlock || length % 4 != 0) {
        throw RecordingError(where(pos) + ": block length " + std::to_string(length) +
                             " is not a multiple of 4 of at least 12");
      }
      if (length > f_.size() - pos) {
        refuse_if_blocks_follow(pos, length);
        out.truncated = true;
        out.truncated_at = pos;
        break;
      }
      if (const std::uint32_t trailer = u32(pos + length - 4); trailer != length) {
        throw RecordingError(where(pos) + ": the length at its end, " + std::to_string(trailer) +
                             ", is not the length at its start, " + std::to_string(length));
      }
      const std::size_t body = pos + 8;
      const std::size_t body_end = pos + length - 4;
      switch (type) {
        case kSectionHeaderBlock:
          section(pos, body, body_end);
          break;
        case kInterfaceDescriptionBlock:
          interface(pos, body, body_end);
          break;
        case kEnhancedPacketBlock:
          out.packets.push_back(packet(pos, body, body_end));
          break;
        default:
          // Skipped blocks have still passed the length checks above.
          break;  // statistics, name resolution, custom blocks: nothing a replay needs
      }
      pos += length;
    }
    return out;
  }

 private:
  // The defaults hold when a description lacks the options: microseconds, and no offset.
  struct Interface {
    std::uint16_t link_type = 0;
    std::uint8_t resolution = 6;
    std::int64_t offset_s = 0;
  };

  std::uint16_t u16(std::size_t at) const {
    return big_ ? static_cast<std::uint16_t>((f_[at] << 8) | f_[at + 1])
                : static_cast<std::uint16_t>(f_[at] | (f_[at + 1] << 8));
  }
  std::uint32_t u32(std::size_t at) const {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const std::uint32_t byte = f_[at + static_cast<std::size_t>(i)];
      v |= big_ ? byte << (8 * (3 - i)) : byte << (8 * i);
    }
    return v;
  }
  std::uint64_t u64(std::size_t at) const {
    const std::uint64_t a = u32(at);
    const std::uint64_t b = u32(at + 4);
    return big_ ? (a << 32) | b : (b << 32) | a;
  }
  static std::string where(std::size_t pos) { return "block at byte " + std::to_string(pos); }

  // A block whose length runs past the end of the file is the last block
  // cut short, unless whole blocks follow it: then its length is damaged.
  void refuse_if_blocks_follow(std::size_t pos, std::uint32_t length) const {
    // Blocks are multiples of 4 long, so the next one can only start at such a step, 12 bytes on
    // at the earliest. A known type alone could be chance inside packet data; a fitting length
    // repeated at the block's end must confirm it. Finding none, the method returns and read()
    // marks the file truncated.
    for (std::size_t q = pos + kMinimumBlock; q + kMinimumBlock <= f_.size(); q += 4) {
      const std::uint32_t type = u32(q);
      if (type != kEnhancedPacketBlock && type != kInterfaceDescriptionBlock &&
          type != kSectionHeaderBlock) {
        continue;
      }
      const std::uint32_t next = u32(q + 4);
      if (next < kMinimumBlock || next % 4 != 0 || next > f_.size() - q) continue;
      if (u32(q + next - 4) != next) continue;
      throw RecordingError(where(pos) + ": damaged: its length " + std::to_string(length) +
                           " runs past the end of the file, yet whole blocks follow (at byte " +
                           std::to_string(q) + ")");
    }
  }

  void set_byte_order(std::size_t pos) {
    // Put together by hand as little-endian, because u32 would follow the order of the section
    // before. The magic then appears either as itself or with its bytes reversed.
    const std::uint32_t little = static_cast<std::uint32_t>(f_[pos + 8]) |
                                 (static_cast<std::uint32_t>(f_[pos + 9]) << 8) |
                                 (static_cast<std::uint32_t>(f_[pos + 10]) << 16) |
                                 (static_cast<std::uint32_t>(f_[pos + 11]) << 24);
    if (little == kByteOrderMagic) {
      big_ = false;
    } else if (little == 0x4D3C2B1A) {
      big_ = true;
    } else if (pos == 0) {
      throw RecordingError("not a pcapng file: no byte-order magic in its section header");
    } else {
      throw RecordingError(where(pos) + ": a section header without the byte-order magic");
    }
  }

  void section(std::size_t pos, std::size_t body, std::size_t body_end) {
    // The 12 restores the type and the two lengths, which lie outside the body.
    if (body_end - body + 12 < kSectionHeaderMinimum) {
      throw RecordingError(where(pos) + ": a section header shorter than 28 bytes");
    }
    const std::uint16_t major = u16(body + 4);
    if (major != 1) {
      throw RecordingError("pcapng version " + std::to_string(major) + "." +
                           std::to_string(u16(body + 6)) + " is not supported (1.x is)");
    }
    in_section_ = true;
    // Interface numbers start again from 0 in each section, so a packet must not find an interface
    // of the section before.
    interfaces_.clear();
  }

  void interface(std::size_t pos, std::size_t body, std::size_t body_end) {
    if (body_end - body < 8) {
      throw RecordingError(where(pos) + ": an interface description shorter than 20 bytes");
    }
    Interface i;
    i.link_type = u16(body);
    std::size_t at = body + 8;
    // The first test guards the unsigned subtraction, which would wrap if at had stepped past the
    // end.
    while (at <= body_end && body_end - at >= 4) {
      const std::uint16_t code = u16(at);
      const std::uint16_t len = u16(at + 2);
      if (code == kOptionEnd) break;
      if (len > body_end - at - 4) {
        throw RecordingError(where(pos) + ": an option of " + std::to_string(len) +
                             " bytes runs past its interface description");
      }
      // An option of another length than expected is passed over and the default stays.
      if (code == kOptionIfTsresol && len == 1) i.resolution = f_[at + 4];
      if (code == kOptionIfTsoffset && len == 8)
        i.offset_s = static_cast<std::int64_t>(u64(at + 4));
      at += 4 + len + padding(len);
    }
    const std::uint8_t r = i.resolution;
    // The top bit chooses powers of two over powers of ten: 0x8A means 2^-10 seconds, 9 means
    // 10^-9. The limit of 62 keeps the shifts in to_microseconds below the 64 bits of a stamp.
    if ((r & 0x80) ? (r & 0x7F) > 62 : r > 18) {
      throw RecordingError(where(pos) + ": time stamp resolution " + std::to_string(r) +
                           " is past what a time stamp can hold");
    }
    interfaces_.push_back(i);
  }

  Packet packet(std::size_t pos, std::size_t body, std::size_t body_end) {
    if (body_end - body < 20) {
      throw RecordingError(where(pos) + ": an enhanced packet block shorter than 32 bytes");
    }
    const std::uint32_t id = u32(body);
    if (id >= interfaces_.size()) {
      throw RecordingError(where(pos) + ": a packet of interface " + std::to_string(id) +
                           ", which no interface description before it describes");
    }
    const std::uint64_t stamp = (static_cast<std::uint64_t>(u32(body + 4)) << 32) | u32(body + 8);
    const std::uint32_t captured = u32(body + 12);
    // The 20 bytes of fixed fields were checked above, so the subtraction cannot wrap.
    if (captured > body_end - body - 20) {
      throw RecordingError(where(pos) + ": its captured length " + std::to_string(captured) +
                           " runs past the block");
    }
    const Interface& i = interfaces_[id];
    Packet p;
    p.link_type = i.link_type;
    p.big_endian = big_;
    p.original = u32(body + 16);
    p.data = f_.subspan(body + 20, captured);
    p.offset = pos;
    p.time_us = i.offset_s * 1'000'000 + to_microseconds(stamp, i.resolution);
    return p;
  }

  static std::int64_t to_microseconds(std::uint64_t stamp, std::uint8_t resolution) {
    if (resolution & 0x80) {
      const unsigned shift = resolution & 0x7F;
      // Whole seconds are split off so that the full stamp is not multiplied by a million. With a
      // shift of 10, stamp 1536 gives 1 whole second and a fraction of 512, together 1,500,000
      // microseconds.
      const std::uint64_t whole = stamp >> shift;
      const std::uint64_t fraction = stamp - (whole << shift);
      return static_cast<std::int64_t>(
          whole * 1'000'000 +
          static_cast<std::uint64_t>(static_cast<double>(fraction) * 1e6 /
                                     static_cast<double>(std::uint64_t{1} << shift)));
    }
    // At most one of the loops runs. Resolution 9 divides three times, so 1,234,567,890 becomes
    // 1,234,567 with the rest dropped; resolution 3 turns 5 into 5000.
    std::uint64_t v = stamp;
    for (unsigned r = resolution; r > 6; --r) v /= 10;
    for (unsigned r = resolution; r < 6; ++r) v *= 10;
    return static_cast<std::int64_t>(v);
  }

  // A view, not a copy: the file's bytes must stay in place while the reader works.
  std::span<const std::uint8_t> f_;
  bool big_ = false;
  bool in_section_ = false;
  std::vector<Interface> interfaces_;
};

}  // namespace

// Whatever lacks a classic pcap magic goes to Reader, so an empty file is reported as too short to
// be pcapng.
Contents read(std::span<const std::uint8_t> file) {
  if (is_classic_pcap(file)) return read_classic(file);
  return Reader(file).read();
}

}  // namespace tavro::pcapng
