#include "driver/native/oversize_scanner.h"

#include <algorithm>
#include <cstring>

namespace tarvik::driver::native {
namespace {

constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kFrameHeaderBytes = 9;
constexpr size_t kPrefixBytes = 5;

constexpr uint8_t kFrameData = 0x0;
constexpr uint8_t kFrameHeaders = 0x1;
constexpr uint8_t kFrameResetStream = 0x3;
constexpr uint8_t kFlagEndStream = 0x1;
constexpr uint8_t kFlagPadded = 0x8;

uint32_t BigEndian32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

}  // namespace

std::optional<uint64_t> ReadStandIn(const StandInTag& tag, std::string_view message) {
  if (message.size() != kStandInBytes) return std::nullopt;
  if (std::memcmp(message.data(), tag.data(), tag.size()) != 0) return std::nullopt;
  uint64_t length = 0;
  for (size_t i = kStandInTagBytes; i < kStandInBytes; ++i) {
    length = length << 8 | static_cast<uint8_t>(message[i]);
  }
  return length;
}

// Bytes: the scanned bytes, spread over the caller's buffers, by offset.
// Access moves forward almost always, so the segment found last is kept.
class OversizeScanner::Bytes {
 public:
  Bytes(const iovec* iov, size_t count) : iov_(iov), count_(count) {}

  uint8_t& operator[](size_t offset) {
    while (offset < base_) {
      --segment_;
      base_ -= iov_[segment_].iov_len;
    }
    while (segment_ < count_ && offset >= base_ + iov_[segment_].iov_len) {
      base_ += iov_[segment_].iov_len;
      ++segment_;
    }
    return static_cast<uint8_t*>(iov_[segment_].iov_base)[offset - base_];
  }

 private:
  const iovec* iov_;
  size_t count_;
  size_t segment_ = 0;
  size_t base_ = 0;
};

OversizeScanner::OversizeScanner(const StandInTag& tag, uint32_t limit)
    : tag_(tag), limit_(limit) {}

ScanResult OversizeScanner::Scan(const iovec* iov, size_t iov_count, size_t length) {
  if (drop_) return {0, true};
  if (pass_all_) return {length, false};
  Bytes bytes(iov, iov_count);
  ScanResult result;
  size_t at = 0;
  while (at < length) {
    if (preface_seen_ < kClientPreface.size()) {
      if (bytes[at] != static_cast<uint8_t>(kClientPreface[preface_seen_])) {
        pass_all_ = true;  // not a client's HTTP/2 connection: the framework says so
        return {length, false};
      }
      ++preface_seen_;
      ++at;
      continue;
    }
    if (!in_frame_) {
      frame_header_[frame_header_have_++] = bytes[at++];
      if (frame_header_have_ < kFrameHeaderBytes) continue;
      frame_header_have_ = 0;
      in_frame_ = true;
      const uint8_t* h = frame_header_.data();
      frame_left_ = uint32_t{h[0]} << 16 | uint32_t{h[1]} << 8 | uint32_t{h[2]};
      frame_type_ = h[3];
      frame_flags_ = h[4];
      frame_stream_ = BigEndian32(h + 5) & 0x7fffffffu;
      if (frame_type_ == kFrameData && (frame_flags_ & kFlagPadded) != 0) {
        // The framework refuses padded DATA and closes the connection.
        pass_all_ = true;
        return {length, false};
      }
      if (frame_type_ == kFrameResetStream) streams_.erase(frame_stream_);
      if (frame_left_ == 0) EndFrame();
      continue;
    }
    size_t end = at + std::min<size_t>(frame_left_, length - at);
    if (frame_type_ == kFrameData) {
      if (!ScanData(bytes, at, end, result)) return result;
    } else {
      frame_left_ -= static_cast<uint32_t>(end - at);
      at = end;
    }
    if (frame_left_ == 0) EndFrame();
  }
  result.deliver = length;
  return result;
}

void OversizeScanner::EndFrame() {
  in_frame_ = false;
  bool ends_stream = (frame_flags_ & kFlagEndStream) != 0 &&
                     (frame_type_ == kFrameData || frame_type_ == kFrameHeaders);
  if (ends_stream) streams_.erase(frame_stream_);
}

OversizeScanner::Message& OversizeScanner::Track(uint32_t stream) {
  auto [it, added] = streams_.try_emplace(stream);
  if (added && streams_.size() > kMaxTrackedStreams) {
    // Streams the server has finished early (a refused one above all) are
    // never ended by the client, so their entries would pile up. Forgetting
    // the oldest costs at worst a wrong reading of a stream that has been
    // mid-message for 256 newer streams: its later bytes are taken for a
    // new message.
    auto oldest = streams_.end();
    for (auto i = streams_.begin(); i != streams_.end(); ++i) {
      if (i->first != stream && (oldest == streams_.end() || i->first < oldest->first)) oldest = i;
    }
    streams_.erase(oldest);
  }
  return it->second;
}

// ScanData: the DATA payload bytes [at, end) of the current frame. Returns
// false when Scan must return `result` now (bytes held back from `at`, or a
// drop); `at` and the frame's count have then moved only past what was used.
bool OversizeScanner::ScanData(Bytes& bytes, size_t& at, size_t end, ScanResult& result) {
  auto use = [&](size_t n) {
    at += n;
    frame_left_ -= static_cast<uint32_t>(n);
  };
  auto found = streams_.find(frame_stream_);
  Message* message = found == streams_.end() ? nullptr : &found->second;
  while (at < end) {
    size_t here = end - at;
    if (message != nullptr && message->refused) {
      use(here);
      continue;
    }
    if (message != nullptr && message->payload_left > 0) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(message->payload_left, here));
      message->payload_left -= n;
      use(n);
      if (message->payload_left == 0) {
        streams_.erase(frame_stream_);
        message = nullptr;
      }
      continue;
    }
    if (message == nullptr && frame_left_ >= kPrefixBytes + kStandInBytes) {
      // A message starts, and its prefix and a stand-in's room lie in this
      // frame: decide from the prefix, holding back until it is here.
      if (here < kPrefixBytes) {
        result.deliver = at;
        return false;
      }
      uint8_t announced_bytes[4] = {bytes[at + 1], bytes[at + 2], bytes[at + 3], bytes[at + 4]};
      uint32_t announced = BigEndian32(announced_bytes);
      if (announced <= limit_) {
        use(kPrefixBytes);
        if (announced > 0) {
          message = &Track(frame_stream_);
          message->payload_left = announced;
        }
        continue;
      }
      if (here < kPrefixBytes + kStandInBytes) {
        result.deliver = at;
        return false;
      }
      uint8_t stand_in[kPrefixBytes + kStandInBytes] = {0, 0, 0, 0, kStandInBytes};
      std::memcpy(stand_in + kPrefixBytes, tag_.data(), tag_.size());
      for (size_t i = 0; i < 8; ++i) {
        stand_in[kPrefixBytes + kStandInTagBytes + i] =
            static_cast<uint8_t>(uint64_t{announced} >> (56 - 8 * i));
      }
      for (size_t i = 0; i < sizeof stand_in; ++i) bytes[at + i] = stand_in[i];
      use(sizeof stand_in);
      message = &Track(frame_stream_);
      message->refused = true;
      continue;
    }
    // A prefix that may run past this frame: collect it as it comes.
    if (message == nullptr) message = &Track(frame_stream_);
    size_t n = std::min(here, kPrefixBytes - message->prefix_have);
    for (size_t i = 0; i < n; ++i) message->prefix[message->prefix_have++] = bytes[at + i];
    use(n);
    if (message->prefix_have < kPrefixBytes) continue;
    uint32_t announced = BigEndian32(message->prefix + 1);
    message->prefix_have = 0;
    bool stream_ends_short = (frame_flags_ & kFlagEndStream) != 0 && frame_left_ < announced;
    if (announced > limit_ && !stream_ends_short) {
      // Too late to rewrite it, and the framework would read it whole.
      drop_ = true;
      result.drop = true;
      return false;
    }
    message->payload_left = announced;
    if (announced == 0) {
      streams_.erase(frame_stream_);
      message = nullptr;
    }
  }
  return true;
}

}  // namespace tarvik::driver::native
