// Wire bytes the node relies on: field numbers with their gaps, zero-length
// encodings, order of repeated fields and the UTF-8 rule of text fields.
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include "contract.pb.h"
#include "contract_service.grpc.pb.h"

namespace tarvik::contract::sdk {
namespace {

// Reading each byte as unsigned char keeps the shift from going negative for bytes of 0x80 and up,
// which would index before the digit table. Byte 0xd2 gives "d" then "2".
std::string Hex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// A proto3 scalar without presence is left off the wire at its default, so setting ctxid to 0 adds
// no bytes and an empty input parses back to 0.
TEST(WireTest, ZeroValuesEncodeToNothing) {
  Response r;
  EXPECT_EQ(r.SerializeAsString(), "");
  NativeCallRequest req;
  req.set_ctxid(0);
  EXPECT_EQ(req.SerializeAsString(), "");
  NativeCallRequest back;
  ASSERT_TRUE(back.ParseFromString(""));
  EXPECT_EQ(back.ctxid(), 0);
}

// Each tag is the varint of (field number << 3) | wire type. For Transaction.initiator, d2 01
// decodes to 0x52 + 128 = 210 = 26 << 3 | 2: field 26, length-delimited, followed by length 01 and
// 61 for "a". Renumbering a field changes these bytes even though the C++ accessors stay the same.
TEST(WireTest, FieldTags) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* hex;
  } cases[] = {
      {"Transaction.initiator",
       [] {
         Transaction t;
         t.set_initiator("a");
         return t.SerializeAsString();
       }(),
       "d2010161"},
      {"Transaction.auth_require",
       [] {
         Transaction t;
         t.add_auth_require("a");
         return t.SerializeAsString();
       }(),
       "da010161"},
      {"CrossContractQueryRequest.args",
       [] {
         CrossContractQueryRequest q;
         q.add_args()->set_key("k");
         return q.SerializeAsString();
       }(),
       "2a030a016b"},
      {"Block.blockid",
       [] {
         Block b;
         b.set_blockid("b");
         return b.SerializeAsString();
       }(),
       "1a0162"},
      {"TxInput.from_addr",
       [] {
         TxInput i;
         i.set_from_addr("x");
         return i.SerializeAsString();
       }(),
       "2a0178"},
      {"SetOutputRequest",
       [] {
         SetOutputRequest s;
         // The header is 0a 02 around 08 07. A negative status is sign-extended to 64 bits and
         // takes ten varint bytes, so with its tag the response is 11 bytes long (0b).
         s.mutable_header()->set_ctxid(7);
         s.mutable_response()->set_status(-1);
         return s.SerializeAsString();
       }(),
       "0a020807120b08ffffffffffffffffff01"},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(c.bytes), c.hex) << c.name;
}

// Two pairs with the same key must both survive, in order, as a map field would keep just one. The
// explicit length 2 keeps the NUL byte from ending the string.
TEST(WireTest, RepeatedArgPairsKeepOrderAndDuplicates) {
  CallArgs args;
  auto* a = args.add_args();
  a->set_key("k");
  a->set_value("1");
  auto* b = args.add_args();
  b->set_key("k");
  b->set_value(std::string("\0\xff", 2));
  CallArgs back;
  ASSERT_TRUE(back.ParseFromString(args.SerializeAsString()));
  ASSERT_EQ(back.args_size(), 2);
  EXPECT_EQ(back.args(0).value(), "1");
  EXPECT_EQ(back.args(1).value(), std::string("\0\xff", 2));
}

TEST(WireTest, InvalidUtf8InTextFieldFailsToDecode) {
  // Field 1 (method), length 1, byte 0xff.
  std::string wire("\x0a\x01\xff", 3);
  // Protobuf logs the rejected UTF-8; the silencer mutes that until the test's scope ends.
  google::protobuf::LogSilencer quiet;
  CallArgs args;
  EXPECT_FALSE(args.ParseFromString(wire));
  // Bytes fields take any bytes.
  ArgPair pair;
  EXPECT_TRUE(pair.ParseFromString(std::string("\x12\x01\xff", 3)));
}

TEST(WireTest, EveryMessageRoundTrips) {
  Transaction t;
  t.set_txid("t");
  t.set_blockid("b");
  auto* in = t.add_tx_inputs();
  in->set_ref_txid("r");
  in->set_ref_offset(-2);
  in->set_amount("10");
  in->set_frozen_height(5);
  t.add_tx_outputs()->set_to_addr("z");
  t.set_desc(std::string("\0", 1));
  t.add_auth_require("x");
  t.add_auth_require("y");
  Transaction t2;
  ASSERT_TRUE(t2.ParseFromString(t.SerializeAsString()));
  // Comparing the serialized bytes covers every field set above, including the negative offset and
  // the NUL in desc, without one check per field.
  EXPECT_EQ(t2.SerializeAsString(), t.SerializeAsString());

  Block b;
  b.set_height(9);
  b.set_timestamp(-1);
  b.add_txids("a");
  b.set_tx_count(1);
  b.set_in_trunk(true);
  b.set_next_hash("n");
  Block b2;
  ASSERT_TRUE(b2.ParseFromString(b.SerializeAsString()));
  EXPECT_TRUE(b2.in_trunk());
  EXPECT_EQ(b2.txids(0), "a");
}

// gRPC builds a call's path as "/" + full service name + "/" + method, so renaming the proto
// package or service would break existing peers.
TEST(WireTest, ServiceMethodPaths) {
  using contract::svc::NativeCode;
  using contract::svc::Syscall;
  EXPECT_STREQ(NativeCode::service_full_name(), "tarvik.contract.svc.NativeCode");
  EXPECT_STREQ(Syscall::service_full_name(), "tarvik.contract.svc.Syscall");
}

}  // namespace
}  // namespace tarvik::contract::sdk
