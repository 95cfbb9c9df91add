#include "driver/native/oversize_scanner.h"

#include <gtest/gtest.h>

#include <string>

#include "driver/native/http2_test_frames.h"

namespace tarvik::driver::native {
namespace {

using namespace http2_frames;

constexpr uint32_t kLimit = 4194304;
const StandInTag kTag = {'t', 'a', 'g', '-', 'o', 'f', '-', 's',
                         'i', 'x', 't', 'e', 'e', 'n', '!', '!'};

// What an oversized message's first 29 bytes become.
std::string StandIn(uint64_t announced) {
  std::string s = Prefix(kStandInBytes) + std::string(kTag.begin(), kTag.end());
  for (int i = 7; i >= 0; --i) s += static_cast<char>(announced >> (8 * i));
  return s;
}

struct Fed {
  std::string out;
  bool drop = false;
};

// Feed: `in` through a scanner in reads of `chunk` bytes (0: one read),
// each spread over two buffers, held bytes put back in front of the next
// read, as the guard does; at the end what is still held goes on as it is.
Fed Feed(const std::string& in, size_t chunk) {
  OversizeScanner scanner(kTag, kLimit);
  std::string held;
  Fed fed;
  for (size_t at = 0; at < in.size();) {
    size_t n = chunk == 0 ? in.size() : std::min(chunk, in.size() - at);
    std::string buffer = held + in.substr(at, n);
    at += n;
    size_t half = buffer.size() / 2;
    iovec iov[2] = {{buffer.data(), half}, {buffer.data() + half, buffer.size() - half}};
    ScanResult r = scanner.Scan(iov, 2, buffer.size());
    if (r.drop) {
      fed.drop = true;
      return fed;
    }
    EXPECT_LE(buffer.size() - r.deliver, OversizeScanner::kMaxHeldBytes);
    fed.out += buffer.substr(0, r.deliver);
    held = buffer.substr(r.deliver);
  }
  fed.out += held;
  return fed;
}

TEST(OversizeScannerTest, RewritesOnlyOversizedMessagesWhateverTheReads) {
  const std::string big = Prefix(kLimit + 1) + Lure(40);
  struct Case {
    const char* name;
    std::string in;
    std::string want = {};  // empty: the same as `in`
    bool drop = false;
  } cases[] = {
      {"small message", Preface() + Frame(kFrameData, kFlagEnd, 1, Prefix(3) + "abc")},
      {"exactly the limit", Preface() + Frame(kFrameData, 0, 1, Prefix(kLimit) + Lure(60))},
      {"empty message, then another", Preface() +
                                          Frame(kFrameData, 0, 1, Prefix(0) + Prefix(2) + "xy") +
                                          Frame(kFrameData, kFlagEnd, 1, "")},
      {"one byte over the limit", Preface() + Frame(kFrameData, 0, 1, big),
       Preface() + Frame(kFrameData, 0, 1, StandIn(kLimit + 1) + Lure(16))},
      {"64 MiB over two frames, compressed flag",
       Preface() + Frame(kFrameData, 0, 3, Prefix(64u << 20, 1) + Lure(30)) +
           Frame(kFrameData, 0, 3, Lure(40)),
       Preface() + Frame(kFrameData, 0, 3, StandIn(64u << 20) + Lure(6)) +
           Frame(kFrameData, 0, 3, Lure(40))},
      {"prefix split over two frames, small",
       Preface() + Frame(kFrameData, 0, 1, Prefix(4).substr(0, 2)) +
           Frame(kFrameData, kFlagEnd, 1, Prefix(4).substr(2) + "abcd")},
      {"prefix split over two frames, oversized",
       Preface() + Frame(kFrameData, 0, 1, big.substr(0, 3)) +
           Frame(kFrameData, 0, 1, big.substr(3)),
       "", true},
      {"oversized prefix in a frame too short for the stand-in",
       Preface() + Frame(kFrameData, 0, 1, big.substr(0, 20)), "", true},
      {"oversized prefix in a short last frame of its stream",
       Preface() + Frame(kFrameData, kFlagEnd, 1, big.substr(0, 20))},
      {"streams interleaved",
       Preface() + Frame(kFrameHeaders, 0, 1, Lure(12)) +
           Frame(kFrameData, 0, 1, Prefix(50) + Lure(30)) + Frame(kFrameData, 0, 3, big) +
           Frame(kFrameData, kFlagEnd, 1, Lure(20)) + Frame(kFrameSettings, 0, 0, Lure(6)),
       Preface() + Frame(kFrameHeaders, 0, 1, Lure(12)) +
           Frame(kFrameData, 0, 1, Prefix(50) + Lure(30)) +
           Frame(kFrameData, 0, 3, StandIn(kLimit + 1) + Lure(16)) +
           Frame(kFrameData, kFlagEnd, 1, Lure(20)) + Frame(kFrameSettings, 0, 0, Lure(6))},
      {"second message of a stream oversized",
       Preface() + Frame(kFrameData, 0, 1, Prefix(2) + "ab" + big),
       Preface() + Frame(kFrameData, 0, 1, Prefix(2) + "ab" + StandIn(kLimit + 1) + Lure(16))},
      {"a refused stream's later frames are left alone",
       Preface() + Frame(kFrameData, 0, 5, big) + Frame(kFrameData, 0, 5, big) +
           Frame(kFrameReset, 0, 5, std::string(4, 0)),
       Preface() + Frame(kFrameData, 0, 5, StandIn(kLimit + 1) + Lure(16)) +
           Frame(kFrameData, 0, 5, big) + Frame(kFrameReset, 0, 5, std::string(4, 0))},
      {"not HTTP/2", "GET / HTTP/1.1\r\n\r\n" + big},
      {"padded DATA", Preface() + Frame(kFrameData, kFlagPadded, 1, big)},
  };
  for (const Case& c : cases) {
    std::string want = c.want.empty() ? c.in : c.want;
    for (size_t chunk = 0; chunk <= 45; ++chunk) {
      Fed fed = Feed(c.in, chunk);
      EXPECT_EQ(fed.drop, c.drop) << c.name << ", reads of " << chunk;
      if (!c.drop) {
        EXPECT_EQ(fed.out, want) << c.name << ", reads of " << chunk;
      }
    }
  }
}

TEST(OversizeScannerTest, AskedToDropItKeepsAsking) {
  OversizeScanner scanner(kTag, kLimit);
  std::string in = Preface() + Frame(kFrameData, 0, 1, Prefix(kLimit + 1).substr(0, 4));
  iovec iov = {in.data(), in.size()};
  EXPECT_FALSE(scanner.Scan(&iov, 1, in.size()).drop);
  std::string more = Frame(kFrameData, 0, 1, "\x01" + Lure(30));
  iovec next = {more.data(), more.size()};
  EXPECT_TRUE(scanner.Scan(&next, 1, more.size()).drop);
  EXPECT_TRUE(scanner.Scan(&next, 1, more.size()).drop);
}

TEST(OversizeScannerTest, ReadStandIn) {
  EXPECT_EQ(ReadStandIn(kTag, StandIn(67108864).substr(5)), 67108864u);
  EXPECT_EQ(ReadStandIn(kTag, StandIn(4194305).substr(5)), 4194305u);
  StandInTag other = kTag;
  other[15] ^= 1;
  EXPECT_FALSE(ReadStandIn(other, StandIn(4194305).substr(5)).has_value());
  EXPECT_FALSE(ReadStandIn(kTag, StandIn(4194305).substr(5, 23)).has_value());
  EXPECT_FALSE(ReadStandIn(kTag, StandIn(4194305).substr(4)).has_value());
}

}  // namespace
}  // namespace tarvik::driver::native
