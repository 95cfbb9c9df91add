// RunContract: runs one contract call from its context id to its one report
// with SetOutput.
//
//   exec::RunContract(ctxid, contract, bridge);  // returns after SetOutput
//
// The call's arguments are fetched with GetCallArgs; the method name is
// title-cased (exec/title_case.h) and looked up in the contract's export
// table. Every outcome is reported as a response: the operation's own, or
// status 500 with the GetCallArgs failure, "bad method <name>", "bad method
// type <name>" (the name as the node sent it), or a stack dump when an
// exception escapes (exec/stack_dump.h): the exception's type and text, then
// the stack where it was thrown. Nothing is thrown out of it.
//
// The call's context is owned by a std::shared_ptr: the runner lets go of it
// when it returns, and a contract that kept it (code::KeepContext) keeps a
// valid context of a finished call.
#pragma once

#include <cstdint>

#include "exec/bridge.h"
#include "tarvik/contract.h"

namespace tarvik::exec {

void RunContract(int64_t ctxid, code::Contract& contract, BridgeCallFunc bridgeCall);

}  // namespace tarvik::exec
