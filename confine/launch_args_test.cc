/*
 * Checks the three parsers against accepted and refused texts. In the two tables an expected 0
 * stands for a refusal, and the error is then searched for the words that tell the user what to
 * correct. Those loops assert ok() before using the value or the error, so a case that goes the
 * wrong way ends its test there.
 */
#include "confine/launch_args.h"

#include <gtest/gtest.h>

namespace tarvik::confine {
namespace {

TEST(ParseSize, TakesBytesAndBinaryUnitsOnly) {
  struct Case {
    const char* text;
    uint64_t bytes;  // 0: refused
  } cases[] = {
      {"4096", 4096},
      {"512K", 512 << 10},
      {"64M", 64ULL << 20},
      {"2G", 2ULL << 30},
      {"0", 0},
      {"", 0},
      {"M", 0},
      {"1m", 0},
      {"1MB", 0},
      {"-1M", 0},
      {" 1M", 0},
      {"1.5G", 0},
      {"9999999999G", 0},
      {"18446744073709551615", 0},
  };
  for (const Case& c : cases) {
    code::Result<uint64_t> got = ParseSize(c.text);
    // "0" is a valid size whose value equals the refusal marker, so it is told apart by its text.
    if (c.bytes == 0 && std::string(c.text) != "0") {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_NE(got.err().text().find("e.g. 512K"), std::string::npos) << got.err().text();
    } else {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.err().text();
      EXPECT_EQ(*got, c.bytes) << c.text;
    }
  }
}

TEST(NodePortOf, ReadsThePortTheProgramDials) {
  struct Case {
    const char* addr;
    int port;  // 0: refused
  } cases[] = {
      {"tcp://127.0.0.1:7000", 7000},
      {"tcp://[::1]:65535", 65535},
      {"TCP://localhost:1", 1},
      {"tcp://127.0.0.1", 0},  // no port: gRPC would pick its own default
      {"tcp://[::1]", 0},      // the colons of an IPv6 address are no port
      {"tcp://127.0.0.1:0", 0},
      {"tcp://127.0.0.1:65536", 0},
      {"tcp://127.0.0.1:70x", 0},
      {"unix:///tmp/node.sock", 0},
      {"127.0.0.1:7000", 0},  // the runtime refuses it too
  };
  for (const Case& c : cases) {
    code::Result<int> got = NodePortOf(c.addr);
    if (c.port == 0) {
      ASSERT_FALSE(got.ok()) << c.addr;
      EXPECT_NE(got.err().text().find("TARVIK_CHAIN_ADDR"), std::string::npos) << got.err().text();
    } else {
      ASSERT_TRUE(got.ok()) << c.addr << ": " << got.err().text();
      EXPECT_EQ(*got, c.port) << c.addr;
    }
  }
}

// "" has no digits, "-1" and "65536" parse but are out of range, and "80 " and "0x50" leave
// characters unread.
TEST(ParsePort, RefusesWhatIsNoPort) {
  EXPECT_EQ(*ParsePort("0"), 0);
  EXPECT_EQ(*ParsePort("65535"), 65535);
  for (const char* bad : {"", "-1", "65536", "80 ", "0x50"})
    EXPECT_FALSE(ParsePort(bad).ok()) << bad;
}

}  // namespace
}  // namespace tarvik::confine
