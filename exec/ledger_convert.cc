/*
 * Copies protobuf messages field by field into plain records that own their data, so a result
 * stays usable after the message is gone. Unset fields arrive as protobuf defaults.
 */
#include "exec/ledger_convert.h"

namespace tarvik::exec {

code::Transaction TransactionFromMessage(const contract::sdk::Transaction& tx) {
  code::Transaction out;
  out.txid = tx.txid();
  out.blockid = tx.blockid();
  out.tx_inputs.reserve(tx.tx_inputs_size());
  for (const auto& in : tx.tx_inputs()) {
    // Designated initializers must follow the member order of the struct, and a member left out
    // takes its default without an error.
    out.tx_inputs.push_back(code::TxInput{
        .ref_txid = in.ref_txid(),
        .ref_offset = in.ref_offset(),
        .from_addr = in.from_addr(),
        .amount = in.amount(),
        .frozen_height = in.frozen_height(),
    });
  }
  out.tx_outputs.reserve(tx.tx_outputs_size());
  for (const auto& o : tx.tx_outputs()) {
    out.tx_outputs.push_back(code::TxOutput{
        .amount = o.amount(),
        .to_addr = o.to_addr(),
        .frozen_height = o.frozen_height(),
    });
  }
  out.desc = tx.desc();
  out.initiator = tx.initiator();
  // A repeated field is copied through its iterators, which keeps the order of its entries.
  out.auth_require.assign(tx.auth_require().begin(), tx.auth_require().end());
  return out;
}

code::Block BlockFromMessage(const contract::sdk::Block& block) {
  code::Block out;
  out.blockid = block.blockid();
  out.pre_hash = block.pre_hash();
  out.proposer = block.proposer();
  out.sign = block.sign();
  out.pubkey = block.pubkey();
  out.height = block.height();
  out.timestamp = block.timestamp();
  out.txids.assign(block.txids().begin(), block.txids().end());
  // Taken from its own field, not counted from txids, so the two may differ.
  out.tx_count = block.tx_count();
  out.in_trunk = block.in_trunk();
  out.next_hash = block.next_hash();
  return out;
}

}  // namespace tarvik::exec
