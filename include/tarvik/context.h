// Context: the per-call view through which a contract operation reads its
// call and reaches the node. The runtime makes one for every call; it serves
// only that call and is used from that call's thread only.
//
//   code::Response Save(code::Context& ctx) {
//     auto owner = code::RequiredArg<std::string>(ctx, "owner");  // <tarvik/args.h>
//     ...
//     if (code::Err e = ctx.PutObject(key, value); e.failed()) return code::FailWith(e);
//   }
//
// Byte strings (keys, values, bodies, argument values) are std::string and
// may hold any bytes. Every operation that answers an Err answers ok on
// success; a failed system call's error is the node's or the transport's,
// passed on unchanged.
//
// Lifetime: the runtime makes each context owned by a std::shared_ptr and
// lets go of it once the call's output is reported. Code that keeps a
// context past its call (the points store keeps the last call's; an
// iterator keeps the context that made it) holds a share of it through
// KeepContext, so the object is never freed under its holder. A system call
// made through such a context after its call has ended still carries the id
// of that finished call, and is answered as the node answers a call it no
// longer runs; the runtime adds no check of its own. A context that no
// std::shared_ptr owns (a unit test's MemoryContext on the stack) cannot be
// kept that way: see KeepContext.
//
// Typed state over these operations is in <tarvik/item.h> and <tarvik/map.h>.
//
// This header includes the standard library and the runtime's own headers
// only. EmitJSONEvent needs <tarvik/json.h> as well.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarvik/bigint.h"
#include "tarvik/err.h"
#include "tarvik/iterator.h"
#include "tarvik/ledger.h"
#include "tarvik/log_format.h"
#include "tarvik/response.h"

namespace tarvik::code {

// JSONEncoder<T>::Encode(value): the JSON text of a value of type T, as
// EmitJSONEvent sends it. Only declared here: <tarvik/json.h> defines it, so
// that the JSON library reaches only the sources that emit JSON. A source
// that calls EmitJSONEvent without including that header does not compile
// ("incomplete type JSONEncoder").
template <typename T>
struct JSONEncoder;

// ArgMap: the named arguments of a call, name (text) to value (bytes).
using ArgMap = std::map<std::string, std::string>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  virtual ~Context();

  // Args: the call's arguments, the context's own map (not a copy): changes
  // are seen by later reads in the same call.
  virtual ArgMap& Args() = 0;
  // AuthRequire: the call's auth_require list as the node sent it.
  virtual const std::vector<std::string>& AuthRequire() = 0;
  // Call: runs `method` of another contract through the node and answers
  // its response (Status widened from 32 bits with its sign). Each argument
  // travels as one pair, in no promised order. A node reply that succeeds
  // but holds no response answers the error "node answered no response"
  // (an empty Response would read as success).
  virtual Result<Response> Call(std::string_view module, std::string_view contract,
                                std::string_view method, const ArgMap& args) = 0;
  // Caller: the account on whose behalf the call runs; same as Initiator.
  virtual std::string Caller() = 0;
  // CrossQuery: queries the contract named by `uri` through the node; its
  // answer as for Call, "node answered no response" included.
  virtual Result<Response> CrossQuery(std::string_view uri, const ArgMap& args) = 0;
  // DeleteObject: removes `key` from the contract's state.
  virtual Err DeleteObject(std::string_view key) = 0;
  // EmitEvent: emits an event with a raw body.
  virtual Err EmitEvent(std::string_view name, std::string_view body) = 0;
  // EmitJSONEvent: emits an event whose body is the compact JSON text of
  // `value`. Accepts a JSON value or anything convertible to one (see
  // EncodeJSON in <tarvik/json.h>, which a source calling this includes). A
  // value that cannot be written as JSON (for example a text that is not
  // valid UTF-8) answers the encoder's error and sends nothing.
  template <typename T>
  Err EmitJSONEvent(std::string_view name, const T& value);
  // GetObject: reads `key` of the contract's state.
  virtual Result<std::string> GetObject(std::string_view key) = 0;
  // Initiator: the initiator of the call, as the node sent it.
  virtual std::string Initiator() = 0;
  // Logf: formats a line printf-style and hands it to the node's log as one
  // entry, with no line break added. Formatting is fmt::sprintf's (see
  // FormatLog in <tarvik/log_format.h>, which also says what an argument may
  // be): the C directives (%s %d %i %u %x %X %o %e %f %g %c %p %%, flags,
  // width and precision) checked against the argument types at run time. A
  // bad format is logged as the format text followed by " %!(<complaint>)".
  // Never fails: an entry that cannot be delivered is lost.
  template <typename... A>
  void Logf(std::string_view format, const A&... values);
  // NewIterator: walks the keys from `start` (inclusive) up to `limit`.
  // Sends nothing until the first Next.
  virtual std::unique_ptr<Iterator> NewIterator(std::string_view start, std::string_view limit) = 0;
  // PutObject: writes `key` of the contract's state.
  virtual Err PutObject(std::string_view key, std::string_view value) = 0;
  // QueryBlock: reads a block; nullopt with an ok error when the node's
  // reply holds none.
  virtual Result<std::optional<Block>> QueryBlock(std::string_view blockid) = 0;
  // QueryTx: reads a transaction; nullopt with an ok error when the node's
  // reply holds none.
  virtual Result<std::optional<Transaction>> QueryTx(std::string_view txid) = 0;
  // Transfer: asks the node to transfer `amount` to `to`; an absent amount
  // travels as "<nil>".
  virtual Err Transfer(std::string_view to, const std::optional<BigInt>& amount) = 0;
  // TransferAmount: the amount sent with the call; error "bad amount:<text>"
  // when it is not base-10 text.
  virtual Result<BigInt> TransferAmount() = 0;

 protected:
  // The formatted entry of Logf, sent with PostLog; failures are dropped.
  virtual void PostLog(std::string entry) = 0;
  // The JSON text of EmitJSONEvent, already encoded.
  virtual Err EmitJSONText(std::string_view name, std::string json) = 0;
};

// KeepContext: a pointer to `ctx` for code that keeps the context past the
// operation that handed it over.
// - When a std::shared_ptr owns `ctx` (every context the runtime makes, and
//   a MemoryContext made with std::make_shared), the pointer shares that
//   ownership: the context stays valid for as long as the pointer is kept.
// - Otherwise (a MemoryContext on the stack of a unit test) the pointer OWNS
//   NOTHING: its use_count() is 0 and it dangles once `ctx` is gone. The
//   code that made the context keeps it alive for as long as the holder may
//   use it; a test whose code under test keeps the context past the test's
//   scope makes the context with std::make_shared instead.
std::shared_ptr<Context> KeepContext(Context& ctx);

template <typename T>
Err Context::EmitJSONEvent(std::string_view name, const T& value) {
  Result<std::string> text = JSONEncoder<T>::Encode(value);
  if (!text.ok()) return text.err();
  return EmitJSONText(name, std::move(text.value()));
}

template <typename... A>
void Context::Logf(std::string_view format, const A&... values) {
  PostLog(FormatLog(format, values...));
}

}  // namespace tarvik::code
