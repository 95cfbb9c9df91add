// The points contract through the in-memory context: what one call costs as
// the number of accounts in the contract's cache grows (10, 1,000, 10,000).
//
// The contract's write-back store keeps every number it has ever touched
// for the life of the process, reloads each of them at the start of every
// call and writes each of them back at every commit. So one transfer, which
// changes two balances, reads and writes as many entries as the cache holds:
// its cost is linear in the number of accounts the program has seen, not in
// the size of the transfer. The counters `reads` and `writes` show the state
// operations of one call; the complexity line fits the growth.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "contracts/points/erc20.h"
#include "tarvik/err.h"
#include "tarvik/response.h"
#include "tarvik/testing/memory_context.h"

namespace tarvik::bench {
namespace {

using contracts::points::erc20;
using contracts::points::newERC20;
using testing::MemoryContext;
using testing::MemoryState;

std::string Account(int64_t i) { return "account-" + std::to_string(i); }

std::string BalanceKey(std::string_view account) {
  std::string key = "MbalanceOf";
  key += '\0';
  key += account;
  return key;
}

// EmptyStateContext: a call context over a state that holds nothing, which
// answers every read at once. Used only to fill the contract's cache: each
// call reloads every cached entry, so filling a cache of n entries through
// real reads would take n*n/2 of them before the first measurement.
class EmptyStateContext : public MemoryContext {
 public:
  using MemoryContext::MemoryContext;
  code::Result<std::string> GetObject(std::string_view /*key*/) override {
    static const code::Err kAbsent = code::Err::FromRpc(code::RpcCode::kNotFound, "absent");
    return kAbsent;
  }
};

// Points: a contract whose cache holds `accounts` balances besides the
// supply and the two accounts that the benchmarks move points between.
struct Points {
  MemoryState state;
  std::unique_ptr<erc20> contract = newERC20();
  std::string error;  // why it could not be set up

  explicit Points(int64_t accounts) {
    MemoryState scratch;
    {
      MemoryContext ctx(state);
      ctx.SetInitiator("alice");
      ctx.SetArg("initSupply", "1000000000000000000000000000000");
      code::Response r = contract->Initialize(ctx);
      ctx.Finish(r);
      if (!code::Succeeded(r)) {
        error = "Initialize: " + r.Message;
        return;
      }
    }
    for (int64_t i = 0; i < accounts; ++i) {
      std::string account = Account(i);
      state.Put(BalanceKey(account), "1");
      EmptyStateContext ctx(scratch);
      ctx.SetInitiator("alice");
      ctx.SetArg("action", "balanceOf");
      ctx.SetArg("address", account);
      code::Response r = contract->Query(ctx);
      if (!code::Succeeded(r)) {
        error = "Query balanceOf: " + r.Message;
        return;
      }
    }
  }
};

// PointsFor: the contract with `accounts` cached accounts, made once per
// size (the library runs a benchmark function several times while it picks
// an iteration count).
Points& PointsFor(int64_t accounts) {
  static std::map<int64_t, std::unique_ptr<Points>> made;
  std::unique_ptr<Points>& p = made[accounts];
  if (!p) p = std::make_unique<Points>(accounts);
  return *p;
}

// Measured: runs `prepare`d calls of `op` and reports the state operations
// of the last one.
template <typename Prepare, typename Op>
void Measured(benchmark::State& state, Prepare prepare, Op op) {
  Points& points = PointsFor(state.range(0));
  if (!points.error.empty()) {
    state.SkipWithError(points.error.c_str());
    return;
  }
  int reads = 0;
  int writes = 0;
  for (auto _ : state) {
    MemoryContext ctx(points.state);
    prepare(ctx);
    code::Response r = op(*points.contract, ctx);
    ctx.Finish(r);
    if (!code::Succeeded(r)) {
      state.SkipWithError(r.Message.c_str());
      break;
    }
    reads = ctx.calls("GetObject");
    writes = ctx.calls("PutObject");
  }
  state.SetComplexityN(state.range(0));
  state.counters["reads"] = reads;
  state.counters["writes"] = writes;
}

// One "transfer" of 1 point from alice to bob through Invoke: reload,
// change two balances, commit.
void BM_PointsInvokeTransfer(benchmark::State& state) {
  Measured(
      state,
      [](MemoryContext& ctx) {
        ctx.SetInitiator("alice");
        ctx.SetArg("action", "transfer");
        ctx.SetArg("to", "bob");
        ctx.SetArg("amount", "1");
      },
      [](erc20& c, MemoryContext& ctx) { return c.Invoke(ctx); });
}
BENCHMARK(BM_PointsInvokeTransfer)
    ->ArgName("accounts")
    ->Arg(10)
    ->Arg(1000)
    ->Arg(10000)
    ->Complexity(benchmark::oN)
    ->MinTime(0.2);

// One "balanceOf" through Query: reload only, no commit. The difference to
// the transfer is the commit's share.
void BM_PointsQueryBalance(benchmark::State& state) {
  Measured(
      state,
      [](MemoryContext& ctx) {
        ctx.SetInitiator("alice");
        ctx.SetArg("action", "balanceOf");
        ctx.SetArg("address", "bob");
      },
      [](erc20& c, MemoryContext& ctx) { return c.Query(ctx); });
}
BENCHMARK(BM_PointsQueryBalance)
    ->ArgName("accounts")
    ->Arg(10)
    ->Arg(1000)
    ->Arg(10000)
    ->Complexity(benchmark::oN)
    ->MinTime(0.2);

}  // namespace
}  // namespace tarvik::bench
