// TraceBook: what each call did, system call by system call, for `trace`
// and `call --trace`, and the running totals behind `report`.
//
//   TraceBook book;
//   book.Begin(ctxid, 0, "points", "invoke");
//   ... the node's observer passes each system call to book.Observe ...
//   std::shared_ptr<const CallTrace> t = book.End(ctxid, {200, "", "", "tx-000001"});
//   std::cout << FormatTrace(*t, "  ");
//
// A nested call (ContractCall, CrossContractQuery reaching another
// contract) is begun with its caller's context id; when it ends, its trace
// is placed under the caller's system call that made it. The traces of the
// last kKeep top-level calls are kept; older ones are dropped.
//
// Thread-safe: system calls are observed on the node's serving threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "devnode/node/node_service.h"
#include "sync/mutex.h"

namespace tarvik::devnode {

struct CallTrace;

// TraceStep: one system call.
struct TraceStep {
  std::string method;      // "PutObject", ...
  std::string key;         // what it named: a key, "start..limit", a txid, a contract
  bool has_value = false;  // whether `value` means anything for this call
  std::string value;       // the value sent or answered, at most kValueBytes
  size_t value_size = 0;   // its full size
  std::string result;      // "ok", or the failure's code name and text
  bool ok = true;
  std::chrono::microseconds took{0};
  std::vector<CallTrace> nested;  // calls this system call made
};

// CallTrace: one call and its system calls in order.
struct CallTrace {
  std::string contract;
  std::string method;
  std::string txid;     // a top-level call that reported an output
  int64_t status = 0;   // the reported status
  std::string message;  // the reported message
  std::string error;    // why the call reported no output, or ""
  std::chrono::microseconds elapsed{0};
  std::vector<TraceStep> steps;
  size_t steps_dropped = 0;  // system calls past kMaxSteps, counted only
  bool failed() const { return !error.empty() || status >= 400; }
};

// CallEnd: how a call ended.
struct CallEnd {
  int64_t status = 0;
  std::string message;
  std::string error;  // the call reported no output
  std::string txid;
};

// MethodCost: the totals of one contract method, for `report`.
struct MethodCost {
  size_t calls = 0;
  size_t failures = 0;
  size_t syscalls_min = 0;
  size_t syscalls_max = 0;
  size_t syscalls_total = 0;
  size_t entries_read = 0;
  size_t entries_written = 0;
  size_t bytes_read = 0;
  size_t bytes_written = 0;
  std::vector<std::chrono::microseconds> times;  // one per call
};

class TraceBook {
 public:
  static constexpr size_t kKeep = 256;       // top-level traces kept
  static constexpr size_t kMaxSteps = 4096;  // system calls kept per call
  static constexpr size_t kValueBytes = 48;  // bytes of a value kept

  void Begin(int64_t ctxid, int64_t parent_ctxid, std::string contract, std::string method);
  void Observe(const SyscallSeen& seen);
  // End: the finished trace of `ctxid`; a nested call's also joins its
  // caller's, a top-level call's is kept.
  std::shared_ptr<const CallTrace> End(int64_t ctxid, CallEnd end);
  // Find: a kept trace by txid, or the most recent for "last".
  std::shared_ptr<const CallTrace> Find(const std::string& txid) const;
  // Costs: the totals per (contract, method), every call since start.
  std::map<std::pair<std::string, std::string>, MethodCost> Costs() const;

 private:
  struct Open {
    int64_t parent = 0;
    std::chrono::steady_clock::time_point started;
    CallTrace trace;
    std::vector<CallTrace> pending;  // nested calls waiting for their step
    size_t entries_read = 0, bytes_read = 0, entries_written = 0, bytes_written = 0;
  };
  void Count(const CallTrace& trace, const Open& open) TARVIK_REQUIRES(mu_);

  mutable sync::Mutex mu_;
  std::map<int64_t, Open> open_ TARVIK_GUARDED_BY(mu_);
  std::deque<std::shared_ptr<const CallTrace>> kept_ TARVIK_GUARDED_BY(mu_);
  std::map<std::pair<std::string, std::string>, MethodCost> costs_ TARVIK_GUARDED_BY(mu_);
};

// FormatTrace: the trace for a person, each line starting with `indent`.
std::string FormatTrace(const CallTrace& trace, const std::string& indent);
// TraceJson: the trace as JSON (texts as text or base64, as the field says).
nlohmann::json TraceJson(const CallTrace& trace);
// FormatReport: the cost table for a person.
std::string FormatReport(const std::map<std::pair<std::string, std::string>, MethodCost>& costs);

}  // namespace tarvik::devnode
