/*
 * Checks the contract in process, against an in-memory state instead of a node. Most tests
 * describe a Scenario (state before, steps, state after) and hand it to RunScenario, which plays
 * the steps on one contract object and compares each response and then the whole state. Rec,
 * SavedH and SaveH build the expected JSON by hand, so the encoder is checked against literal
 * text. The last test leaves RunScenario aside and calls Save from several threads through a
 * context that writes at once, to show that the contract's lock covers both the read and the
 * write.
 */
#include "contracts/certificate/elec_cert.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "code/base64.h"
#include "tarvik/testing/memory_context.h"

namespace tarvik::contracts::certificate {
namespace {

using State = std::map<std::string, std::string>;

// Step: one call of an operation by name, with an optional scripted failure
// of a system call, and the exact response it must give.
struct Step {
  std::string method;
  code::ArgMap args;
  // Status, message and body are all compared, so a refusal must match word for word.
  code::Response want;
  std::string fail_op = {};  // "GetObject" or "PutObject"
  // Used only when fail_op is set; the two are given together as the last members of a step.
  code::Err fail_err = {};
};

struct Scenario {
  // Borrowed, not copied: the text must live until RunScenario returns. A c_str() taken inside the
  // call's own argument does, because temporaries last to the end of the full expression.
  const char* name;
  State before;
  std::vector<Step> steps;
  State after;
};

code::Response Ok(std::string body) { return code::OK(std::move(body)); }
code::Response Fail(std::string message) { return code::Errors(std::move(message)); }

// Runs the steps on one contract object over one state, as the node would:
// a fresh context per call, writes committed when the response succeeded.
void RunScenario(const Scenario& sc) {
  testing::MemoryState state;
  for (const auto& [key, value] : sc.before) state.Put(key, value);
  // One object serves all the steps, so a record left over from an earlier step would show up as a
  // wrong answer in a later one.
  std::unique_ptr<elecCert> contract = newElecCert();
  for (size_t i = 0; i < sc.steps.size(); ++i) {
    const Step& step = sc.steps[i];
    // Added to each failure message below, with steps counted from 1.
    SCOPED_TRACE(std::string(sc.name) + ", step " + std::to_string(i + 1) + " (" + step.method +
                 ")");
    testing::MemoryContext ctx(state);
    for (const auto& [name, value] : step.args) ctx.SetArg(name, value);
    // Must be scripted before the call. It belongs to this step's context, so the next step starts
    // without it.
    if (!step.fail_op.empty()) ctx.FailNext(step.fail_op, step.fail_err);
    // Goes through the exports table by name, as a node's call would, so a missing entry in
    // exports() fails here. A failed ASSERT leaves RunScenario at once, skipping the later steps
    // and the comparison of the state.
    const code::Operation* op = contract->exports().Find(step.method);
    ASSERT_NE(op, nullptr);
    ASSERT_TRUE(op->callable());
    code::Response got = op->invoke(*contract, ctx);
    // Has to come before the next step, which reads what this one committed through a new context.
    ctx.Finish(got);
    EXPECT_EQ(got.Status, step.want.Status);
    EXPECT_EQ(got.Message, step.want.Message);
    EXPECT_EQ(got.Body, step.want.Body);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (got.Message.rfind("Missing key: ", 0) == 0) {
      // A failed argument test decides before anything is read or written.
      EXPECT_EQ(ctx.calls("GetObject"), 0);
      EXPECT_EQ(ctx.calls("PutObject"), 0);
    }
  }
  // Compares the whole map, so a stray key fails the scenario as much as a wrong value does.
  EXPECT_EQ(state.Dump(), sc.after) << sc.name;
}

// Record JSON for an owner with the given entries (hash, ts, base64).
std::string Rec(const std::string& owner_json, const std::string& files_json) {
  // Both arguments are JSON text already, quotes and escapes included, and are pasted in
  // unchanged. With "bob" in its quotes and no files the result is {"Owner":"bob","UserFiles":{}}.
  return R"({"Owner":)" + owner_json + R"(,"UserFiles":{)" + files_json + "}}";
}

// Hashval is the base64 of the hash's bytes: h1 is 0x68 0x31, which splits into the six-bit values
// 26, 3 and 4, giving aDE and one = of padding.
const std::string kBobH1 = Rec(R"("bob")", R"("h1":{"Timestamp":1,"Hashval":"aDE="})");
const std::string kAliceH1 = Rec(R"("alice")", R"("h1":{"Timestamp":1,"Hashval":"aDE="})");
const std::string kFileH1 = R"({"Timestamp":1,"Hashval":"aDE="})";

// "é" followed by U+2028 as a member name: the letter as is, the separator escaped.
const std::string kEAcuteLs = "\"\xc3\xa9\\u2028\":{\"Timestamp\":1,\"Hashval\":\"w6nigKg=\"}";

// The time is taken as text, so the extreme 64-bit values are compared digit by digit. aA== is the
// base64 of h.
std::string SavedH(const std::string& ts) {
  return Rec(R"("alice")", R"("h":{"Timestamp":)" + ts + R"(,"Hashval":"aA=="})");
}
// The first argument is what the caller sends, the second the number expected in the record.
// SaveH("12a", "0") sends 12a and expects "Timestamp":0.
Step SaveH(const std::string& timestamp, const std::string& stored) {
  return {"Save",
          {{"owner", "alice"}, {"filehash", "h"}, {"timestamp", timestamp}},
          Ok(SavedH(stored))};
}

// Every scenario gets a state and a contract of its own, so the order of the table does not
// matter, while the order of steps inside a scenario does. Several depend on it: a Query for bob
// comes before the first Save for alice to prove that bob's record is let go, and a failed
// PutObject is followed by a Query that must not find the deposit still sitting in the object.
TEST(ElecCertTest, Operations) {
  // The timestamp steps pin down the conversion: a sign is accepted, text that is not wholly a
  // decimal number gives 0, and a number out of range stops at the nearest 64-bit limit. All of
  // them save the same hash, so only the last value remains in the state. In the scenario with an
  // owner that is not UTF-8, the bytes 0xff and 0xfe would both read as U+FFFD in the JSON, yet
  // the state key keeps the raw byte, so the Query with 0xfe finds nothing.
  const Scenario kScenarios[] = {
      {"new owner after another owner's record was loaded",
       {{"bob", kBobH1}},
       {
           {"Query", {{"owner", "bob"}, {"filehash", "h1"}}, Ok(kFileH1)},
           {"Save",
            {{"owner", "alice"}, {"filehash", "h2"}, {"timestamp", "5"}},
            Ok(Rec(R"("alice")", R"("h2":{"Timestamp":5,"Hashval":"aDI="})"))},
       },
       {{"alice", Rec(R"("alice")", R"("h2":{"Timestamp":5,"Hashval":"aDI="})")}, {"bob", kBobH1}}},
      {"unknown owner right after a save for another owner",
       {},
       {
           {"Save", {{"owner", "bob"}, {"filehash", "h1"}, {"timestamp", "1"}}, Ok(kBobH1)},
           {"Query", {{"owner", "alice"}, {"filehash", "h1"}}, Fail("Query not exist")},
       },
       {{"bob", kBobH1}}},
      {"unknown hash of a known owner",
       {{"alice", kAliceH1}},
       {{"Query", {{"owner", "alice"}, {"filehash", "h2"}}, Fail("Query not exist")}},
       {{"alice", kAliceH1}}},
      {"a repeated hash keeps one entry with the second timestamp",
       {},
       {
           SaveH("1", "1"),
           SaveH("2", "2"),
           {"Query",
            {{"owner", "alice"}, {"filehash", "h"}},
            Ok(R"({"Timestamp":2,"Hashval":"aA=="})")},
       },
       {{"alice", SavedH("2")}}},
      {"hashes saved b then a are stored a first",
       {},
       {
           {"Save",
            {{"owner", "o"}, {"filehash", "b"}, {"timestamp", "2"}},
            Ok(Rec(R"("o")", R"("b":{"Timestamp":2,"Hashval":"Yg=="})"))},
           {"Save",
            {{"owner", "o"}, {"filehash", "a"}, {"timestamp", "1"}},
            Ok(Rec(R"("o")", R"("a":{"Timestamp":1,"Hashval":"YQ=="},)"
                             R"("b":{"Timestamp":2,"Hashval":"Yg=="})"))},
       },
       {{"o", Rec(R"("o")", R"("a":{"Timestamp":1,"Hashval":"YQ=="},)"
                            R"("b":{"Timestamp":2,"Hashval":"Yg=="})")}}},
      {"timestamp conversions",
       {},
       {
           SaveH("-5", "-5"),
           SaveH("+7", "7"),
           SaveH("12a", "0"),
           SaveH("1.5", "0"),
           SaveH("0x10", "0"),
           SaveH(" 3", "0"),
           SaveH("99999999999999999999", "9223372036854775807"),
           SaveH("-99999999999999999999", "-9223372036854775808"),
       },
       {{"alice", SavedH("-9223372036854775808")}}},
      {"missing or empty arguments, in order",
       {},
       {
           {"Save", {{"owner", "alice"}}, Fail("Missing key: filehash")},
           {"Save",
            {{"owner", ""}, {"filehash", "h"}, {"timestamp", "1"}},
            Fail("Missing key: owner")},
           {"Save", {{"filehash", "h"}, {"timestamp", "1"}}, Fail("Missing key: owner")},
           {"Save",
            {{"owner", "alice"}, {"filehash", ""}, {"timestamp", ""}},
            Fail("Missing key: filehash")},
           {"Save", {{"owner", "alice"}, {"filehash", "h"}}, Fail("Missing key: timestamp")},
           {"Save",
            {{"owner", "alice"}, {"filehash", "h"}, {"timestamp", ""}},
            Fail("Missing key: timestamp")},
           {"Query", {{"filehash", "h"}}, Fail("Missing key: owner")},
           {"Query", {{"owner", "alice"}, {"filehash", ""}}, Fail("Missing key: filehash")},
           {"Initialize", {}, Fail("Missing key: owner")},
           {"Initialize", {{"owner", ""}}, Fail("Missing key: owner")},
       },
       {}},
      {"Initialize writes nothing, with or without a record",
       {{"alice", kAliceH1}},
       {
           {"Initialize", {{"owner", "alice"}}, Ok("")},
           {"Initialize", {{"owner", "nobody"}}, Ok("")},
           {"Initialize", {{"owner", "alice"}, {"other", "x"}}, Ok("")},
       },
       {{"alice", kAliceH1}}},
      {"escaping in the JSON, raw bytes in the state key",
       {},
       {
           {"Save",
            {{"owner", "a<b&c"}, {"filehash", "x>y"}, {"timestamp", "3"}},
            Ok(Rec(R"("a\u003cb\u0026c")", R"("x\u003ey":{"Timestamp":3,"Hashval":"eD55"})"))},
           {"Query",
            {{"owner", "a<b&c"}, {"filehash", "x>y"}},
            Ok(R"({"Timestamp":3,"Hashval":"eD55"})")},
       },
       {{"a<b&c", Rec(R"("a\u003cb\u0026c")", R"("x\u003ey":{"Timestamp":3,"Hashval":"eD55"})")}}},
      {"a failed PutObject, then a Query answered from state",
       {{"alice", kAliceH1}},
       {
           {"Save",
            {{"owner", "alice"}, {"filehash", "h2"}, {"timestamp", "2"}},
            Fail("Invoke method PutObject error"),
            "PutObject",
            code::Err::FromRpc(code::RpcCode::kInternal, "disk full")},
           {"Query", {{"owner", "alice"}, {"filehash", "h2"}}, Fail("Query not exist")},
           {"Query", {{"owner", "alice"}, {"filehash", "h1"}}, Ok(kFileH1)},
       },
       {{"alice", kAliceH1}}},
      {"an owner that is not valid UTF-8 keeps its raw key and is found again",
       {},
       {
           {"Save",
            {{"owner", "o\xff"}, {"filehash", "h1"}, {"timestamp", "1"}},
            Ok(Rec(R"("o\ufffd")", R"("h1":{"Timestamp":1,"Hashval":"aDE="})"))},
           {"Save",
            {{"owner", "o\xff"}, {"filehash", "h2"}, {"timestamp", "2"}},
            Ok(Rec(R"("o\ufffd")", R"("h1":{"Timestamp":1,"Hashval":"aDE="},)"
                                   R"("h2":{"Timestamp":2,"Hashval":"aDI="})"))},
           {"Query", {{"owner", "o\xff"}, {"filehash", "h1"}}, Ok(kFileH1)},
           {"Query", {{"owner", "o\xfe"}, {"filehash", "h1"}}, Fail("Query not exist")},
       },
       {{"o\xff", Rec(R"("o\ufffd")", R"("h1":{"Timestamp":1,"Hashval":"aDE="},)"
                                      R"("h2":{"Timestamp":2,"Hashval":"aDI="})")}}},
      // A hash that is not valid UTF-8 would be stored as U+FFFD and could
      // never be found again: Save refuses it before reading anything.
      {"a filehash that is not valid UTF-8 is refused",
       {{"alice", kAliceH1}},
       {
           {"Save",
            {{"owner", "alice"}, {"filehash", "h\xff"}, {"timestamp", "1"}},
            Fail("Invalid filehash: not valid UTF-8 text")},
           {"Save",
            {{"owner", "alice"}, {"filehash", "\xed\xa0\x80"}, {"timestamp", "1"}},
            Fail("Invalid filehash: not valid UTF-8 text")},
           {"Query", {{"owner", "alice"}, {"filehash", "h\xff"}}, Fail("Query not exist")},
       },
       {{"alice", kAliceH1}}},
      {"non-ASCII hashes are stored as they are and found again",
       {},
       {
           {"Save",
            {{"owner", "o"}, {"filehash", "\xc3\xa9\xe2\x80\xa8"}, {"timestamp", "1"}},
            Ok(Rec(R"("o")", kEAcuteLs))},
           {"Query",
            {{"owner", "o"}, {"filehash", "\xc3\xa9\xe2\x80\xa8"}},
            Ok(R"({"Timestamp":1,"Hashval":"w6nigKg="})")},
       },
       {{"o", Rec(R"("o")", kEAcuteLs)}}},
  };
  // A scenario that stops early does not keep the following ones from running.
  for (const Scenario& sc : kScenarios) RunScenario(sc);
}

// A read that failed on the way to or from the node, that the node refused,
// or that failed before it was sent says nothing about the owner's record:
// every operation fails with the error's own text and nothing is written.
TEST(ElecCertTest, ReadFailureThatIsNotAbsentFailsTheOperation) {
  // NotFound and Unknown are left out on purpose: they mean an absent record and have their own
  // test below. The last entry is a plain error with no RPC code, standing for a failure before
  // the call was sent.
  const code::Err kFailures[] = {
      code::Err::FromRpc(code::RpcCode::kUnavailable, "connection refused"),
      code::Err::FromRpc(code::RpcCode::kCanceled, "context canceled"),
      code::Err::FromRpc(code::RpcCode::kDeadlineExceeded, "too slow"),
      code::Err::FromRpc(code::RpcCode::kResourceExhausted, "overloaded"),
      code::Err::FromRpc(code::RpcCode::kInternal, "broken"),
      code::Err::FromRpc(code::RpcCode::kDataLoss, "lost"),
      code::Err::FromRpc(code::RpcCode::kInvalidArgument, "bad key"),
      code::Err::FromRpc(code::RpcCode::kAlreadyExists, "exists"),
      code::Err::FromRpc(code::RpcCode::kPermissionDenied, "not yours"),
      code::Err::FromRpc(code::RpcCode::kFailedPrecondition, "not ready"),
      code::Err::FromRpc(code::RpcCode::kAborted, "conflict"),
      code::Err::FromRpc(code::RpcCode::kOutOfRange, "out of range"),
      code::Err::FromRpc(code::RpcCode::kUnimplemented, "no such method"),
      code::Err::FromRpc(code::RpcCode::kUnauthenticated, "who are you"),
      code::Err::New("grpc: error while marshaling"),
  };
  for (const code::Err& err : kFailures) {
    // The read fails, so the Save must end before putFile. The expected response is built from the
    // same error, which checks that its text arrives unchanged.
    Step save{"Save",
              {{"owner", "alice"}, {"filehash", "h2"}, {"timestamp", "2"}},
              code::Error(err),
              "GetObject",
              err};
    Step query{
        "Query", {{"owner", "alice"}, {"filehash", "h1"}}, code::Error(err), "GetObject", err};
    Step init{"Initialize", {{"owner", "alice"}}, code::Error(err), "GetObject", err};
    // The state must end as it began. Had the Save taken the failure for an absent record, alice
    // would be left with h2 alone and the h1 deposit would be lost.
    RunScenario(
        {err.text().c_str(), {{"alice", kAliceH1}}, {save, query, init}, {{"alice", kAliceH1}}});
  }
}

// The node saying "no such key" (NotFound, or Unknown from a handler's plain
// failure) means the owner has no record.
TEST(ElecCertTest, AbsentKeyMeansNoRecord) {
  const code::Err kFailures[] = {
      code::Err::FromRpc(code::RpcCode::kNotFound, "key not found"),
      code::Err::FromRpc(code::RpcCode::kUnknown, "no such key"),
  };
  // Holds h2 and nothing else, the record a first deposit creates.
  const std::string kFresh = Rec(R"("alice")", R"("h2":{"Timestamp":2,"Hashval":"aDI="})");
  for (const code::Err& err : kFailures) {
    // Here the failed read counts as an owner without a record, so the Save goes on and writes.
    Step save{"Save",
              {{"owner", "alice"}, {"filehash", "h2"}, {"timestamp", "2"}},
              Ok(kFresh),
              "GetObject",
              err};
    // By now the state does hold h2, but this step's read is scripted to answer absent again. The
    // Query must believe the read and not the record the Save left in the object.
    Step query{"Query",
               {{"owner", "alice"}, {"filehash", "h2"}},
               Fail("Query not exist"),
               "GetObject",
               err};
    // An absent record is no error for Initialize, which still answers with an empty body.
    Step init{"Initialize", {{"owner", "alice"}}, Ok(""), "GetObject", err};
    RunScenario({err.text().c_str(), {}, {save, query, init}, {{"alice", kFresh}}});
  }
}

// Deposit: an owner and a hash whose Save into an empty record (timestamp
// 7) makes a record of exactly `size` bytes: the hash brings it close, the
// owner's name fills the rest.
struct Deposit {
  std::string owner;
  std::string hash;
  // The JSON that the Save must both answer with and store.
  std::string record;
};
// Needs a size of at least 100, since the subtraction is unsigned. A hash of 3k letters takes 3k
// bytes as member name and 4k as base64, 7k in all, and a multiple of 3 needs no padding. For
// 4194299, k is 599171 and the hash has 1797513 letters.
Deposit DepositOfRecordSize(size_t size) {
  std::string hash((size - 100) / 7 * 3, 'h');  // the record holds it, and its base64
  User user{"o", {{hash, UserFile{7, hash}}}};
  // Measured with a one-letter owner: 7k bytes plus 59 for the rest of the JSON, which is 4194256
  // for a size of 4194299.
  size_t base = EncodeUser(user).size();
  // The 1 stands for the letter already counted in base. In the example the owner gets 1 + 4194299
  // - 4194256 = 44 letters; each letter adds exactly one byte, as o needs no escape.
  user.Owner = std::string(1 + size - base, 'o');
  std::string record = EncodeUser(user);
  // EXPECT and not ASSERT, because ASSERT can be used only in a function that returns void.
  EXPECT_EQ(record.size(), size);
  return {user.Owner, hash, record};
}

// A record never grows past what a read brings back (kMaxRecordBytes: a
// GetResponse of 4 MiB); the save that would make it larger is refused,
// writes nothing, and the owner's record stays readable.
TEST(ElecCertTest, RecordNeverGrowsPastWhatAReadBringsBack) {
  // Shows the bound is tight: 4194299 bytes of value, 1 of tag and 4 of length make exactly
  // 4194304, and one byte more no longer fits.
  ASSERT_EQ(GetResponseBytes(kMaxRecordBytes), kMaxReplyBytes);
  ASSERT_GT(GetResponseBytes(kMaxRecordBytes + 1), kMaxReplyBytes);

  const Deposit largest = DepositOfRecordSize(kMaxRecordBytes);
  // The hash comes out the same as for the largest record, but the owner has 45 letters instead of
  // 44. It is therefore another owner, whose Save starts from no record.
  const Deposit over = DepositOfRecordSize(kMaxRecordBytes + 1);
  const std::string kTooLarge =
      "Record too large: the record would be 4194300 bytes, and a read brings back at most "
      "4194299";
  // The state afterwards has no key for the second owner, which proves the refusal came before the
  // write.
  RunScenario({"one byte either side of the bound",
               {},
               {
                   {"Save",
                    {{"owner", largest.owner}, {"filehash", largest.hash}, {"timestamp", "7"}},
                    Ok(largest.record)},
                   {"Save",
                    {{"owner", over.owner}, {"filehash", over.hash}, {"timestamp", "7"}},
                    Fail(kTooLarge)},
               },
               {{largest.owner, largest.record}}});

  // The largest record refuses any further deposit, and stays readable.
  // ,"h2":{"Timestamp":8,"Hashval":"aDI="} adds 38 bytes.
  const std::string kAnyMore =
      "Record too large: the record would be 4194337 bytes, and a read brings back at most "
      "4194299";
  // Starts from the full record already in state. The Query after the refused Save also shows that
  // the deposit added to the held record is not carried over: the record is read again.
  RunScenario(
      {"a full record",
       {{largest.owner, largest.record}},
       {
           {"Save",
            {{"owner", largest.owner}, {"filehash", "h2"}, {"timestamp", "8"}},
            Fail(kAnyMore)},
           {"Query",
            {{"owner", largest.owner}, {"filehash", largest.hash}},
            Ok(R"({"Timestamp":7,"Hashval":")" + code::EncodeBase64(largest.hash) + R"("})")},
           {"Initialize", {{"owner", largest.owner}}, Ok("")},
       },
       {{largest.owner, largest.record}}});
}

// A stored value that is not a record this contract wrote is never
// overwritten; every operation names the problem.
TEST(ElecCertTest, UndecodableRecordIsNeverOverwritten) {
  // The cases go from text that is no JSON at all to a record that is right in shape with one bad
  // Hashval, so each check of the decoder is reached with its own message.
  const struct {
    std::string stored;
    std::string message;
  } kCases[] = {
      {"", "Stored record is not JSON"},
      {"not json", "Stored record is not JSON"},
      {"[1,2]", "Stored record is not a User record: not an object"},
      {R"({"Owner":"alice"})",
       "Stored record is not a User record: members must be exactly Owner and UserFiles"},
      {R"({"Owner":"alice","UserFiles":[]})",
       "Stored record is not a User record: UserFiles is not an object"},
      {R"({"Owner":"alice","UserFiles":{"h1":{"Timestamp":1,"Hashval":"%%"}}})",
       "Stored record is not a User record: a Hashval is not base64 text"},
  };
  // All three operations load the record first, so they fail with the same message. For Save this
  // happens before putFile, and the stored value must be found unchanged at the end.
  for (const auto& tc : kCases) {
    Step save{
        "Save", {{"owner", "alice"}, {"filehash", "h2"}, {"timestamp", "2"}}, Fail(tc.message)};
    Step query{"Query", {{"owner", "alice"}, {"filehash", "h1"}}, Fail(tc.message)};
    Step init{"Initialize", {{"owner", "alice"}}, Fail(tc.message)};
    RunScenario(
        {tc.stored.c_str(), {{"alice", tc.stored}}, {save, query, init}, {{"alice", tc.stored}}});
  }
}

// WriteThroughContext: writes reach the shared state at once, so only the
// contract's own lock keeps two Saves' read-modify-write from interleaving.
// It also records whether two calls were ever inside one at the same time.
class WriteThroughContext : public testing::MemoryContext {
 public:
  // Keeps references only: the state and both counters must outlive the context. The state is held
  // here as well as passed to the base, so that PutObject can write to it directly.
  WriteThroughContext(testing::MemoryState& state, std::atomic<int>& inside,
                      std::atomic<bool>& overlap)
      : MemoryContext(state), state_(state), inside_(inside), overlap_(overlap) {}

  // Marks the start of a read-modify-write. fetch_add returns the count before the addition, so 0
  // means nobody else is inside, and 1 means another Save has read but not yet written. The flag
  // is only ever set, so one overlap is enough to fail the test.
  code::Result<std::string> GetObject(std::string_view key) override {
    if (inside_.fetch_add(1) != 0) overlap_ = true;
    return MemoryContext::GetObject(key);
  }
  // Ends the stretch that GetObject began, so the count is right only if each read is followed by
  // one write. An operation that reads without writing, such as Query, would leave the count
  // raised and make the next read look like an overlap.
  code::Err PutObject(std::string_view key, std::string_view value) override {
    // The write comes before the count goes down; in the other order a second call could read the
    // old record without being noticed.
    state_.Put(key, value);
    inside_.fetch_sub(1);
    return code::Err();
  }

 private:
  testing::MemoryState& state_;
  std::atomic<int>& inside_;
  std::atomic<bool>& overlap_;
};

TEST(ElecCertTest, ParallelSavesForOneOwnerKeepEveryEntry) {
  constexpr int kThreads = 4;
  constexpr int kSavesEach = 50;
  testing::MemoryState state;
  std::unique_ptr<elecCert> contract = newElecCert();
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  // The threads share one contract and one state; each call has its own context.
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and lives until after the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSavesEach; ++i) {
        // Finish is not called: the write has reached the state by the time Save returns.
        WriteThroughContext ctx(state, inside, overlap);
        ctx.SetArg("owner", "alice");
        // Thread and round make the hash unique, for example h2-17, so no Save replaces another's
        // entry and a missing one can only be a lost write.
        ctx.SetArg("filehash", "h" + std::to_string(t) + "-" + std::to_string(i));
        ctx.SetArg("timestamp", std::to_string(i));
        code::Response r = contract->Save(ctx);
        EXPECT_EQ(r.Status, code::StatusOK) << r.Message;
      }
    });
  }
  // Joined before the flag and the state are read, so no Save is still running then.
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlap.load());
  std::optional<std::string> stored = state.Get("alice");
  ASSERT_TRUE(stored.has_value());
  code::Result<User> user = DecodeUser(*stored);
  ASSERT_TRUE(user.ok()) << user.err().text();
  // 4 threads with 50 saves each must leave 200 entries. Two Saves that had read the same record
  // would each write it back without the other's hash, and the count would fall short.
  EXPECT_EQ(user.value().UserFiles.size(), static_cast<size_t>(kThreads * kSavesEach));
}

}  // namespace
}  // namespace tarvik::contracts::certificate
