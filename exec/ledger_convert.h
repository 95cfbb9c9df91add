// Conversion of the node's ledger messages into the plain records that
// Context::QueryTx and Context::QueryBlock answer. Every field is copied as
// the node sent it; nothing is checked or interpreted.
#pragma once

#include "contract.pb.h"
#include "tarvik/ledger.h"

namespace tarvik::exec {

// TransactionFromMessage: a copy of `tx` with its inputs and outputs.
code::Transaction TransactionFromMessage(const contract::sdk::Transaction& tx);

// BlockFromMessage: a copy of `block`.
code::Block BlockFromMessage(const contract::sdk::Block& block);

}  // namespace tarvik::exec
