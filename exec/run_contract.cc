#include "exec/run_contract.h"

#include <memory>
#include <string>
#include <utility>

#include "exec/contract_context.h"
#include "exec/stack_dump.h"
#include "exec/title_case.h"

namespace tarvik::exec {
namespace {

code::Response Failure(std::string message) {
  return code::Response{code::StatusError, std::move(message), ""};
}

code::Response Dispatch(code::Contract& contract, contractContext& ctx) {
  const std::string& methodName = ctx.Method();
  std::string title = TitleCase(methodName);
  const code::Exports& table = contract.exports();
  switch (table.Classify(title)) {
    case code::Exports::Lookup::kMissing:
      // Every contract offers Initialize through its interface, so it is
      // reached by name even when the export table leaves it out.
      if (title == "Initialize") return contract.Initialize(ctx);
      return Failure("bad method " + methodName);
    case code::Exports::Lookup::kWrongShape:
      return Failure("bad method type " + methodName);
    case code::Exports::Lookup::kFound:
      break;
  }
  return table.Find(title)->invoke(contract, ctx);
}

}  // namespace

void RunContract(int64_t ctxid, code::Contract& contract, BridgeCallFunc bridgeCall) {
  // Shared: a contract may keep the context past the call (tarvik/context.h).
  std::shared_ptr<contractContext> ctx = newContractContext(ctxid, std::move(bridgeCall));
  if (code::Err e = ctx->Init(); e.failed()) {
    ctx->SetOutput(Failure(e.text())).IgnoreError();  // SetOutput logs its failure
    return;
  }
  ResetThrowTrace();
  try {
    code::Response response = Dispatch(contract, *ctx);
    ctx->SetOutput(response).IgnoreError();
  } catch (...) {
    // The dump names the exception and where it was thrown; nothing else is
    // reported or logged. A failure of the report itself is dropped so that
    // the call still ends here.
    try {
      ctx->SetOutput(Failure(DumpAfterThrow(kStackDumpLimit))).IgnoreError();
    } catch (...) {
    }
  }
}

}  // namespace tarvik::exec
