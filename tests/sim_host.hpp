// A host for tests that talks PTP to the simulated camera model directly,
// without a backend or the driver: containers built from the PTP layout, one
// whole container per read.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "camera.hpp"

namespace tavro::sim::direct {

using namespace ptp;

// ---- Container helpers, written for the tests from the PTP layout ----

inline Bytes le32(std::uint32_t v) {
  // Least significant byte first, whatever the byte order of the machine running the tests:
  // 0x00001004 becomes 04 10 00 00.
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

inline void append(Bytes& out, const Bytes& more) {
  out.insert(out.end(), more.begin(), more.end());
}

// The 12 header bytes are length (4), type (2), code (2) and transaction ID (4). An explicit
// `length` changes only the header field; the payload is still appended in full.
inline Bytes container(std::uint16_t type, std::uint16_t code, std::uint32_t tid,
                       const Bytes& payload, std::optional<std::uint32_t> length = std::nullopt) {
  Bytes out = le32(length.value_or(static_cast<std::uint32_t>(12 + payload.size())));
  out.push_back(static_cast<std::uint8_t>(type));
  out.push_back(static_cast<std::uint8_t>(type >> 8));
  out.push_back(static_cast<std::uint8_t>(code));
  out.push_back(static_cast<std::uint8_t>(code >> 8));
  append(out, le32(tid));
  append(out, payload);
  return out;
}

// Each parameter takes four payload bytes, so a command with two parameters is 12 + 8 = 20 bytes
// long.
inline Bytes command(std::uint16_t op, std::uint32_t tid, std::vector<std::uint32_t> params = {}) {
  Bytes payload;
  for (auto p : params) append(payload, le32(p));
  return container(PTP_USB_CONTAINER_COMMAND, op, tid, payload);
}

inline std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  // at() throws std::out_of_range on a short buffer instead of reading past it. The top byte is
  // widened to unsigned before the shift because a byte of 0x80 or more would not fit a signed int
  // there.
  return b.at(at) | (b.at(at + 1) << 8) | (b.at(at + 2) << 16) |
         (static_cast<std::uint32_t>(b.at(at + 3)) << 24);
}
inline std::uint16_t u16_at(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}
inline std::uint64_t u64_at(const Bytes& b, std::size_t at) {
  return u32_at(b, at) | (static_cast<std::uint64_t>(u32_at(b, at + 4)) << 32);
}

// Reads a PTP string at `at` as ASCII (the tests use ASCII names), advancing it.
inline std::string ptp_string_at(const Bytes& b, std::size_t& at) {
  // The count byte includes the terminator: "A" travels as 02 41 00 00 00 and moves `at` by five.
  // A count of 0 is an empty string with no terminator, which moves `at` by one.
  const std::size_t count = b.at(at++);
  std::string text;
  // Written as i + 1 < count because count - 1 would wrap around for an empty string.
  for (std::size_t i = 0; i + 1 < count; ++i)
    text.push_back(static_cast<char>(u16_at(b, at + 2 * i)));
  if (count > 0) {
    EXPECT_EQ(u16_at(b, at + 2 * (count - 1)), 0) << "missing terminator";
  }
  at += 2 * count;
  return text;
}

struct Reply {
  std::uint16_t type = 0;
  std::uint16_t code = 0;
  std::uint32_t tid = 0;
  // The length the header claims; read() does not compare it with the bytes that came.
  std::uint32_t length = 0;
  Bytes payload;
};

// A host that talks to the model directly, one whole container per read.
struct Host {
  // Held by reference, so the camera must outlive the host.
  Camera& cam;
  std::uint32_t tid = 0;

  std::uint32_t send(std::uint16_t op, std::vector<std::uint32_t> params = {}) {
    // Incremented before use, so a new host's first command carries ID 1.
    cam.bulk_out(command(op, ++tid, std::move(params)));
    return tid;
  }
  std::optional<Reply> read(std::size_t max_len = 1 << 24) {
    auto bytes = cam.bulk_in(max_len);
    if (!bytes) return std::nullopt;
    Reply r;
    r.length = u32_at(*bytes, 0);
    r.type = u16_at(*bytes, 4);
    r.code = u16_at(*bytes, 6);
    r.tid = u32_at(*bytes, 8);
    // The u32_at at offset 8 has already thrown for anything under 12 bytes, so this range is
    // valid.
    r.payload.assign(bytes->begin() + 12, bytes->end());
    return r;
  }
  // Command only: the response code (0 when nothing came, failing the test).
  std::uint16_t transact(std::uint16_t op, std::vector<std::uint32_t> params = {}) {
    // Reads one container without checking its type, so an operation that answers with data first
    // belongs in query().
    send(op, std::move(params));
    auto r = read();
    EXPECT_TRUE(r) << "no answer to " << std::hex << op;
    return r ? r->code : 0;
  }
  // Query: the data payload, after checking the response is OK.
  Bytes query(std::uint16_t op, std::vector<std::uint32_t> params = {}) {
    const std::uint32_t id = send(op, std::move(params));
    // Data and response are both read before any check, so a failed expectation leaves neither
    // queued for the next transaction.
    auto data = read();
    auto resp = read();
    EXPECT_TRUE(data && resp);
    if (!data || !resp) return {};
    EXPECT_EQ(data->type, PTP_USB_CONTAINER_DATA);
    EXPECT_EQ(data->tid, id);
    EXPECT_EQ(resp->type, PTP_USB_CONTAINER_RESPONSE);
    EXPECT_EQ(resp->code, PTP_RC_OK);
    EXPECT_EQ(resp->tid, id);
    return data->payload;
  }
  std::uint16_t set_property(std::uint32_t prop, std::uint32_t value, std::uint32_t size) {
    // Command and data container must share one transaction ID, so the ID from send() is reused
    // below.
    const std::uint32_t id = send(PANASONIC_OC_SetPropertyValue, {prop});
    Bytes payload = le32(prop);
    append(payload, le32(size));
    Bytes v = le32(value);
    // Only the low `size` bytes travel, so `size` must be at most 4. Value 0x1234 with size 2
    // gives a 10-byte payload ending in 34 12.
    payload.insert(payload.end(), v.begin(), v.begin() + size);
    cam.bulk_out(container(PTP_USB_CONTAINER_DATA, PANASONIC_OC_SetPropertyValue, id, payload));
    auto r = read();
    // Unlike transact(), a missing answer gives 0 without failing the test.
    return r ? r->code : 0;
  }
  std::uint32_t get_property(std::uint32_t prop) {
    Bytes p = query(PANASONIC_OC_GetPropertyValue, {prop});
    // Ten bytes is the smallest valid answer: property code, value size and a two-byte value.
    EXPECT_GE(p.size(), 10u);
    if (p.size() < 10) return 0;
    EXPECT_EQ(u32_at(p, 0), prop);
    return u32_at(p, 4) == 2 ? u16_at(p, 8) : u32_at(p, 8);
  }
  std::vector<std::uint32_t> handles(std::uint32_t storage, std::uint32_t format,
                                     std::uint32_t parent) {
    Bytes p = query(PTP_OC_GetObjectHandles, {storage, format, parent});
    std::vector<std::uint32_t> out;
    if (p.size() < 4) return out;
    EXPECT_EQ(p.size(), 4 + 4 * u32_at(p, 0));
    // Bounded by the bytes received, not the announced count: three handles make 16 bytes, read at
    // 4, 8 and 12.
    for (std::size_t at = 4; at + 4 <= p.size(); at += 4) out.push_back(u32_at(p, at));
    return out;
  }
  // A failed ASSERT_EQ leaves only this function; the calling test carries on.
  void open() { ASSERT_EQ(transact(PTP_OC_OpenSession, {1}), PTP_RC_OK); }
};

}  // namespace tavro::sim::direct
