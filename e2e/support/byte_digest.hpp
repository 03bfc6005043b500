// A 64-bit FNV-1a digest of a run of bytes: what the emulated host answers
// for a camera's object and what a test computes over the file it saved, so
// that any object (a picture as much as a byte pattern) is checked byte for
// byte without its bytes crossing the control channel.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace tavro::e2e {

inline std::uint64_t byte_digest(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 0xCBF29CE484222325ULL;
  for (const std::uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001B3ULL;
  }
  return h;
}

// The digest as the control channel writes it: 16 lowercase hex digits.
inline std::string digest_text(std::uint64_t digest) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(digest));
  return buf;
}

}  // namespace tavro::e2e
