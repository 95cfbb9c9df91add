// erc20: the points token contract. A total supply, a balance per account and
// an allowance per owner and spender, each an arbitrary-precision integer in
// contract state as base-10 text (see tarvikdb.h for the keys).
//
//   std::unique_ptr<erc20> contract = newERC20();
//   tarvik::driver::Serve(*contract);
//
// Entry points: Initialize (creates the supply), Invoke (actions "transfer",
// "transferFrom", "approve"; commits when the action succeeded) and Query
// (actions "allowance", "balanceOf", "totalSupply"; never commits). The six
// actions are also exported under their own names (Transfer, TransferFrom,
// Approve, Allowance, Balance, TotalSupply); reached that way each binds the
// store to its own call and the three changing ones commit when they
// succeed, exactly as through Invoke or Query.
//
// Thread-safe: every exported operation holds the object's one lock for its
// whole run, store binding and commit included. A read that must fail the
// call (see StoreError) answers status 500 with its text, nothing committed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "contracts/points/tarvikdb.h"
#include "sync/mutex.h"
#include "tarvik/contract.h"

namespace tarvik::contracts::points {

class erc20 : public code::Contract {
 public:
  erc20();
  erc20(const erc20&) = delete;
  erc20& operator=(const erc20&) = delete;

  code::Response Initialize(code::Context& ctx) override;
  code::Response Invoke(code::Context& ctx);
  code::Response Query(code::Context& ctx);

  code::Response Transfer(code::Context& ctx);
  code::Response TransferFrom(code::Context& ctx);
  code::Response Approve(code::Context& ctx);
  code::Response Allowance(code::Context& ctx);
  code::Response Balance(code::Context& ctx);
  code::Response TotalSupply(code::Context& ctx);

  const code::Exports& exports() const override;

 private:
  // The action bodies; the caller has bound the store.
  code::Response transferAction(code::Context& ctx) TARVIK_REQUIRES(mu_);
  code::Response transferFromAction(code::Context& ctx) TARVIK_REQUIRES(mu_);
  code::Response approveAction(code::Context& ctx) TARVIK_REQUIRES(mu_);
  code::Response allowanceAction(code::Context& ctx) TARVIK_REQUIRES(mu_);
  code::Response balanceAction(code::Context& ctx) TARVIK_REQUIRES(mu_);
  code::Response totalSupplyAction(code::Context& ctx) TARVIK_REQUIRES(mu_);

  // transfer: moves `amount` from the balance of `from` to that of `to`.
  code::Err transfer(std::string_view from, std::string_view to, const code::BigInt& amount)
      TARVIK_REQUIRES(mu_);

  // Locked: runs `body` under the object's lock; a StoreError escaping it
  // becomes a status 500 response with its text. Each body is a lambda
  // marked TARVIK_REQUIRES(mu_): the analysis checks it as code run locked.
  code::Response Locked(const std::function<code::Response()>& body) TARVIK_EXCLUDES(mu_);
  // Direct: an action reached by its own name: under the lock, with the
  // store bound to `ctx`; a `changing` action commits when it succeeded.
  code::Response Direct(code::Context& ctx, code::Response (erc20::*action)(code::Context&),
                        bool changing);
  // Finish: `response`, after a commit when it succeeded; a failed commit
  // answers status 500 with the failure's text instead.
  code::Response Finish(code::Response response) TARVIK_REQUIRES(mu_);

  sync::Mutex mu_;
  // The store and the numbers on it.
  ::tarvik::contracts::points::tarvikdb tarvikdb TARVIK_GUARDED_BY(mu_);
  // The scalar "totalSupply", same object for life.
  code::BigInt& totalSupply TARVIK_GUARDED_BY(mu_);
  tarvikmap balanceOf TARVIK_GUARDED_BY(mu_);  // account -> balance
  tarvikmap allowance TARVIK_GUARDED_BY(mu_);  // owner "_" spender -> allowance
};

// newERC20: the contract object, with an empty store bound to no call.
std::unique_ptr<erc20> newERC20();

}  // namespace tarvik::contracts::points
