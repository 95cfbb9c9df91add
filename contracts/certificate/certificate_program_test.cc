// The certificate-contract program end to end: started as a child process
// against the node core, driven over gRPC as the node drives it.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "contracts/certificate/record.h"
#include "devnode/core/proc_watch.h"
#include "devnode/node/program_fixture.h"

namespace tarvik::contracts::certificate {
namespace {

using namespace std::chrono_literals;

constexpr char kContract[] = "cert";
constexpr auto kWait = 20s;  // generous: only reached when something is wrong

class CertificateProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test does not ping; the program must outlive it.
    code::Err e = program_.Start(CERTIFICATE_CONTRACT_PATH, kContract,
                                 {.env = {{"TARVIK_PING_TIMEOUT", "300"}}});
    ASSERT_TRUE(e.ok()) << e.text();
  }

  void TearDown() override {
    if (!program_.started()) return;
    // Standard error holds only the program's own lines: no complaint of
    // the framework, no failure of the contract.
    code::Err e = program_.Stop();
    EXPECT_TRUE(e.ok()) << e.text();
  }

  devnode::InvokeResult Invoke(std::string method,
                               std::vector<std::pair<std::string, std::string>> args) {
    return program_.Invoke(std::move(method), "alice", std::move(args));
  }

  std::optional<std::string> Stored(std::string_view owner) { return program_.Stored(owner); }

  devnode::ProgramFixture program_;
  devnode::NodeService& node_ = program_.node();  // for its scripted failures
};

TEST_F(CertificateProgramTest, SaveAndQueryByMethodName) {
  devnode::InvokeResult saved =
      Invoke("save", {{"owner", "a<b"}, {"filehash", "h1"}, {"timestamp", "-5"}});
  ASSERT_TRUE(saved.err.ok()) << saved.err.text();
  const std::string kRecord =
      R"({"Owner":"a\u003cb","UserFiles":{"h1":{"Timestamp":-5,"Hashval":"aDE="}}})";
  EXPECT_EQ(saved.response.status(), 200);
  EXPECT_EQ(saved.response.message(), "");
  EXPECT_EQ(saved.response.body(), kRecord);
  EXPECT_EQ(Stored("a<b"), kRecord);

  devnode::InvokeResult found = Invoke("query", {{"owner", "a<b"}, {"filehash", "h1"}});
  ASSERT_TRUE(found.err.ok()) << found.err.text();
  EXPECT_EQ(found.response.status(), 200);
  EXPECT_EQ(found.response.body(), R"({"Timestamp":-5,"Hashval":"aDE="})");

  devnode::InvokeResult missing = Invoke("query", {{"owner", "nobody"}, {"filehash", "h1"}});
  ASSERT_TRUE(missing.err.ok()) << missing.err.text();
  EXPECT_EQ(missing.response.status(), 500);
  EXPECT_EQ(missing.response.message(), "Query not exist");
  EXPECT_EQ(missing.response.body(), "");

  devnode::InvokeResult init = Invoke("initialize", {{"owner", "a<b"}});
  ASSERT_TRUE(init.err.ok()) << init.err.text();
  EXPECT_EQ(init.response.status(), 200);
  EXPECT_EQ(init.response.body(), "");
}

// The node's read failing on the way (here: the node reports itself
// unavailable) must not be taken for "no record": the record survives.
TEST_F(CertificateProgramTest, ReadFailureKeepsTheRecord) {
  ASSERT_TRUE(Invoke("Save", {{"owner", "o"}, {"filehash", "h1"}, {"timestamp", "1"}}).err.ok());
  std::optional<std::string> before = Stored("o");
  ASSERT_TRUE(before.has_value());

  node_.FailNext("GetObject", code::RpcCode::kUnavailable, "node restarting");
  devnode::InvokeResult r =
      Invoke("Save", {{"owner", "o"}, {"filehash", "h2"}, {"timestamp", "2"}});
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(r.response.status(), 500);
  EXPECT_EQ(r.response.message(), "rpc error: code = Unavailable desc = node restarting");
  EXPECT_EQ(Stored("o"), before);
}

// The largest record travels whole through the real program: its save is
// accepted, and the read that brings it back (a GetResponse of exactly
// 4 MiB) works; one byte more is refused before anything is written.
TEST_F(CertificateProgramTest, LargestRecordIsReadBackAndOneByteMoreIsRefused) {
  // An owner and hash whose first save makes a record of `size` bytes.
  auto deposit = [](size_t size) {
    std::string hash((size - 100) / 7 * 3, 'h');
    User user{"o", {{hash, UserFile{7, hash}}}};
    user.Owner = std::string(1 + size - EncodeUser(user).size(), 'o');
    return std::make_pair(user.Owner, hash);
  };
  const size_t kLargest = 4194299;  // 4 MiB less the GetResponse's tag and length
  auto [owner, hash] = deposit(kLargest);
  devnode::InvokeResult saved =
      Invoke("Save", {{"owner", owner}, {"filehash", hash}, {"timestamp", "7"}});
  ASSERT_TRUE(saved.err.ok()) << saved.err.text();
  ASSERT_EQ(saved.response.status(), 200) << saved.response.message();
  ASSERT_EQ(Stored(owner).value_or("").size(), kLargest);

  devnode::InvokeResult init = Invoke("Initialize", {{"owner", owner}});
  ASSERT_TRUE(init.err.ok()) << init.err.text();
  EXPECT_EQ(init.response.status(), 200) << init.response.message();
  devnode::InvokeResult found = Invoke("Query", {{"owner", owner}, {"filehash", hash}});
  ASSERT_TRUE(found.err.ok()) << found.err.text();
  EXPECT_EQ(found.response.status(), 200) << found.response.message();

  auto [other, other_hash] = deposit(kLargest + 1);
  devnode::InvokeResult refused =
      Invoke("Save", {{"owner", other}, {"filehash", other_hash}, {"timestamp", "7"}});
  ASSERT_TRUE(refused.err.ok()) << refused.err.text();
  EXPECT_EQ(refused.response.status(), 500);
  EXPECT_EQ(refused.response.message(),
            "Record too large: the record would be 4194300 bytes, and a read brings back at most "
            "4194299");
  EXPECT_FALSE(Stored(other).has_value());
}

// Saves sent at once through the node, which runs one program's calls in
// turn: none of them is lost.
TEST_F(CertificateProgramTest, ParallelSavesForOneOwnerLoseNoEntry) {
  constexpr int kThreads = 4;
  constexpr int kSavesEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kSavesEach; ++i) {
        std::string hash = "h" + std::to_string(t) + "-" + std::to_string(i);
        devnode::InvokeResult r =
            Invoke("Save", {{"owner", "alice"}, {"filehash", hash}, {"timestamp", "7"}});
        EXPECT_TRUE(r.err.ok()) << r.err.text();
        EXPECT_EQ(r.response.status(), 200) << r.response.message();
      }
    });
  }
  for (auto& th : threads) th.join();

  std::optional<std::string> stored = Stored("alice");
  ASSERT_TRUE(stored.has_value());
  code::Result<User> user = DecodeUser(*stored);
  ASSERT_TRUE(user.ok()) << user.err().text();
  ASSERT_EQ(user.value().UserFiles.size(), static_cast<size_t>(kThreads * kSavesEach));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kSavesEach; ++i) {
      std::string hash = "h" + std::to_string(t) + "-" + std::to_string(i);
      EXPECT_EQ(user.value().UserFiles.count(hash), 1u) << hash;
    }
  }
}

// Two Saves inside the program at once. The first holds the contract's lock
// while its read of the owner's record waits at the node; the second must
// wait for that lock rather than read as well: the record the object holds
// is shared, so the second's read would replace the first's record while the
// first still works on it, and one owner's deposit would be written into the
// other's record.
TEST_F(CertificateProgramTest, OverlappingSavesTakeTurnsInsideTheContract) {
  node_.Hold("GetObject");
  auto save = [this](std::string owner, std::string hash) {
    return std::async(std::launch::async, [this, owner, hash] {
      // Past the node's queue, which would run the two one after the other.
      return program_.Invoke("Save", "alice",
                             {{"owner", owner}, {"filehash", hash}, {"timestamp", "7"}},
                             devnode::Invoker::Turn::kNested);
    });
  };
  std::future<devnode::InvokeResult> first = save("alice", "h1");
  ASSERT_TRUE(node_.WaitHeld("GetObject", 1, kWait));
  std::future<devnode::InvokeResult> second = save("bob", "h2");
  // The second call either reads too, or waits inside the program for the
  // lock (a thread of the program then sleeps on a mutex that another
  // holds); only then is the first call's read let through.
  ASSERT_TRUE(devnode::PollUntil(
      [&] { return node_.WaitHeld("GetObject", 2, 0ms) || devnode::WaitsForMutex(program_.pid()); },
      kWait));
  node_.Release("GetObject");

  devnode::InvokeResult a = first.get();
  devnode::InvokeResult b = second.get();
  for (const devnode::InvokeResult* r : {&a, &b}) {
    ASSERT_TRUE(r->err.ok()) << r->err.text();
    EXPECT_EQ(r->response.status(), 200) << r->response.message();
  }
  EXPECT_EQ(Stored("alice"),
            R"({"Owner":"alice","UserFiles":{"h1":{"Timestamp":7,"Hashval":"aDE="}}})");
  EXPECT_EQ(Stored("bob"),
            R"({"Owner":"bob","UserFiles":{"h2":{"Timestamp":7,"Hashval":"aDI="}}})");
  // In turn: the second call read only after the first had written.
  using Call = std::pair<std::string, int64_t>;
  std::vector<Call> state_calls;
  for (const devnode::RecordedRequest& r : node_.Requests()) {
    if (r.method == "GetObject" || r.method == "PutObject") {
      state_calls.emplace_back(r.method, r.ctxid);
    }
  }
  EXPECT_EQ(state_calls, (std::vector<Call>{{"GetObject", a.ctxid},
                                            {"PutObject", a.ctxid},
                                            {"GetObject", b.ctxid},
                                            {"PutObject", b.ctxid}}));
}

}  // namespace
}  // namespace tarvik::contracts::certificate
