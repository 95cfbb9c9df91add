/*
 * Keeps a token ledger in a contract store: the total supply, balances and allowances. An exported
 * call enters through Locked, binds the store to its context, lets an action body check the
 * arguments and change the numbers in memory, and commits them if the action succeeded. Binding
 * has to come before a lookup, since the numbers kept from one call to the next may no longer
 * match the state. Argument and balance failures travel back as return values, store read failures
 * as a StoreError that Locked turns into a response.
 */
#include "contracts/points/erc20.h"

#include <optional>
#include <utility>

namespace tarvik::contracts::points {

namespace {

// Arg: the argument `name`, empty when absent (absent and empty count alike).
std::string Arg(code::Context& ctx, const char* name) {
  const code::ArgMap& args = ctx.Args();
  auto it = args.find(name);
  return it == args.end() ? std::string() : it->second;
}

// RequiredArg: the argument `name`; absent or empty, the failure that says
// it is missing.
code::Result<std::string> RequiredArg(code::Context& ctx, const char* name) {
  std::string value = Arg(ctx, name);
  if (value.empty()) return code::Err::New(std::string("missing ") + name + " argument");
  return value;
}

// ParseAmount: `text` as an amount; not a number, the failure that says so.
code::Result<code::BigInt> ParseAmount(const std::string& text) {
  std::optional<code::BigInt> amount = code::BigInt::Parse(text);
  if (!amount) return code::Err::New("bad amount number");
  return std::move(*amount);
}

// RequiredAmount: the "amount" argument as an amount, or the failure for a
// missing or bad one.
code::Result<code::BigInt> RequiredAmount(code::Context& ctx) {
  code::Result<std::string> text = RequiredArg(ctx, "amount");
  if (!text.ok()) return text.err();
  return ParseAmount(text.value());
}

// The owner comes first, so owner "o" and spender "s" give "o_s". Approving, spending and querying
// all build the key here, which is how they meet at one entry.
std::string AllowanceKey(std::string_view owner, std::string_view spender) {
  std::string key(owner);
  key += '_';
  key += spender;
  return key;
}

}  // namespace

// The supply and both maps are obtained from the store member, so tarvikdb has to stay declared
// ahead of them in the class: members are initialised in declaration order, whatever this list
// says.
erc20::erc20()
    : totalSupply(tarvikdb.Int("totalSupply")),
      balanceOf(tarvikdb.Map("balanceOf")),
      allowance(tarvikdb.Map("allowance")) {}

std::unique_ptr<erc20> newERC20() { return std::make_unique<erc20>(); }

const code::Exports& erc20::exports() const {
  // Built on the first call and shared by all erc20 objects; the object to run on is passed in
  // when an operation is invoked.
  static const code::Exports kExports{
      TARVIK_EXPORT(erc20, Initialize),   TARVIK_EXPORT(erc20, Invoke),
      TARVIK_EXPORT(erc20, Query),        TARVIK_EXPORT(erc20, Transfer),
      TARVIK_EXPORT(erc20, TransferFrom), TARVIK_EXPORT(erc20, Approve),
      TARVIK_EXPORT(erc20, Allowance),    TARVIK_EXPORT(erc20, Balance),
      TARVIK_EXPORT(erc20, TotalSupply),
  };
  return kExports;
}

code::Response erc20::Locked(const std::function<code::Response()>& body) {
  // Taken outside the try block, so the lock is still held while the handler builds its response.
  // Exceptions other than StoreError pass through.
  sync::MutexLock lock(&mu_);
  try {
    return body();
  } catch (const StoreError& e) {
    return code::Errors(e.what());
  }
}

code::Response erc20::Finish(code::Response response) {
  // An unsuccessful response skips the commit, so entries the action merely looked up are not
  // written either.
  if (!code::Succeeded(response)) return response;
  if (code::Err e = tarvikdb.Commit(); e.failed()) return code::Error(e);
  return response;
}

// ---- entry points ----

code::Response erc20::Initialize(code::Context& ctx) {
  return Locked([&]() TARVIK_REQUIRES(mu_) -> code::Response {
    std::string text = Arg(ctx, "initSupply");
    if (text.empty()) return code::Errors("missing initSupply");
    std::string caller = ctx.Caller();
    std::optional<code::BigInt> amount = code::BigInt::Parse(text);
    if (!amount) return code::Errors("bad initSupply number");
    if (amount->Sign() <= 0) return code::Errors("amount must bigger than 0");
    // The checks above leave the store untouched; only now is it bound.
    tarvikdb.SetContext(ctx);
    // The caller receives the whole supply: with initSupply 100 both numbers become 100. These are
    // assignments, not additions, and they share one commit.
    totalSupply = *amount;
    balanceOf.Get(caller) = *amount;
    if (code::Err e = tarvikdb.Commit(); e.failed()) return code::Error(e);
    return code::OK("");
  });
}

code::Response erc20::Invoke(code::Context& ctx) {
  return Locked([&]() TARVIK_REQUIRES(mu_) -> code::Response {
    // Binding precedes the action check, so a call without an action still reloads the known
    // entries and can fail on a read.
    tarvikdb.SetContext(ctx);
    std::string action = Arg(ctx, "action");
    if (action.empty()) return code::Errors("missing action");
    code::Response r;
    if (action == "transfer") {
      r = transferAction(ctx);
    } else if (action == "transferFrom") {
      r = transferFromAction(ctx);
    } else if (action == "approve") {
      r = approveAction(ctx);
    } else {
      return code::Errors("bad action " + action);
    }
    return Finish(std::move(r));
  });
}

code::Response erc20::Query(code::Context& ctx) {
  return Locked([&]() TARVIK_REQUIRES(mu_) -> code::Response {
    tarvikdb.SetContext(ctx);
    std::string action = Arg(ctx, "action");
    if (action.empty()) return code::Errors("missing action");
    if (action == "allowance") return allowanceAction(ctx);
    if (action == "balanceOf") return balanceAction(ctx);
    if (action == "totalSupply") return totalSupplyAction(ctx);
    return code::Errors("bad action " + action);
  });
}

// ---- the actions reached by name: each binds the store to its own call ----

code::Response erc20::Direct(code::Context& ctx, code::Response (erc20::*action)(code::Context&),
                             bool changing) {
  return Locked([&]() TARVIK_REQUIRES(mu_) {
    tarvikdb.SetContext(ctx);
    // Action and commit run inside one locked body, so no other call can rebind the store between
    // them.
    code::Response response = (this->*action)(ctx);
    return changing ? Finish(std::move(response)) : response;
  });
}

code::Response erc20::Transfer(code::Context& ctx) {
  return Direct(ctx, &erc20::transferAction, true);
}

code::Response erc20::TransferFrom(code::Context& ctx) {
  return Direct(ctx, &erc20::transferFromAction, true);
}

code::Response erc20::Approve(code::Context& ctx) {
  return Direct(ctx, &erc20::approveAction, true);
}

code::Response erc20::Allowance(code::Context& ctx) {
  return Direct(ctx, &erc20::allowanceAction, false);
}

code::Response erc20::Balance(code::Context& ctx) {
  return Direct(ctx, &erc20::balanceAction, false);
}

code::Response erc20::TotalSupply(code::Context& ctx) {
  return Direct(ctx, &erc20::totalSupplyAction, false);
}

// ---- action bodies ----

code::Response erc20::transferAction(code::Context& ctx) {
  std::string sender = ctx.Caller();
  // The first failing check decides the answer: without "to" and with amount "x" it is "missing to
  // argument".
  code::Result<std::string> to = RequiredArg(ctx, "to");
  if (!to.ok()) return code::Error(to.err());
  code::Result<code::BigInt> amount = RequiredAmount(ctx);
  if (!amount.ok()) return code::Error(amount.err());
  if (code::Err e = transfer(sender, to.value(), amount.value()); e.failed()) return code::Error(e);
  return code::OK("");
}

code::Response erc20::transferFromAction(code::Context& ctx) {
  std::string spender = ctx.Caller();
  code::Result<std::string> from = RequiredArg(ctx, "from");
  if (!from.ok()) return code::Error(from.err());
  code::Result<std::string> to = RequiredArg(ctx, "to");
  if (!to.ok()) return code::Error(to.err());
  code::Result<code::BigInt> amount = RequiredAmount(ctx);
  if (!amount.ok()) return code::Error(amount.err());
  code::BigInt& allowed = allowance.Get(AllowanceKey(from.value(), spender));
  // An amount of zero passes this test against an allowance of zero; transfer then refuses it.
  if (allowed < amount.value()) return code::Errors("allowance less than amount");
  if (code::Err e = transfer(from.value(), to.value(), amount.value()); e.failed()) {
    return code::Error(e);
  }
  // Lowered only once the transfer went through: with allowance 10 and balance 3, an amount of 4
  // is refused and leaves 10, an amount of 2 leaves 8.
  allowed -= amount.value();
  return code::OK("");
}

code::Response erc20::approveAction(code::Context& ctx) {
  std::string owner = ctx.Caller();
  code::Result<std::string> spender = RequiredArg(ctx, "spender");
  if (!spender.ok()) return code::Error(spender.err());
  code::Result<std::string> text = RequiredArg(ctx, "amount");
  if (!text.ok()) return code::Error(text.err());
  // Looked up before the amount is parsed: with a bad amount the call still
  // makes this read, and a read that fails is what it reports.
  code::BigInt& allowed = allowance.Get(AllowanceKey(owner, spender.value()));
  code::Result<code::BigInt> amount = ParseAmount(text.value());
  if (!amount.ok()) return code::Error(amount.err());
  // Replaces the old allowance: 7, then an approve of 2, gives 2. The sign is not checked; a
  // negative allowance makes transferFrom refuse any positive amount.
  allowed = std::move(amount.value());
  return code::OK("");
}

code::Response erc20::allowanceAction(code::Context& ctx) {
  code::Result<std::string> spender = RequiredArg(ctx, "spender");
  if (!spender.ok()) return code::Error(spender.err());
  code::Result<std::string> owner = RequiredArg(ctx, "owner");
  if (!owner.ok()) return code::Error(owner.err());
  return code::OK(allowance.Get(AllowanceKey(owner.value(), spender.value())).String());
}

code::Response erc20::balanceAction(code::Context& ctx) {
  code::Result<std::string> address = RequiredArg(ctx, "address");
  if (!address.ok()) return code::Error(address.err());
  // An unknown account answers "0", and the lookup leaves a zero entry that a later successful
  // commit writes.
  return code::OK(balanceOf.Get(address.value()).String());
}

code::Response erc20::totalSupplyAction(code::Context& /*ctx*/) {
  // Needs no lookup, because binding has already reloaded the supply entry created in the
  // constructor.
  return code::OK(totalSupply.String());
}

code::Err erc20::transfer(std::string_view from, std::string_view to, const code::BigInt& amount) {
  // Without this test a negative amount would pass the balance check below and move points from
  // the receiver to the sender.
  if (amount.Sign() <= 0) return code::Err::New("amount must bigger than 0");
  // Both references are in use at once, so the second Get must leave the first valid. Looking up
  // both before changing either means a failing read of the receiver leaves the sender's balance
  // whole.
  code::BigInt& from_balance = balanceOf.Get(from);
  code::BigInt& to_balance = balanceOf.Get(to);
  if (from_balance < amount) return code::Err::New("balance of from less than amount");
  // For a self-transfer both name one entry, which ends as it began.
  from_balance -= amount;
  to_balance += amount;
  return {};
}

}  // namespace tarvik::contracts::points
