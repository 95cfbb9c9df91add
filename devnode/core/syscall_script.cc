/*
 * Admit takes a request through fixed stages: record, wait while held, sleep the delay, then use
 * up a scripted failure or let it through. The setters write per-method rules that Admit looks up
 * again at the later stages, so a failure scripted while a request waits still hits it. One mutex
 * guards all state, and one condition variable wakes both held requests and WaitHeld.
 */
#include "devnode/core/syscall_script.h"

#include <google/protobuf/message_lite.h>

#include <thread>
#include <utility>

namespace tarvik::devnode {

code::Err SyscallScript::Admit(std::string_view method, int64_t ctxid,
                               const google::protobuf::MessageLite& request) {
  std::chrono::milliseconds delay{0};
  {
    sync::MutexLock lock(&mu_);
    if (recording_) requests_.push_back({std::string(method), ctxid, request.SerializeAsString()});
    if (Held(method)) {
      size_t& count = held_count_[std::string(method)];
      ++count;
      // Wakes WaitHeld to see the new count; other held requests wake too, recheck Held and wait
      // again.
      changed_.SignalAll();
      while (Held(method)) changed_.Wait(&mu_);
      --held_count_[std::string(method)];
    }
    // Read after the hold, so a delay set meanwhile counts.
    if (auto it = rules_.find(method); it != rules_.end()) delay = it->second.delay;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  sync::MutexLock lock(&mu_);
  // Looked up afresh, since Clear may have erased the rule during the unlocked sleep.
  auto it = rules_.find(method);
  if (it == rules_.end() || it->second.fail_times == 0) return code::Err();
  Rule& rule = it->second;
  // With times 2 the count goes 2, 1, 0 and the third request is served; kAlways (-1) is never
  // lowered.
  if (rule.fail_times > 0) --rule.fail_times;
  // A failure scripted with kOk is served, as an OK status is.
  if (rule.fail_code == code::RpcCode::kOk) return code::Err();
  return code::Err::FromRpc(rule.fail_code, rule.fail_message);
}

void SyscallScript::SetRecording(bool record) {
  sync::MutexLock lock(&mu_);
  recording_ = record;
}

std::vector<RecordedRequest> SyscallScript::Requests() const {
  sync::MutexLock lock(&mu_);
  return requests_;
}

std::vector<RecordedRequest> SyscallScript::RequestsOf(int64_t ctxid) const {
  sync::MutexLock lock(&mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.ctxid == ctxid) out.push_back(r);
  }
  return out;
}

void SyscallScript::ClearRequests() {
  sync::MutexLock lock(&mu_);
  requests_.clear();
}

void SyscallScript::FailNext(std::string_view method, code::RpcCode code, std::string message,
                             int times) {
  sync::MutexLock lock(&mu_);
  // Replaces an earlier failure instead of adding to its count; the method's delay and hold stay.
  Rule& rule = rules_[std::string(method)];
  rule.fail_times = times;
  rule.fail_code = code;
  rule.fail_message = std::move(message);
}

void SyscallScript::SetDelay(std::string_view method, std::chrono::milliseconds delay) {
  sync::MutexLock lock(&mu_);
  rules_[std::string(method)].delay = delay;
}

void SyscallScript::Hold(std::string_view method) {
  sync::MutexLock lock(&mu_);
  rules_[std::string(method)].held = true;
}

void SyscallScript::Release(std::string_view method) {
  sync::MutexLock lock(&mu_);
  if (auto it = rules_.find(method); it != rules_.end()) it->second.held = false;
  changed_.SignalAll();
}

void SyscallScript::ReleaseAll() {
  sync::MutexLock lock(&mu_);
  for (auto& [name, rule] : rules_) rule.held = false;
  changed_.SignalAll();
}

bool SyscallScript::WaitHeld(std::string_view method, size_t count,
                             std::chrono::milliseconds timeout) const {
  sync::MutexLock lock(&mu_);
  const auto deadline = sync::CondVar::Clock::now() + timeout;
  bool time_is_up = false;
  for (;;) {
    if (auto it = held_count_.find(method); it != held_count_.end() && it->second >= count) {
      return true;
    }
    // Tested after the count, so a request held just as time ran out is still seen.
    if (time_is_up) return false;
    time_is_up = !changed_.WaitUntil(&mu_, deadline);
  }
}

bool SyscallScript::Held(std::string_view method) const {
  auto it = rules_.find(method);
  return it != rules_.end() && it->second.held;
}

void SyscallScript::Clear() {
  sync::MutexLock lock(&mu_);
  // Without a rule Held answers false, which frees the waiters. held_count_ must stay: each one
  // still lowers its own entry.
  rules_.clear();
  changed_.SignalAll();
}

}  // namespace tarvik::devnode
