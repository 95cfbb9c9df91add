// The certificate record's JSON: encoding a whole `User` record (what every
// Save writes and answers) and decoding it (what every Save, Query and
// Initialize does first), for owners with 1, 100 and 10,000 deposited files.
//
// A record is one state entry, so both costs grow with the owner's number of
// files: a Save of one more file re-encodes the whole record.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "contracts/certificate/record.h"

namespace tarvik::bench {
namespace {

using contracts::certificate::DecodeUser;
using contracts::certificate::EncodeUser;
using contracts::certificate::EncodeUserFile;
using contracts::certificate::User;
using contracts::certificate::UserFile;

// HashText: a 64-character lower-case hex text, like a SHA-256 digest,
// different for every `i`.
std::string HashText(int64_t i) {
  uint64_t x = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull + 1;
  std::string out;
  char part[17];
  for (int k = 0; k < 4; ++k) {
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    std::snprintf(part, sizeof part, "%016llx", static_cast<unsigned long long>(x));
    out += part;
  }
  return out;
}

User MakeUser(int64_t files) {
  User user;
  user.Owner = "alice";
  for (int64_t i = 0; i < files; ++i) {
    std::string hash = HashText(i);
    user.UserFiles[hash] = UserFile{1700000000 + i, hash};
  }
  return user;
}

void BM_EncodeUser(benchmark::State& state) {
  const User user = MakeUser(state.range(0));
  size_t size = 0;
  for (auto _ : state) {
    std::string json = EncodeUser(user);
    size = json.size();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
  state.counters["json_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_EncodeUser)->ArgName("files")->Arg(1)->Arg(100)->Arg(10000)->MinTime(0.2);

void BM_DecodeUser(benchmark::State& state) {
  const std::string json = EncodeUser(MakeUser(state.range(0)));
  for (auto _ : state) {
    code::Result<User> user = DecodeUser(json);
    if (!user.ok()) {
      state.SkipWithError(user.err().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(user);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(json.size()));
  state.counters["json_bytes"] = static_cast<double>(json.size());
}
BENCHMARK(BM_DecodeUser)->ArgName("files")->Arg(1)->Arg(100)->Arg(10000)->MinTime(0.2);

// One deposit's JSON, the body of a successful Query.
void BM_EncodeUserFile(benchmark::State& state) {
  const std::string hash = HashText(0);
  const UserFile file{1700000000, hash};
  for (auto _ : state) {
    std::string json = EncodeUserFile(file);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_EncodeUserFile)->MinTime(0.2);

}  // namespace
}  // namespace tarvik::bench
