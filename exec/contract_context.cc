// contractContext: construction, Init, the call information and SetOutput.
// The system calls are in syscalls.cc.
#include "exec/contract_context.h"

#include <utility>

#include "exec/log.h"

namespace tarvik::exec {

contractContext::contractContext(int64_t ctxid, BridgeCallFunc bridge)
    : bridgeCallFunc_(std::move(bridge)) {
  header_.set_ctxid(ctxid);
}

std::unique_ptr<contractContext> newContractContext(int64_t ctxid, BridgeCallFunc bridge) {
  return std::make_unique<contractContext>(ctxid, std::move(bridge));
}

code::Err contractContext::Init() {
  contract::sdk::GetCallArgsRequest request;
  if (code::Err e = Syscall("GetCallArgs", request, &callArgs_); e.failed()) {
    // The reply is not to be read after a failure; keep the context empty.
    callArgs_.Clear();
    return e;
  }
  for (const auto& pair : callArgs_.args()) {
    contractArgs_[pair.key()] = pair.value();  // a later pair wins
  }
  authRequire_.assign(callArgs_.auth_require().begin(), callArgs_.auth_require().end());
  return {};
}

const std::string& contractContext::Method() const { return callArgs_.method(); }

code::ArgMap& contractContext::Args() { return contractArgs_; }

const std::vector<std::string>& contractContext::AuthRequire() { return authRequire_; }

std::string contractContext::Caller() { return callArgs_.initiator(); }

std::string contractContext::Initiator() { return callArgs_.initiator(); }

code::Result<code::BigInt> contractContext::TransferAmount() {
  const std::string& text = callArgs_.transfer_amount();
  std::optional<code::BigInt> amount = code::BigInt::Parse(text);
  if (!amount) return code::Err::New("bad amount:" + text);
  return std::move(*amount);
}

code::Err contractContext::SetOutput(const code::Response& response) {
  contract::sdk::SetOutputRequest request;
  contract::sdk::Response* out = request.mutable_response();
  // Only the low 32 bits travel; the conversion wraps (two's complement).
  out->set_status(
      static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(response.Status))));
  out->set_message(response.Message);
  out->set_body(response.Body);
  contract::sdk::SetOutputResponse reply;
  code::Err e = Syscall("SetOutput", request, &reply);
  if (e.failed()) Log("Setoutput error:" + e.text());
  return e;
}

}  // namespace tarvik::exec
