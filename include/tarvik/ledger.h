// Ledger records answered by Context::QueryTx and Context::QueryBlock: plain
// copies of the node's Transaction and Block messages. The runtime reads none
// of their fields; identifiers, hashes and amounts are the node's text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvik::code {

struct TxInput {
  std::string ref_txid;
  int32_t ref_offset = 0;
  std::string from_addr;  // bytes
  std::string amount;
  int64_t frozen_height = 0;
  bool operator==(const TxInput&) const = default;
};

struct TxOutput {
  std::string amount;
  std::string to_addr;  // bytes
  int64_t frozen_height = 0;
  bool operator==(const TxOutput&) const = default;
};

struct Transaction {
  std::string txid;
  std::string blockid;
  std::vector<TxInput> tx_inputs;
  std::vector<TxOutput> tx_outputs;
  std::string desc;  // bytes
  std::string initiator;
  std::vector<std::string> auth_require;
  bool operator==(const Transaction&) const = default;
};

struct Block {
  std::string blockid;
  std::string pre_hash;
  std::string proposer;  // bytes
  std::string sign;
  std::string pubkey;  // bytes
  int64_t height = 0;
  int64_t timestamp = 0;
  std::vector<std::string> txids;
  int32_t tx_count = 0;
  bool in_trunk = false;
  std::string next_hash;
  bool operator==(const Block&) const = default;
};

}  // namespace tarvik::code
