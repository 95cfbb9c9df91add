#include "exec/run_contract.h"

#include <memory>
#include <string>
#include <utility>

#include "exec/contract_context.h"
#include "exec/dispatch.h"
#include "exec/stack_dump.h"

namespace tarvik::exec {

void RunContract(int64_t ctxid, code::Contract& contract, BridgeCallFunc bridgeCall) {
  // Shared: a contract may keep the context past the call (tarvik/context.h).
  std::shared_ptr<contractContext> ctx = newContractContext(ctxid, std::move(bridgeCall));
  if (code::Err e = ctx->Init(); e.failed()) {
    ctx->SetOutput(FailureResponse(e.text())).IgnoreError();  // SetOutput logs its failure
    return;
  }
  ResetThrowTrace();
  try {
    code::Response response = Dispatch(contract, *ctx, ctx->Method());
    ctx->SetOutput(response).IgnoreError();
  } catch (...) {
    // The dump names the exception and where it was thrown; nothing else is
    // reported or logged. A failure of the report itself is dropped so that
    // the call still ends here.
    try {
      ctx->SetOutput(FailureResponse(DumpAfterThrow(kStackDumpLimit))).IgnoreError();
    } catch (...) {
    }
  }
}

}  // namespace tarvik::exec
