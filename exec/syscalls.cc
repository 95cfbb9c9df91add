// The system calls of contractContext: each one makes a fresh request with
// the call's header, sends it through the call's bridge, and answers what the
// reply holds or the bridge's error unchanged. Nothing is retried, cached or
// kept between calls.
#include <google/protobuf/repeated_ptr_field.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "contract.pb.h"
#include "exec/contract_context.h"
#include "exec/kv_iterator.h"
#include "exec/ledger_convert.h"

namespace tarvik::exec {
namespace {

namespace sdk = contract::sdk;

// The text of an absent Transfer amount.
constexpr std::string_view kNilAmount = "<nil>";

// The answer of Call and CrossQuery when the node succeeds without a
// response: an error rather than an empty Response, whose status 0 would read
// as success.
constexpr std::string_view kNoResponse = "node answered no response";

// AddArgPairs: one ArgPair per entry of `args`, in the map's order (which
// the node must not rely on).
void AddArgPairs(const code::ArgMap& args, google::protobuf::RepeatedPtrField<sdk::ArgPair>* out) {
  out->Reserve(static_cast<int>(args.size()));
  for (const auto& [name, value] : args) {
    sdk::ArgPair* pair = out->Add();
    pair->set_key(name);
    pair->set_value(value);
  }
}

// ResponseFromReply: the caller's own copy of another contract's response,
// its 32-bit status widened with the sign.
code::Result<code::Response> ResponseFromReply(bool has_response, const sdk::Response& r) {
  if (!has_response) return code::Err::New(std::string(kNoResponse));
  return code::Response{
      .Status = static_cast<int64_t>(r.status()),
      .Message = r.message(),
      .Body = r.body(),
  };
}

}  // namespace

code::Err contractContext::PutObject(std::string_view key, std::string_view value) {
  sdk::PutRequest request;
  request.set_key(std::string(key));
  request.set_value(std::string(value));
  sdk::PutResponse reply;
  return Syscall("PutObject", request, &reply);
}

code::Result<std::string> contractContext::GetObject(std::string_view key) {
  sdk::GetRequest request;
  request.set_key(std::string(key));
  sdk::GetResponse reply;
  if (code::Err e = Syscall("GetObject", request, &reply); e.failed()) {
    return e;
  }
  return std::move(*reply.mutable_value());
}

code::Err contractContext::DeleteObject(std::string_view key) {
  sdk::DeleteRequest request;
  request.set_key(std::string(key));
  sdk::DeleteResponse reply;
  return Syscall("DeleteObject", request, &reply);
}

std::unique_ptr<code::Iterator> contractContext::NewIterator(std::string_view start,
                                                             std::string_view limit) {
  return newKvIterator(std::static_pointer_cast<contractContext>(code::KeepContext(*this)), start,
                       limit);
}

code::Result<std::optional<code::Transaction>> contractContext::QueryTx(std::string_view txid) {
  sdk::QueryTxRequest request;
  request.set_txid(std::string(txid));
  sdk::QueryTxResponse reply;
  if (code::Err e = Syscall("QueryTx", request, &reply); e.failed()) {
    return e;
  }
  if (!reply.has_tx()) return std::nullopt;
  return TransactionFromMessage(reply.tx());
}

code::Result<std::optional<code::Block>> contractContext::QueryBlock(std::string_view blockid) {
  sdk::QueryBlockRequest request;
  request.set_blockid(std::string(blockid));
  sdk::QueryBlockResponse reply;
  if (code::Err e = Syscall("QueryBlock", request, &reply); e.failed()) {
    return e;
  }
  if (!reply.has_block()) return std::nullopt;
  return BlockFromMessage(reply.block());
}

code::Err contractContext::Transfer(std::string_view to,
                                    const std::optional<code::BigInt>& amount) {
  sdk::TransferRequest request;
  // `from` stays empty: the node knows whose call this is.
  request.set_to(std::string(to));
  request.set_amount(amount ? amount->String() : std::string(kNilAmount));
  sdk::TransferResponse reply;
  return Syscall("Transfer", request, &reply);
}

code::Result<code::Response> contractContext::Call(std::string_view module,
                                                   std::string_view contract,
                                                   std::string_view method,
                                                   const code::ArgMap& args) {
  sdk::ContractCallRequest request;
  request.set_module(std::string(module));
  request.set_contract(std::string(contract));
  request.set_method(std::string(method));
  AddArgPairs(args, request.mutable_args());
  sdk::ContractCallResponse reply;
  if (code::Err e = Syscall("ContractCall", request, &reply); e.failed()) {
    return e;
  }
  return ResponseFromReply(reply.has_response(), reply.response());
}

code::Result<code::Response> contractContext::CrossQuery(std::string_view uri,
                                                         const code::ArgMap& args) {
  sdk::CrossContractQueryRequest request;
  request.set_uri(std::string(uri));
  AddArgPairs(args, request.mutable_args());
  sdk::CrossContractQueryResponse reply;
  if (code::Err e = Syscall("CrossContractQuery", request, &reply); e.failed()) {
    return e;
  }
  return ResponseFromReply(reply.has_response(), reply.response());
}

void contractContext::PostLog(std::string entry) {
  sdk::PostLogRequest request;
  request.set_entry(std::move(entry));
  sdk::PostLogResponse reply;
  // A log entry that cannot be delivered is lost; logging never fails.
  Syscall("PostLog", request, &reply).IgnoreError();
}

code::Err contractContext::EmitEvent(std::string_view name, std::string_view body) {
  sdk::EmitEventRequest request;
  request.set_name(std::string(name));
  request.set_body(std::string(body));
  sdk::EmitEventResponse reply;
  return Syscall("EmitEvent", request, &reply);
}

code::Err contractContext::EmitJSONText(std::string_view name, std::string json) {
  return EmitEvent(name, json);
}

}  // namespace tarvik::exec
