/*
 * Runs contract calls against an in-memory state in place of a node, recording what the contract
 * does and failing chosen operations on demand. Setters supply the call's inputs; Invoke then
 * dispatches a method once and passes its response to Finish. Operations with text fields check
 * them for UTF-8 first, then count the use and take any scripted failure, and only then record and
 * act. Writes stay in an overlay that the call's own reads and iterators look through, and the
 * MemoryState changes only when Finish gets a successful response. The context borrows that state,
 * so the state must outlive it.
 */
#include "tarvik/testing/memory_context.h"

#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <utility>

#include "code/utf8.h"
#include "exec/dispatch.h"
#include "exec/stack_dump.h"
#include "pbrpc/wire.h"
#include "state/overlay.h"
#include "tarvik/response.h"
#include "testing/memory_iterator.h"

namespace tarvik::testing {

namespace {

// Shared by absent keys, blocks and transactions and by an unset call handler, so a contract sees
// one RPC code for them and only the text differs.
code::Err NotFound(std::string_view what) {
  return code::Err::FromRpc(code::RpcCode::kNotFound, what);
}

}  // namespace

struct MemoryContext::Impl {
  // StateReader: a MemoryState as the committed state under a call's overlay.
  class StateReader : public state::Reader {
   public:
    explicit StateReader(const MemoryState& s) : state_(s) {}
    std::optional<std::string> Get(std::string_view key) override { return state_.Get(key); }
    std::vector<state::Item> Range(std::string_view start, std::string_view limit,
                                   size_t cap) override {
      return state_.Range(start, limit, cap);
    }

   private:
    const MemoryState& state_;
  };

  // Members are initialised in declaration order, so state, reader and overlay must stay declared
  // in this order: the overlay is handed a reader that is already built.
  explicit Impl(MemoryState& s) : state(s), reader(s), overlay(reader) {}

  MemoryState& state;
  StateReader reader;
  // The call's own writes over the state: read by the call, applied by Finish.
  state::Overlay overlay;

  code::ArgMap args;
  std::string initiator;
  std::optional<std::string> caller;  // the initiator while unset
  // Set by Invoke and never cleared; calling Finish directly leaves it alone.
  bool invoked = false;
  std::vector<std::string> auth_require;
  // Kept as text and parsed only in TransferAmount, so a test can supply an amount that does not
  // parse.
  std::string transfer_amount;
  // The transparent comparator lets lookups take a string_view without building a string.
  std::map<std::string, code::Transaction, std::less<>> txs;
  std::map<std::string, code::Block, std::less<>> blocks;
  CallHandler call_handler;

  // Uses so far, and scripted failures by the use number they replace.
  std::map<std::string, int, std::less<>> uses;
  // The inner key is an absolute use number counted from 1, and an entry is erased once it has
  // been answered.
  std::map<std::string, std::map<int, code::Err>, std::less<>> script;

  std::vector<Event> events;
  std::vector<std::string> logs;
  std::vector<std::pair<std::string, std::string>> transfers;
  std::vector<Access> accesses;
  std::vector<NestedCall> contract_calls;
  // Stays empty until Finish receives a response whose Message is valid UTF-8.
  std::optional<code::Response> output;

  // Use: counts one use of `op` and answers the failure scripted for it, if any.
  code::Err Use(std::string_view op) {
    auto uit = uses.find(op);
    if (uit == uses.end()) uit = uses.emplace(std::string(op), 0).first;
    // Counted before the script is consulted, so the first use is number 1 and a use that fails
    // still counts. With a failure stored under 2, the first use finds nothing, the second gets
    // the error, and the third succeeds because the entry is gone.
    int n = ++uit->second;
    auto sit = script.find(op);
    if (sit == script.end()) return {};
    auto fit = sit->second.find(n);
    if (fit == sit->second.end()) return {};
    // Copied out first, because the erase below destroys the stored error.
    code::Err err = fit->second;
    sit->second.erase(fit);
    return err;
  }
};

namespace {

// Marshal: the failure the real bridge answers, before anything reaches the
// node, when a text field of the request is not valid UTF-8.
code::Err Marshal(std::initializer_list<std::string_view> texts,
                  const code::ArgMap* args = nullptr) {
  // Only argument names are checked here; argument values may hold any bytes and still pass.
  bool valid = true;
  for (std::string_view t : texts) valid = valid && code::IsValidUTF8(t);
  if (args != nullptr) {
    for (const auto& [name, value] : *args) valid = valid && code::IsValidUTF8(name);
  }
  if (valid) return {};
  return code::Err::FromRpc(code::RpcCode::kInternal, pbrpc::kMarshalInvalidUtf8);
}

}  // namespace

MemoryContext::MemoryContext(MemoryState& state) : impl_(std::make_unique<Impl>(state)) {}

// Defaulted here, where Impl is a complete type that unique_ptr can delete. A context destroyed
// without Finish drops its buffered writes.
MemoryContext::~MemoryContext() = default;

void MemoryContext::SetArg(std::string name, std::string value) {
  impl_->args.insert_or_assign(std::move(name), std::move(value));
}

void MemoryContext::SetInitiator(std::string initiator) { impl_->initiator = std::move(initiator); }

void MemoryContext::SetCaller(std::string caller) { impl_->caller = std::move(caller); }

void MemoryContext::SetAuthRequire(std::vector<std::string> accounts) {
  impl_->auth_require = std::move(accounts);
}

void MemoryContext::SetTransferAmount(std::string text) {
  impl_->transfer_amount = std::move(text);
}

void MemoryContext::AddTransaction(code::Transaction tx) {
  // The key is copied out first, since tx itself is moved into the map. Adding the same txid again
  // replaces the earlier transaction.
  std::string id = tx.txid;
  impl_->txs.insert_or_assign(std::move(id), std::move(tx));
}

void MemoryContext::AddBlock(code::Block block) {
  std::string id = block.blockid;
  impl_->blocks.insert_or_assign(std::move(id), std::move(block));
}

void MemoryContext::SetCallHandler(CallHandler handler) {
  impl_->call_handler = std::move(handler);
}

// Schedules a failure relative to the uses already made: after three uses, an nth of 2 is stored
// under 5. An nth below 1 counts as 1, and a second failure for the same use number replaces the
// first.
void MemoryContext::FailNext(std::string operation, code::Err err, int nth) {
  if (nth < 1) nth = 1;
  int used = calls(operation);
  impl_->script[operation].insert_or_assign(used + nth, std::move(err));
}

code::Response MemoryContext::Invoke(code::Contract& contract, std::string_view method) {
  if (impl_->invoked) {
    throw std::logic_error(
        "MemoryContext::Invoke: this context has already run a call; make a new MemoryContext "
        "for each call");
  }
  // Set before dispatch, so a call that throws uses up the context too.
  impl_->invoked = true;
  code::Response response;
  exec::ResetThrowTrace();
  try {
    response = exec::Dispatch(contract, *this, method);
  } catch (...) {
    // Whatever the contract throws ends here as a failure response, so the caller gets a response
    // rather than an exception and Finish still runs.
    response = exec::FailureResponse(exec::DumpAfterThrow(exec::kStackDumpLimit));
  }
  Finish(response);
  return response;
}

void MemoryContext::Finish(const code::Response& response) {
  if (!code::IsValidUTF8(response.Message)) {
    // The report cannot be encoded: the node receives no output, and the
    // call's writes never count.
    impl_->overlay.Clear();
    return;
  }
  impl_->output = response;
  // Taken for failing responses as well; their write set is simply dropped when this function
  // returns.
  state::WriteSet writes = impl_->overlay.Take();
  if (code::Succeeded(response)) {
    // Deletions travel in the same map as writes, as entries without a value.
    std::map<std::string, std::optional<std::string>> apply;
    apply.merge(writes);  // moves the entries over, no copies
    impl_->state.Apply(apply);
  }
}

const std::vector<Event>& MemoryContext::events() const { return impl_->events; }

const std::vector<std::string>& MemoryContext::logs() const { return impl_->logs; }

const std::vector<std::pair<std::string, std::string>>& MemoryContext::transfers() const {
  return impl_->transfers;
}

std::optional<code::Response> MemoryContext::output() const { return impl_->output; }

// Includes uses that a scripted failure refused, but not requests refused for invalid UTF-8, which
// return before Use. A name that was never used gives 0. FailNext builds on this count.
int MemoryContext::calls(std::string_view operation) const {
  auto it = impl_->uses.find(operation);
  return it == impl_->uses.end() ? 0 : it->second;
}

const std::vector<Access>& MemoryContext::accesses() const { return impl_->accesses; }

const std::vector<NestedCall>& MemoryContext::contract_calls() const {
  return impl_->contract_calls;
}

// Hands out the live map, so changes made by the contract persist for the rest of the call.
code::ArgMap& MemoryContext::Args() { return impl_->args; }

const std::vector<std::string>& MemoryContext::AuthRequire() { return impl_->auth_require; }

code::Result<code::Response> MemoryContext::Call(std::string_view module, std::string_view contract,
                                                 std::string_view method,
                                                 const code::ArgMap& args) {
  // The order of these steps decides what is visible afterwards: invalid text is neither counted
  // nor recorded, a scripted failure is counted but not recorded, and a call with no handler is
  // both counted and recorded before it answers not found.
  if (code::Err e = Marshal({module, contract, method}, &args); e.failed()) return e;
  if (code::Err e = impl_->Use("ContractCall"); e.failed()) return e;
  // The handler sees module and contract as one target: "native" and "points" become
  // "native/points".
  std::string target(module);
  target += "/";
  target += contract;
  impl_->contract_calls.push_back(NestedCall{target, std::string(method), args});
  if (!impl_->call_handler) return NotFound("no contract to call");
  return impl_->call_handler(target, method, args);
}

// The fallback is resolved at each read, so without SetCaller a later SetInitiator changes the
// caller too.
std::string MemoryContext::Caller() { return impl_->caller.value_or(impl_->initiator); }

code::Result<code::Response> MemoryContext::CrossQuery(std::string_view uri,
                                                       const code::ArgMap& args) {
  if (code::Err e = Marshal({uri}, &args); e.failed()) return e;
  if (code::Err e = impl_->Use("CrossContractQuery"); e.failed()) return e;
  // The whole uri serves as the target and the method stays empty, which is how a handler can tell
  // a query from a Call.
  impl_->contract_calls.push_back(NestedCall{std::string(uri), "", args});
  if (!impl_->call_handler) return NotFound("no contract to query");
  return impl_->call_handler(uri, "", args);
}

code::Err MemoryContext::DeleteObject(std::string_view key) {
  // Object keys and values skip the UTF-8 check, since they are treated as bytes.
  if (code::Err e = impl_->Use("DeleteObject"); e.failed()) return e;
  impl_->accesses.push_back(Access{Access::Kind::kDelete, std::string(key), ""});
  impl_->overlay.Delete(key);
  return {};
}

code::Err MemoryContext::EmitEvent(std::string_view name, std::string_view body) {
  if (code::Err e = Marshal({name}); e.failed()) return e;
  if (code::Err e = impl_->Use("EmitEvent"); e.failed()) return e;
  impl_->events.push_back(Event{std::string(name), std::string(body)});
  return {};
}

code::Err MemoryContext::EmitJSONText(std::string_view name, std::string json) {
  if (code::Err e = Marshal({name}); e.failed()) return e;
  // Counted under the same name as EmitEvent, so one scripted failure or count covers both ways of
  // emitting.
  if (code::Err e = impl_->Use("EmitEvent"); e.failed()) return e;
  impl_->events.push_back(Event{std::string(name), std::move(json)});
  return {};
}

code::Result<std::string> MemoryContext::GetObject(std::string_view key) {
  if (code::Err e = impl_->Use("GetObject"); e.failed()) return e;
  // Recorded before the lookup, so a read of an absent key is in the record as well.
  impl_->accesses.push_back(Access{Access::Kind::kGet, std::string(key), ""});
  std::optional<std::string> value = impl_->overlay.Get(key);
  // Covers a key the state never had and one this call has deleted.
  if (!value) return NotFound("key not found");
  return std::move(*value);
}

std::string MemoryContext::Initiator() { return impl_->initiator; }

std::unique_ptr<code::Iterator> MemoryContext::NewIterator(std::string_view start,
                                                           std::string_view limit) {
  // Like the node's iterator, nothing is asked before the first Next: the
  // use is counted, and the view taken, then.
  Impl* impl = impl_.get();
  // Both closures hold a raw pointer to Impl, so the iterator must not be advanced after its
  // context is gone. The bounds are copied into strings because the caller's views may not last
  // until the first Next.
  return std::make_unique<MemoryIterator>(
      [impl, s = std::string(start),
       l = std::string(limit)]() -> code::Result<MemoryIterator::Items> {
        if (code::Err e = impl->Use("NewIterator"); e.failed()) return e;
        impl->accesses.push_back(Access{Access::Kind::kRange, s, l});
        return impl->overlay.Range(s, l, std::numeric_limits<size_t>::max());
      },
      [impl](const std::string& key) {
        impl->accesses.push_back(Access{Access::Kind::kNext, key, ""});
      });
}

code::Err MemoryContext::PutObject(std::string_view key, std::string_view value) {
  if (code::Err e = impl_->Use("PutObject"); e.failed()) return e;
  impl_->accesses.push_back(Access{Access::Kind::kPut, std::string(key), std::string(value)});
  impl_->overlay.Put(key, value);
  return {};
}

code::Result<std::optional<code::Block>> MemoryContext::QueryBlock(std::string_view blockid) {
  if (code::Err e = Marshal({blockid}); e.failed()) return e;
  if (code::Err e = impl_->Use("QueryBlock"); e.failed()) return e;
  auto it = impl_->blocks.find(blockid);
  // Absence is reported as an error, not as an empty optional inside a successful result.
  if (it == impl_->blocks.end()) return NotFound("block not found");
  return it->second;
}

code::Result<std::optional<code::Transaction>> MemoryContext::QueryTx(std::string_view txid) {
  if (code::Err e = Marshal({txid}); e.failed()) return e;
  if (code::Err e = impl_->Use("QueryTx"); e.failed()) return e;
  auto it = impl_->txs.find(txid);
  if (it == impl_->txs.end()) return NotFound("tx not found");
  return it->second;
}

code::Err MemoryContext::Transfer(std::string_view to, const std::optional<code::BigInt>& amount) {
  if (code::Err e = Marshal({to}); e.failed()) return e;
  if (code::Err e = impl_->Use("Transfer"); e.failed()) return e;
  // Only the recipient and the amount's text are recorded; no balance is checked or changed. A
  // missing amount is accepted and recorded as "<nil>".
  impl_->transfers.emplace_back(std::string(to), amount ? amount->String() : "<nil>");
  return {};
}

// Does not go through Use, so it is not counted and FailNext cannot make it fail; a failure comes
// only from text that does not parse.
code::Result<code::BigInt> MemoryContext::TransferAmount() {
  std::optional<code::BigInt> n = code::BigInt::Parse(impl_->transfer_amount);
  if (!n) return code::Err::New("bad amount:" + impl_->transfer_amount);
  return std::move(*n);
}

void MemoryContext::PostLog(std::string entry) {
  // A failed PostLog loses the entry, as on the node.
  if (Marshal({entry}).failed() || impl_->Use("PostLog").failed()) return;
  impl_->logs.push_back(std::move(entry));
}

}  // namespace tarvik::testing
