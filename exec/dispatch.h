// Dispatch: finds a contract's operation by the method name a node sends and
// runs it, as the runner does for every call (exec/run_contract.h) and the
// test kit's MemoryContext::Invoke does for a unit test.
//
//   code::Response r = exec::Dispatch(contract, ctx, "transferFrom");
//
// The name is title-cased (exec/title_case.h) and looked up in the
// contract's export table. A name the table lacks answers status 500 "bad
// method <name>", an exported member of another shape "bad method type
// <name>" (the name as sent); "Initialize" reaches Contract::Initialize also
// when the table leaves it out. Exceptions of the operation pass through.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tarvik/contract.h"

namespace tarvik::exec {

code::Response Dispatch(code::Contract& contract, code::Context& ctx, std::string_view methodName);

// CallableMethods: the names Dispatch runs an operation for (as the table
// writes them), in byte order: its callable entries and Initialize.
std::vector<std::string> CallableMethods(const code::Contract& contract);

// FailureResponse: status 500 with `message`, the runner's own failures.
code::Response FailureResponse(std::string message);

}  // namespace tarvik::exec
