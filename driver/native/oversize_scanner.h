// OversizeScanner: reads the bytes a node sends to a contract program's
// server, as they come off the socket, and replaces every request message
// that announces more than kMaxReceiveBytes with a small stand-in before the
// framework sees it.
//
// Why: the framework reads a whole request message into memory before any
// size check can look at it, so a node (or anything that reaches the port)
// could make the program hold a message of any size just to be told it was
// too large. The program answers such a request in the node's own words,
// which name the size the message announced; the stand-in carries that size
// and nothing else, and the decoder (DecodeNativeCodeRequest) answers from it.
//
// The input is an HTTP/2 connection seen from the server: the client's
// preface, then frames. Only DATA frames are looked into; inside them each
// request message starts with a 5-byte prefix (a flag byte and a 4-byte
// big-endian length). When a prefix announces more than the limit, the
// prefix and the 24 bytes after it are overwritten in place with a prefix
// announcing 24 bytes and the stand-in (the process's 16-byte tag and the
// announced length). Nothing else changes: every frame keeps its length, so
// the framework's flow-control accounting stays right; the rest of the
// oversized message reaches the framework as bytes of a stream that will not
// be read again, which it drops once the refusal is sent (and which its
// flow-control window bounds until then).
//
//   OversizeScanner scanner(tag);
//   ScanResult r = scanner.Scan(iov, count, length);
//   // hand on r.deliver bytes; keep the rest for the front of the next read
//
// A rewrite needs the prefix and the 24 bytes after it in one DATA frame.
// Until they have all arrived, Scan holds them back (at most kMaxHeldBytes,
// always the tail of what it was given, always the middle of one frame, so
// the rest is on its way). A message whose prefix does not fit its frame that
// way cannot be rewritten; if it turns out oversized, and its stream does not
// end with that frame, Scan asks for the connection to be dropped: the peer
// sees the connection fail instead of the node's text, and the program still
// holds nothing. Ordinary clients put a message's prefix and its first bytes
// in one frame; only a nearly spent flow-control window splits them.
//
// Bytes that are not an HTTP/2 client connection (a wrong preface, padded
// DATA frames, which the framework refuses anyway) are passed on untouched
// from there on.
#pragma once

#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace tarvik::driver::native {

// The stand-in: the tag, then the announced length as 8 bytes big-endian.
inline constexpr size_t kStandInTagBytes = 16;
inline constexpr size_t kStandInBytes = kStandInTagBytes + 8;
using StandInTag = std::array<uint8_t, kStandInTagBytes>;

// ReadStandIn: the length a stand-in made with `tag` announces, or nothing
// when `message` is not such a stand-in.
std::optional<uint64_t> ReadStandIn(const StandInTag& tag, std::string_view message);

struct ScanResult {
  size_t deliver = 0;  // bytes from the front that may be handed on
  bool drop = false;   // the connection must be dropped; nothing is handed on
};

class OversizeScanner {
 public:
  // The most bytes Scan ever holds back: a message prefix and the 23 bytes
  // after it.
  static constexpr size_t kMaxHeldBytes = 5 + kStandInBytes - 1;
  // Streams in the middle of a message that are remembered at once; the
  // oldest is forgotten past this (see the .cc).
  static constexpr size_t kMaxTrackedStreams = 256;

  // limit: the largest message let through as it is.
  explicit OversizeScanner(const StandInTag& tag, uint32_t limit);

  // Scan: the next `length` bytes of the connection, spread over `iov`
  // (held bytes of the last call first, as given back). Rewrites them in
  // place. Once it has asked for a drop it asks again on every call.
  ScanResult Scan(const iovec* iov, size_t iov_count, size_t length);

 private:
  // A stream in the middle of a request message.
  struct Message {
    uint8_t prefix[5] = {};
    uint8_t prefix_have = 0;  // prefix bytes seen, when it spans frames
    uint64_t payload_left = 0;
    bool refused = false;  // rewritten: the rest of the stream is skipped
  };

  class Bytes;
  void EndFrame();
  bool ScanData(Bytes& bytes, size_t& at, size_t end, ScanResult& result);
  Message& Track(uint32_t stream);

  StandInTag tag_;
  uint32_t limit_;
  bool pass_all_ = false;
  bool drop_ = false;
  size_t preface_seen_ = 0;
  std::array<uint8_t, 9> frame_header_{};
  size_t frame_header_have_ = 0;
  bool in_frame_ = false;
  uint32_t frame_left_ = 0;
  uint8_t frame_type_ = 0;
  uint8_t frame_flags_ = 0;
  uint32_t frame_stream_ = 0;
  std::unordered_map<uint32_t, Message> streams_;
};

}  // namespace tarvik::driver::native
