// What a hostile local process can make a contract program hold: each case
// is sent over a real socket to a real program (the spine test contract),
// frame by frame where a client library would refuse to, and the program
// must stay within its idle memory plus a fixed margin and then serve a
// normal call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "devnode/core/native_code_client.h"
#include "devnode/core/proc_watch.h"
#include "devnode/node/program_fixture.h"
#include "driver/native/http2_test_client.h"
#include "driver/native/native_code_service.h"
#include "driver/native/process_test_support.h"
#include "pbrpc/wire.h"

namespace tarvik::driver::native {
namespace {

using namespace std::chrono_literals;
using http2_test::Frame;
using http2_test::Prefix;
using http2_test::RawConnection;
using Sent = RawConnection::Sent;

constexpr auto kWait = 30s;  // only reached when something is wrong
constexpr uint64_t kMiB = 1024 * 1024;
// What any of these cases may add to the program's idle peak.
constexpr long kMarginKiB = 24 * 1024;

std::string CallPath() { return std::string(pbrpc::kCallPath); }
std::string PingPath() { return std::string(pbrpc::kPingPath); }

class HostileTrafficTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devnode::ProgramFixture::Options options;
    options.keep_alive = true;
    // Under a sanitizer the framework works off a burst about ten times
    // slower, and a ping can wait behind it past the default 3 s: the
    // program would stop itself on its watchdog (CI saw that once under
    // ThreadSanitizer). What is judged there is that it survives the traffic
    // and serves after it.
    if (!kMemoryFiguresHold) options.env["TARVIK_PING_TIMEOUT"] = "60";
    ASSERT_TRUE(program_.Start(SPINE_CONTRACT_PATH, "spine", options).ok());
    client_ = std::make_unique<devnode::NativeCodeClient>(program_.port());
    ASSERT_TRUE(client_->WaitUntilServing(kWait));
    idle_kib_ = devnode::StatusNumber(program_.pid(), "VmHWM");
  }

  // ExpectBoundedAndServing: the program's peak stayed within the margin
  // over its idle peak, and it still answers a Ping and runs a call.
  void ExpectBoundedAndServing(const char* what) {
    long peak = devnode::StatusNumber(program_.pid(), "VmHWM");
    RecordProperty("idle_kib", std::to_string(idle_kib_));
    RecordProperty("peak_kib", std::to_string(peak));
    if (kMemoryFiguresHold) {
      EXPECT_LE(peak - idle_kib_, kMarginKiB)
          << what << ": idle " << idle_kib_ << " KiB, peak " << peak << " KiB";
    }
    ExpectServing(what);
  }

  void ExpectServing(const char* what) {
    EXPECT_TRUE(
        devnode::NativeCodeClient(program_.port()).Ping(std::chrono::milliseconds(10000)).ok())
        << what;
    devnode::InvokeResult r = program_.Invoke("echo", "alice", {{"after", "attack"}});
    EXPECT_TRUE(r.err.ok()) << what << ": " << r.err.text();
    EXPECT_EQ(r.response.status(), 200) << what;
  }

  // BigMessage: opens a new stream on `c` (reopening the connection when
  // the server has closed it) and sends a Call of `bytes`.
  void BigMessage(std::unique_ptr<RawConnection>& c, uint32_t stream, uint64_t bytes) {
    if (c == nullptr || c->closed()) {
      c = RawConnection::Open(program_.port());
      ASSERT_NE(c, nullptr);
      stream = 1;
    }
    ASSERT_TRUE(c->Headers(stream, CallPath()) || c->closed());
    Sent sent =
        c->Message(stream, Prefix(static_cast<uint32_t>(std::min<uint64_t>(bytes, UINT32_MAX))),
                   bytes, /*end_stream=*/true);
    const char* outcome = sent == Sent::kAll      ? "sent whole"
                          : sent == Sent::kReset  ? "ended by the program"
                          : sent == Sent::kClosed ? "connection closed by the program"
                                                  : "stalled: no window";
    RecordProperty("big_message", std::string(outcome) + " " + c->how(stream));
  }

  devnode::ProgramFixture program_;
  std::unique_ptr<devnode::NativeCodeClient> client_;
  long idle_kib_ = 0;
};

TEST_F(HostileTrafficTest, PaddedDataFrameThenAHugeMessage) {
  auto c = RawConnection::Open(program_.port());
  ASSERT_NE(c, nullptr);
  // An empty Ping request in a padded frame.
  ASSERT_TRUE(c->Headers(1, PingPath()));
  std::string padded = std::string(1, '\x40') + Prefix(0) + std::string(64, '\0');
  c->Send(Frame(http2_test::kData, http2_test::kPadded | http2_test::kEndStream, 1, padded));
  BigMessage(c, 3, 256 * kMiB);
  ExpectBoundedAndServing("padded frame, then 256 MiB");
}

TEST_F(HostileTrafficTest, DataBeforeHeadersThenAHugeMessage) {
  auto c = RawConnection::Open(program_.port());
  ASSERT_NE(c, nullptr);
  c->Send(Frame(http2_test::kData, 0, 1, Prefix(4 * kMiB) + "lure"));
  c->Pump(100ms);
  BigMessage(c, 3, 256 * kMiB);
  ExpectBoundedAndServing("data before headers, then 256 MiB");
}

TEST_F(HostileTrafficTest, AGibibyteMessage) {
  std::unique_ptr<RawConnection> c;
  BigMessage(c, 1, 1024 * kMiB);
  ExpectBoundedAndServing("1 GiB");
}

TEST_F(HostileTrafficTest, ManyStreamsHeldBackByAByte) {
  // 300 requests of 4 MiB - 16 bytes each, every one short of its last
  // byte, over two connections. Under a sanitizer, where memory is not
  // judged, 60 show the same paths in a fifth of the time (300 take three
  // minutes under ThreadSanitizer).
  constexpr int kStreams = kMemoryFiguresHold ? 300 : 60;
  std::unique_ptr<RawConnection> connections[2];
  uint32_t next_stream[2] = {1, 1};
  int opened = 0;
  for (int i = 0; i < kStreams; ++i) {
    int k = i % 2;
    auto& c = connections[k];
    if (c == nullptr || c->closed()) {
      c = RawConnection::Open(program_.port());
      ASSERT_NE(c, nullptr);
      next_stream[k] = 1;
      ++opened;
    }
    uint32_t stream = next_stream[k];
    next_stream[k] += 2;
    if (!c->Headers(stream, CallPath())) continue;
    constexpr uint64_t kBody = 4 * kMiB - 16;
    c->Message(stream, Prefix(kBody), kBody, /*end_stream=*/true, /*held_back=*/1, 100ms);
  }
  RecordProperty("connections_opened", std::to_string(opened));
  ExpectBoundedAndServing("300 streams held back by a byte");
}

TEST_F(HostileTrafficTest, ThousandsOfHeaderOnlyStreams) {
  std::unique_ptr<RawConnection> c;
  uint32_t stream = 1;
  int opened = 0;
  for (int i = 0; i < 5000; ++i) {
    if (c == nullptr || c->closed()) {
      c = RawConnection::Open(program_.port());
      ASSERT_NE(c, nullptr);
      stream = 1;
      ++opened;
    }
    c->Headers(stream, CallPath(), 7 * 1024);
    stream += 2;
    c->Pump(0ms);
  }
  c->Pump(500ms);
  RecordProperty("connections_opened", std::to_string(opened));
  ExpectBoundedAndServing("5,000 header-only streams of 7 KB");
}

// Streams opened and reset at once, by the thousand: the framework makes a
// call for each before it reads the reset, so the peak is the framework's
// own to bound (it does not, in this version); what the burst leaves
// behind must go back to the system, or a peer repeating it would grow the
// program each time.
TEST_F(HostileTrafficTest, StreamsOpenedAndResetAtOnceLeaveNothingBehind) {
  for (int round = 0; round < 2; ++round) {
    auto c = RawConnection::Open(program_.port());
    ASSERT_NE(c, nullptr);
    std::string burst;
    for (uint32_t i = 0; i < 5000; ++i) {
      uint32_t stream = 1 + 2 * i;
      burst += Frame(http2_test::kHeaders, http2_test::kEndHeaders, stream,
                     http2_test::RequestHeaders(CallPath())) +
               Frame(http2_test::kRstStream, 0, stream, std::string("\0\0\0\x08", 4));
      if (burst.size() > 65536) {
        c->Send(burst);
        burst.clear();
      }
    }
    c->Send(burst);
    c->Pump(500ms);
  }
  RecordProperty("idle_kib", std::to_string(idle_kib_));
  RecordProperty("peak_kib", std::to_string(devnode::StatusNumber(program_.pid(), "VmHWM")));
  if (kMemoryFiguresHold) {
    long resident = 0;
    EXPECT_TRUE(devnode::PollUntil(
        [&] {
          resident = devnode::StatusNumber(program_.pid(), "VmRSS");
          return resident - idle_kib_ <= kMarginKiB;
        },
        6 * kWait))  // the framework works off the backlog first, slowly on a loaded machine
        << "still resident after the bursts: " << resident << " KiB, idle " << idle_kib_;
    RecordProperty("resident_after_kib", std::to_string(resident));
  }
  ExpectServing("streams opened and reset at once");
}

// Legitimate overlapping calls, each request carrying 100 KB in a field the
// program does not know, are queued and all answered, none refused, and the
// program's threads stay bounded however many are in flight.
class ConcurrentCallsTest : public HostileTrafficTest, public ::testing::WithParamInterface<int> {};

TEST_P(ConcurrentCallsTest, AllAnsweredWithBoundedThreadsAndMemory) {
  const int kCalls = GetParam();
  std::vector<int64_t> ids;
  for (int i = 0; i < kCalls; ++i) {
    int64_t id = program_.node().NewCtxid();
    program_.node().RegisterCall(
        id, devnode::MakeCallArgs({"echo", {{"i", std::to_string(i)}}, "alice", {}, ""}));
    ids.push_back(id);
  }
  // The program's threads, sampled all along: the call threads (named
  // "call") and the framework's own.
  std::atomic<bool> done{false};
  int max_call_threads = 0;
  int max_other_threads = 0;
  int max_threads = 0;
  std::thread sampler([&] {
    std::string tasks = "/proc/" + std::to_string(program_.pid()) + "/task";
    while (!done) {
      int call = 0, other = 0;
      std::error_code ec;
      for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream comm(t.path() / "comm");
        std::string name;
        std::getline(comm, name);
        (name == "call" ? call : other)++;
      }
      max_call_threads = std::max(max_call_threads, call);
      max_other_threads = std::max(max_other_threads, other);
      max_threads = std::max(max_threads, call + other);
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::future<code::Err>> calls;
  for (int64_t id : ids) {
    calls.push_back(std::async(std::launch::async, [&, id] {
      return client_->Send("Call", PaddedCallRequest(id, 100 * 1000));
    }));
  }
  for (auto& f : calls) {
    code::Err e = f.get();
    EXPECT_TRUE(e.ok()) << e.text();
  }
  done = true;
  sampler.join();
  int answered = 0;
  for (int64_t id : ids) {
    std::optional<contract::sdk::Response> out = program_.node().Output(id);
    if (out.has_value() && out->status() == 200) ++answered;
  }
  EXPECT_EQ(answered, kCalls);
  RecordProperty("max_call_threads", std::to_string(max_call_threads));
  RecordProperty("max_other_threads", std::to_string(max_other_threads));
  EXPECT_LE(max_call_threads, kDefaultCallThreads);
  // Beside them the framework's threads, whose executors grow with load to
  // a bound of their own that depends on the number of cores. Judged on the
  // total: a call thread carries its creator's name for the moment before
  // it names itself, and may be counted as the framework's then.
  EXPECT_LE(max_threads,
            kDefaultCallThreads + 8 + 4 * static_cast<int>(std::thread::hardware_concurrency()));
  ExpectBoundedAndServing("concurrent calls");
}

INSTANTIATE_TEST_SUITE_P(Callers, ConcurrentCallsTest, ::testing::Values(1, 16, 64, 256));

}  // namespace
}  // namespace tarvik::driver::native
