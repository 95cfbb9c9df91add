// MemoryContext: an in-memory Context for unit tests of contract code, with
// no process and no network.
//
//   tarvik::testing::MemoryState state;            // the contract's state
//   tarvik::testing::MemoryContext ctx(state);      // one call
//   ctx.SetInitiator("alice");
//   ctx.SetArg("by", "5");
//   code::Response r = ctx.Invoke(counter, "add");  // as the node calls it; commits on success
//   EXPECT_EQ(state.Get("total"), "5");
//
// Invoke runs the call the way the program's runner does: the method name as
// a node sends it, title-cased and looked up in the contract's export table
// ("bad method add" when the table lacks Add), an exception answered as
// status 500 with the runner's stack dump, then Finish. So a test through
// Invoke fails where the node would: an operation left out of TARVIK_EXPORT,
// a forgotten Finish. An operation may also be called directly
// (counter.Add(ctx)) and the call finished by hand (ctx.Finish(r)).
//
// Transaction rule (as on a chain; the local node keeps its calls' writes in
// the very same overlay type): the call's writes and deletes are buffered in
// the context, reads see the call's own writes, and Finish applies them to
// the state only when the response's status is below 400. A context that is
// never finished changes nothing.
//
// Failures can be scripted per operation ("GetObject", "PutObject",
// "DeleteObject", "NewIterator", "QueryTx", "QueryBlock", "Transfer",
// "ContractCall", "CrossContractQuery", "PostLog", "EmitEvent"): the n-th
// following use of the operation answers the given error instead of running.
// A NewIterator is used (and can fail) at its first Next, when the node's
// iterator would first ask; it walks the merged view of state and the call's
// writes as they are at that moment. Absent keys, transactions and blocks
// answer code::Err::FromRpc(code::RpcCode::kNotFound, ...). A scripted
// GetObject failure with any code but NotFound or Unknown stands for a read
// that says nothing about the key (code::MeansAbsent): the transport failing,
// or the node refusing the read.
//
// Text fields travel as the wire format requires: an operation whose text
// (event name, log entry, transfer receiver, call target, method or argument
// name, ledger id) is not valid UTF-8 answers the bridge's Internal
// "grpc: error while marshaling: ..." failure, and a response whose message
// is not valid UTF-8 cannot be reported: Finish then records no output and
// applies nothing, as the node would receive nothing.
//
// A MemoryState may be shared by many contexts; it is safe for concurrent use.
// A MemoryContext belongs to one call and one thread.
//
// Lifetime: a MemoryContext on the stack is owned by its scope, not by a
// std::shared_ptr, so code::KeepContext on it answers a pointer that owns
// nothing. Code under test that keeps its context past the operation (the
// points store keeps the last call's until the next) must then not use it
// once the test's context is gone. Where it may, make the context shared:
//
//   auto ctx = std::make_shared<tarvik::testing::MemoryContext>(state);
//   code::Response r = counter.Add(*ctx);  // a KeepContext in it shares ownership
//   ctx->Finish(r);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/context.h"
#include "tarvik/contract.h"
#include "tarvik/testing/memory_state.h"

namespace tarvik::testing {

// Event: one EmitEvent or EmitJSONEvent of the call.
struct Event {
  std::string name;
  std::string body;
  bool operator==(const Event&) const = default;
};

// Access: one use of the state by the call.
struct Access {
  enum class Kind {
    kGet,     // GetObject of `key`, found or not
    kRange,   // an iterator's first Next over [key, value); an empty value: no upper bound
    kNext,    // an iterator handed out `key`
    kPut,     // PutObject of `key` = `value`
    kDelete,  // DeleteObject of `key`
  };
  Kind kind;
  std::string key;
  std::string value;
  bool operator==(const Access&) const = default;
};

// NestedCall: one Call (`target` = module + "/" + contract) or CrossQuery
// (`target` = the URI, empty `method`) of the call.
struct NestedCall {
  std::string target;
  std::string method;
  code::ArgMap args;
  bool operator==(const NestedCall&) const = default;
};

class MemoryContext : public code::Context {
 public:
  explicit MemoryContext(MemoryState& state);
  ~MemoryContext() override;
  MemoryContext(const MemoryContext&) = delete;
  MemoryContext& operator=(const MemoryContext&) = delete;

  // Fixtures of the call.
  void SetArg(std::string name, std::string value);
  void SetInitiator(std::string initiator);
  // SetCaller: what Caller() answers; the initiator while unset. A node
  // answers the same account for both; set them apart to show that an
  // operation uses the one it means.
  void SetCaller(std::string caller);
  void SetAuthRequire(std::vector<std::string> accounts);
  void SetTransferAmount(std::string text);   // base-10 text, as the node sends it
  void AddTransaction(code::Transaction tx);  // answered by QueryTx
  void AddBlock(code::Block block);           // answered by QueryBlock
  // Handler for Call and CrossQuery; without one they answer a NotFound failure.
  // Call passes `target` = module + "/" + contract and its method; CrossQuery
  // passes the URI as `target` and an empty method.
  using CallHandler = std::function<code::Result<code::Response>(
      std::string_view target, std::string_view method, const code::ArgMap& args)>;
  void SetCallHandler(CallHandler handler);

  // FailNext: the `nth` (1 = the next) use of `operation` from now answers `err`.
  void FailNext(std::string operation, code::Err err, int nth = 1);

  // Invoke: runs `method` of `contract` as the runner does (see above) with
  // this context, finishes the call and answers its response. A context
  // serves one call: a second Invoke throws std::logic_error.
  code::Response Invoke(code::Contract& contract, std::string_view method);

  // Finish: applies the buffered writes when `response` succeeded; records the output.
  void Finish(const code::Response& response);

  // What the call did.
  const std::vector<Event>& events() const;
  const std::vector<std::string>& logs() const;
  const std::vector<std::pair<std::string, std::string>>& transfers() const;  // to, amount text
  std::optional<code::Response> output() const;
  // Count of uses per operation name, failed ones included.
  int calls(std::string_view operation) const;
  // The call's uses of state in the order it made them: every GetObject,
  // every iterator walk (its range when it first asks, then each key it
  // hands out) and every PutObject and DeleteObject. A use a scripted
  // failure refused is not listed: it reached no state.
  const std::vector<Access>& accesses() const;
  // Every Call and CrossQuery the call made, in order, the ones that failed
  // included; a request the wire format refuses never leaves and is not listed.
  const std::vector<NestedCall>& contract_calls() const;

  // code::Context
  code::ArgMap& Args() override;
  const std::vector<std::string>& AuthRequire() override;
  code::Result<code::Response> Call(std::string_view module, std::string_view contract,
                                    std::string_view method, const code::ArgMap& args) override;
  std::string Caller() override;
  code::Result<code::Response> CrossQuery(std::string_view uri, const code::ArgMap& args) override;
  code::Err DeleteObject(std::string_view key) override;
  code::Err EmitEvent(std::string_view name, std::string_view body) override;
  code::Result<std::string> GetObject(std::string_view key) override;
  std::string Initiator() override;
  std::unique_ptr<code::Iterator> NewIterator(std::string_view start,
                                              std::string_view limit) override;
  code::Err PutObject(std::string_view key, std::string_view value) override;
  code::Result<std::optional<code::Block>> QueryBlock(std::string_view blockid) override;
  code::Result<std::optional<code::Transaction>> QueryTx(std::string_view txid) override;
  code::Err Transfer(std::string_view to, const std::optional<code::BigInt>& amount) override;
  code::Result<code::BigInt> TransferAmount() override;

 protected:
  void PostLog(std::string entry) override;
  code::Err EmitJSONText(std::string_view name, std::string json) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvik::testing
