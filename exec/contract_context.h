// contractContext: the runtime's per-call Context. Made by RunContract for one
// call, used by that call's thread only; RunContract owns it through a
// std::shared_ptr and lets go of it when the call ends, and whoever kept a
// share (code::KeepContext: a contract's store, an iterator) keeps it valid.
//
// The call information (Args, Caller, Initiator, AuthRequire,
// TransferAmount), Init, Method and SetOutput live in contract_context.cc;
// the system calls (state, ledger, transfers, calls to other contracts, log,
// events) in syscalls.cc; NewIterator with kvIterator in kv_iterator.cc.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract.pb.h"
#include "exec/bridge.h"
#include "tarvik/context.h"

namespace tarvik::exec {

class contractContext : public code::Context {
 public:
  contractContext(int64_t ctxid, BridgeCallFunc bridge);

  // Init: fetches the call's arguments with GetCallArgs and builds the
  // argument map (a later pair with the same key wins).
  code::Err Init();
  // Method: the method name as the node sent it.
  const std::string& Method() const;
  // SetOutput: reports `response` to the node (Status narrowed to 32 bits);
  // logs "Setoutput error:<text>" and answers the error when that fails.
  code::Err SetOutput(const code::Response& response);

  // Syscall: sends `request` as the system call `method`, with this call's
  // header (set here), through the call's bridge, and fills `reply`; answers
  // the bridge's error unchanged. Every system call of the call goes through
  // here, the iterator's page requests too.
  template <typename Request, typename Reply>
  code::Err Syscall(std::string_view method, Request& request, Reply* reply) {
    *request.mutable_header() = header_;
    return bridgeCallFunc_(method, request, reply);
  }

  // code::Context: call information.
  code::ArgMap& Args() override;
  const std::vector<std::string>& AuthRequire() override;
  std::string Caller() override;
  std::string Initiator() override;
  code::Result<code::BigInt> TransferAmount() override;

  // code::Context: system calls.
  code::Result<code::Response> Call(std::string_view module, std::string_view contract,
                                    std::string_view method, const code::ArgMap& args) override;
  code::Result<code::Response> CrossQuery(std::string_view uri, const code::ArgMap& args) override;
  code::Err DeleteObject(std::string_view key) override;
  code::Err EmitEvent(std::string_view name, std::string_view body) override;
  code::Result<std::string> GetObject(std::string_view key) override;
  std::unique_ptr<code::Iterator> NewIterator(std::string_view start,
                                              std::string_view limit) override;
  code::Err PutObject(std::string_view key, std::string_view value) override;
  code::Result<std::optional<code::Block>> QueryBlock(std::string_view blockid) override;
  code::Result<std::optional<code::Transaction>> QueryTx(std::string_view txid) override;
  code::Err Transfer(std::string_view to, const std::optional<code::BigInt>& amount) override;

 protected:
  void PostLog(std::string entry) override;
  code::Err EmitJSONText(std::string_view name, std::string json) override;

 private:
  contract::sdk::CallArgs callArgs_;
  code::ArgMap contractArgs_;
  std::vector<std::string> authRequire_;  // copy of callArgs_.auth_require()
  BridgeCallFunc bridgeCallFunc_;
  contract::sdk::SyscallHeader header_;
};

// newContractContext: a context with empty arguments, `bridge`, and `ctxid`
// in its header.
std::unique_ptr<contractContext> newContractContext(int64_t ctxid, BridgeCallFunc bridge);

}  // namespace tarvik::exec
