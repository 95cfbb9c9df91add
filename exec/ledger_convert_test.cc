/*
 * Fills a message with non-default values, converts it and compares the whole record at once, so a
 * dropped or altered field fails the test. An empty message must give a default-constructed
 * record.
 */
#include "exec/ledger_convert.h"

#include <gtest/gtest.h>

namespace tarvik::exec {
namespace {

namespace sdk = contract::sdk;

TEST(LedgerConvertTest, TransactionEveryField) {
  sdk::Transaction tx;
  tx.set_txid("t1");
  tx.set_blockid("b1");
  auto* in = tx.add_tx_inputs();
  in->set_ref_txid("t0");
  in->set_ref_offset(-2);
  // The explicit length is needed because the bytes begin with 0x00; read as a C string, they
  // would be empty.
  in->set_from_addr(std::string("\0\xff", 2));
  in->set_amount("10");
  in->set_frozen_height(9);
  // A second input with only its amount set shows that inputs keep their order and that unset
  // fields come out as empty strings and zeros.
  tx.add_tx_inputs()->set_amount("second");
  auto* out = tx.add_tx_outputs();
  out->set_amount("7");
  out->set_to_addr("bob");
  out->set_frozen_height(-1);
  tx.set_desc(std::string("d\0", 2));
  tx.set_initiator("alice");
  tx.add_auth_require("alice");
  // Two different entries make a change of order visible.
  tx.add_auth_require("carol");

  code::Transaction want;
  want.txid = "t1";
  want.blockid = "b1";
  want.tx_inputs = {
      {.ref_txid = "t0",
       .ref_offset = -2,
       .from_addr = std::string("\0\xff", 2),
       .amount = "10",
       .frozen_height = 9},
      {.ref_txid = "", .ref_offset = 0, .from_addr = "", .amount = "second", .frozen_height = 0}};
  want.tx_outputs = {{.amount = "7", .to_addr = "bob", .frozen_height = -1}};
  want.desc = std::string("d\0", 2);
  want.initiator = "alice";
  want.auth_require = {"alice", "carol"};
  EXPECT_EQ(TransactionFromMessage(tx), want);
  EXPECT_EQ(TransactionFromMessage(sdk::Transaction()), code::Transaction());
}

TEST(LedgerConvertTest, BlockEveryField) {
  sdk::Block b;
  b.set_blockid("b1");
  b.set_pre_hash("b0");
  b.set_proposer(std::string("p\0", 2));
  b.set_sign("sig");
  b.set_pubkey("pk");
  b.set_height(12);
  // A negative value shows that the sign survives the copy.
  b.set_timestamp(-3);
  b.add_txids("t1");
  b.add_txids("t2");
  // Set by hand, since adding txids does not change it and the conversion copies it as it stands.
  b.set_tx_count(2);
  b.set_in_trunk(true);
  b.set_next_hash("b2");

  code::Block want{.blockid = "b1",
                   .pre_hash = "b0",
                   .proposer = std::string("p\0", 2),
                   .sign = "sig",
                   .pubkey = "pk",
                   .height = 12,
                   .timestamp = -3,
                   .txids = {"t1", "t2"},
                   .tx_count = 2,
                   .in_trunk = true,
                   .next_hash = "b2"};
  EXPECT_EQ(BlockFromMessage(b), want);
  EXPECT_EQ(BlockFromMessage(sdk::Block()), code::Block());
}

}  // namespace
}  // namespace tarvik::exec
