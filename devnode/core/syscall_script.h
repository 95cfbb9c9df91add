// SyscallScript: what a test makes of the node's system calls before they
// are served. Per method name (e.g. "GetObject") it can fail the next
// requests, delay them, or hold them until released; and it can record
// every request in arrival order.
//
//   SyscallScript script;
//   script.SetRecording(true);
//   script.FailNext("GetObject", code::RpcCode::kUnavailable, "down");
//   ... each request: if (auto f = script.Admit(method, ctxid, request)) answer *f
//
// Recording is off by default: a long-running node would otherwise keep
// every request it ever received. A test that reads Requests() turns it on.
//
// Safe for concurrent use. Admit blocks while its method is held and sleeps
// its delay without holding the script's lock, so other methods, Release and
// the readers go on meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/mutex.h"
#include "tarvik/err.h"

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace tarvik::devnode {

// RecordedRequest: one Syscall request as it arrived.
struct RecordedRequest {
  std::string method;   // "GetObject", ...
  int64_t ctxid = 0;    // header.ctxid; 0 for Ping
  std::string request;  // the request message, serialized
};

class SyscallScript {
 public:
  static constexpr int kAlways = -1;

  SyscallScript() = default;
  SyscallScript(const SyscallScript&) = delete;
  SyscallScript& operator=(const SyscallScript&) = delete;

  // Admit: records the request (when recording), waits while `method` is
  // held, then for its delay; answers the failure scripted for this request
  // (a failed remote call with the scripted code and message), or success
  // when it is to be served.
  code::Err Admit(std::string_view method, int64_t ctxid,
                  const google::protobuf::MessageLite& request);

  // ---- Records
  // SetRecording: whether requests are kept for Requests() (off by default).
  void SetRecording(bool record);
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsOf(int64_t ctxid) const;
  void ClearRequests();

  // ---- Failures, delays, holds
  // FailNext: the next `times` requests of `method` (kAlways: all) answer
  // `code` and `message` instead of running. Recorded all the same.
  void FailNext(std::string_view method, code::RpcCode code, std::string message, int times = 1);
  // SetDelay: every request of `method` waits `delay` before it is served.
  void SetDelay(std::string_view method, std::chrono::milliseconds delay);
  // Hold: requests of `method` wait until Release (or ReleaseAll).
  void Hold(std::string_view method);
  void Release(std::string_view method);
  void ReleaseAll();
  // WaitHeld: waits up to `timeout` until `count` requests of `method` are
  // being held.
  bool WaitHeld(std::string_view method, size_t count, std::chrono::milliseconds timeout) const;
  // Clear: no more failures, delays or holds (held requests go on).
  void Clear();

 private:
  struct Rule {
    int fail_times = 0;  // kAlways: every request
    code::RpcCode fail_code = code::RpcCode::kOk;
    std::string fail_message;
    std::chrono::milliseconds delay{0};
    bool held = false;
  };

  // Held: whether requests of `method` are being held.
  bool Held(std::string_view method) const TARVIK_REQUIRES(mu_);

  mutable sync::Mutex mu_;
  mutable sync::CondVar changed_;  // a hold, a release or a clear
  bool recording_ TARVIK_GUARDED_BY(mu_) = false;
  std::vector<RecordedRequest> requests_ TARVIK_GUARDED_BY(mu_);
  std::map<std::string, Rule, std::less<>> rules_ TARVIK_GUARDED_BY(mu_);
  std::map<std::string, size_t, std::less<>> held_count_ TARVIK_GUARDED_BY(mu_);
};

}  // namespace tarvik::devnode
