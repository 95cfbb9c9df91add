// Test helpers: the bytes an HTTP/2 client sends, built by hand.
#pragma once

#include <cstdint>
#include <string>

namespace tarvik::driver::native::http2_frames {

inline constexpr uint8_t kFrameData = 0, kFrameHeaders = 1, kFrameReset = 3, kFrameSettings = 4;
inline constexpr uint8_t kFlagEnd = 1, kFlagPadded = 8;

inline std::string Preface() { return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"; }

inline std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  size_t n = payload.size();
  std::string f = {static_cast<char>(n >> 16),
                   static_cast<char>(n >> 8),
                   static_cast<char>(n),
                   static_cast<char>(type),
                   static_cast<char>(flags),
                   static_cast<char>(stream >> 24),
                   static_cast<char>(stream >> 16),
                   static_cast<char>(stream >> 8),
                   static_cast<char>(stream)};
  return f + payload;
}

// A message prefix announcing `announced` bytes.
inline std::string Prefix(uint32_t announced, char flag = 0) {
  return {flag, static_cast<char>(announced >> 24), static_cast<char>(announced >> 16),
          static_cast<char>(announced >> 8), static_cast<char>(announced)};
}

// Bytes that would read as an oversized prefix if taken for one.
inline std::string Lure(size_t n) { return std::string(n, '\x7f'); }

}  // namespace tarvik::driver::native::http2_frames
