/*
 * Tests the base64 functions with fixed pairs checked in both directions, round trips over all
 * byte values, and malformed texts that must decode to nullopt.
 */
#include "code/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvik::code {
namespace {

TEST(Base64Test, EncodesAndDecodesBack) {
  static const struct {
    std::string bytes;
    std::string text;
  } kCases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00", 1), "AA=="},
      {std::string("\x00\x00\x00", 3), "AAAA"},
      {"\xff\xff\xff", "////"},
      {"\xfb\xef\xbe", "++++"},
      {"\xfb\xff", "+/8="},
      {std::string("\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f\x41\x14\x93\x51\x55\x97"
                   "\x61\x96\x9b\x71\xd7\x9f\x82\x18\xa3\x92\x59\xa7\xa2\x9a\xab\xb2\xdb\xaf"
                   "\xc3\x1c\xb3\xd3\x5d\xb7\xe3\x9e\xbb\xf3\xdf\xbf",
                   48),
       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"},
  };
  // The 48-byte case encodes to the whole alphabet in order, so one wrong or swapped table entry
  // shows up.
  for (const auto& tc : kCases) {
    EXPECT_EQ(EncodeBase64(tc.bytes), tc.text) << tc.text;
    EXPECT_EQ(DecodeBase64(tc.text), tc.bytes) << tc.text;
  }
}

TEST(Base64Test, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t len = 0; len <= 5; ++len) {
    // The tails run from 6 bytes (len 0) to 11 (len 5), so each remainder modulo 3 occurs twice.
    std::string bytes = all.substr(250 - len);
    EXPECT_EQ(DecodeBase64(EncodeBase64(bytes)), bytes) << len;
  }
  EXPECT_EQ(DecodeBase64(EncodeBase64(all)), all);
}

TEST(Base64Test, RejectsOtherText) {
  // Some texts fail by length, such as "Zg="; others have a valid length but a bad character or
  // early padding, such as "Zm-v" and "Zg==Zg==".
  for (std::string text : {"Zg", "Zg=", "Zg===", "Z===", "=Zg=", "Zg==Zg==", "Zm9v\n", "Zm-v",
                           "Zm_v", "Zm 9v", "Zm9=v"}) {
    EXPECT_EQ(DecodeBase64(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace tarvik::code
