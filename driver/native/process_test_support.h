// What the tests that drive a real contract program share: requests built
// byte by byte, and whether memory figures of the program mean anything in
// this build.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvik::driver::native {

// Whether memory figures mean anything: a sanitizer's shadow memory grows
// with everything the program touches.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMemoryFiguresHold = false;
#else
inline constexpr bool kMemoryFiguresHold = true;
#endif

// Varint: `value` in the wire format's base-128 form.
inline std::string Varint(uint64_t value) {
  std::string out;
  do {
    auto byte = static_cast<unsigned char>(value & 0x7f);
    value >>= 7;
    out.push_back(static_cast<char>(value != 0 ? byte | 0x80 : byte));
  } while (value != 0);
  return out;
}

// PaddedCallRequest: an encoded NativeCallRequest for `ctxid` of exactly
// `size` bytes, grown by an unknown bytes field (number 15) that the
// decoder skips.
inline std::string PaddedCallRequest(int64_t ctxid, size_t size) {
  std::string head = "\x08" + Varint(static_cast<uint64_t>(ctxid)) + "\x7a";
  // The padding's length prefix grows with it; find the length that fits.
  size_t pad = size - head.size();
  while (head.size() + Varint(pad).size() + pad > size) --pad;
  std::string out = head + Varint(pad) + std::string(pad, 'p');
  EXPECT_EQ(out.size(), size);
  return out;
}

}  // namespace tarvik::driver::native
