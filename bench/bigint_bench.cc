// BigInt text round trips: strict parsing (our own shape check, then GMP)
// and canonical printing, for numbers of 10, 100 and 10,000 digits.
//
// Every amount a contract receives is parsed once per call, and every
// number the points store holds is printed once per commit, so these are
// the per-number costs behind those operations.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>

#include "tarvik/bigint.h"

namespace tarvik::bench {
namespace {

// Digits: a `count`-digit decimal number without a leading zero, the same
// on every run.
std::string Digits(int64_t count) {
  std::string out;
  out.reserve(static_cast<size_t>(count));
  uint32_t x = 12345;
  for (int64_t i = 0; i < count; ++i) {
    x = x * 1103515245u + 12345u;
    out += static_cast<char>('0' + (x >> 16) % 10);
  }
  if (!out.empty() && out[0] == '0') out[0] = '7';
  return out;
}

void BM_BigIntParse(benchmark::State& state) {
  const std::string text = "-" + Digits(state.range(0));
  for (auto _ : state) {
    std::optional<code::BigInt> n = code::BigInt::Parse(text);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_BigIntParse)->ArgName("digits")->Arg(10)->Arg(100)->Arg(10000)->MinTime(0.2);

// A text that fails the shape check at its last byte: the cost of refusing
// a long non-number (GMP is never reached).
void BM_BigIntParseRejected(benchmark::State& state) {
  const std::string text = Digits(state.range(0)) + "_";
  for (auto _ : state) {
    std::optional<code::BigInt> n = code::BigInt::Parse(text);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_BigIntParseRejected)->ArgName("digits")->Arg(10)->Arg(100)->Arg(10000)->MinTime(0.2);

void BM_BigIntString(benchmark::State& state) {
  const code::BigInt n = *code::BigInt::Parse("-" + Digits(state.range(0)));
  for (auto _ : state) {
    std::string text = n.String();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * (state.range(0) + 1));
}
BENCHMARK(BM_BigIntString)->ArgName("digits")->Arg(10)->Arg(100)->Arg(10000)->MinTime(0.2);

}  // namespace
}  // namespace tarvik::bench
