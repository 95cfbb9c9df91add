/*
 * Builds one trace per contract call from the system calls seen while it runs, keyed by context
 * id, and renders traces and cost totals as text or JSON. Begin opens an entry, Observe appends
 * steps to it, and End takes it out, adds it to the totals, then hands a copy to the caller's open
 * entry or keeps it. A step for an id that is not open is discarded, so Begin must come first. A
 * nested call must end before its caller's step is observed to land under that step. One mutex
 * guards all three containers; the formatting functions take no lock.
 */
#include "devnode/node/trace.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "code/base64.h"
#include "code/utf8.h"
#include "devnode/core/display.h"
#include "tarvik/err.h"

namespace tarvik::devnode {
namespace {

// Keeps the full size beside the shortened text: a 100-byte value is stored in at most 48 bytes
// with value_size 100, and FormatCall compares the two to decide whether to print "...".
void SetValue(TraceStep& step, const std::string& value) {
  step.has_value = true;
  step.value_size = value.size();
  step.value = std::string(code::CutUTF8(value, TraceBook::kValueBytes));
}

// Gives null both for a null message and for one of another type, so Observe can try request types
// in turn and test a response in the same way.
template <typename T>
const T* As(const google::protobuf::MessageLite* m) {
  return dynamic_cast<const T*>(m);
}

// Microseconds become milliseconds with three decimals: 1234 gives "1.234 ms".
std::string Ms(std::chrono::microseconds t) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.3f ms", static_cast<double>(t.count()) / 1000.0);
  return text;
}

// The field's name tells a reader which form it holds: "message" for text, "message_base64"
// otherwise. Raw bytes cannot go in as they are, because nlohmann's dump() by default throws on
// invalid UTF-8.
void PutBytes(nlohmann::json& object, const std::string& name, const std::string& bytes) {
  if (IsText(bytes)) {
    object[name] = bytes;
  } else {
    object[name + "_base64"] = code::EncodeBase64(bytes);
  }
}

}  // namespace

void TraceBook::Begin(int64_t ctxid, int64_t parent_ctxid, std::string contract,
                      std::string method) {
  sync::MutexLock lock(&mu_);
  Open& open = open_[ctxid];
  // An id still open from an earlier call starts afresh; its old steps, pending traces and byte
  // counts must not leak into the new one.
  open = Open{};
  open.parent = parent_ctxid;
  // The steady clock keeps elapsed times right when the wall clock is adjusted.
  open.started = std::chrono::steady_clock::now();
  open.trace.contract = std::move(contract);
  open.trace.method = std::move(method);
}

// Builds the whole step from the message before taking the lock, so copying keys and values does
// not hold up other serving threads. The status pointer must not be null.
void TraceBook::Observe(const SyscallSeen& seen) {
  TraceStep step;
  step.method = std::string(seen.method);
  step.took = std::chrono::duration_cast<std::chrono::microseconds>(seen.took);
  step.ok = seen.status->ok();
  step.result =
      step.ok
          ? "ok"
          : std::string(code::RpcCodeName(static_cast<code::RpcCode>(seen.status->error_code()))) +
                ": " + seen.status->error_message();
  // Writes count key and value bytes whatever the status: putting "ab" = "xyz" is 1 entry and 5
  // bytes. A get counts one entry even when it fails, but bytes only for a value that came back,
  // without its key.
  size_t read_entries = 0, read_bytes = 0, written_entries = 0, written_bytes = 0;
  if (auto* put = As<sdk::PutRequest>(seen.request)) {
    step.key = put->key();
    SetValue(step, put->value());
    written_entries = 1;
    written_bytes = put->key().size() + put->value().size();
  } else if (auto* get = As<sdk::GetRequest>(seen.request)) {
    step.key = get->key();
    read_entries = 1;
    if (auto* a = As<sdk::GetResponse>(seen.response); a != nullptr && step.ok) {
      SetValue(step, a->value());
      read_bytes = a->value().size();
    }
  } else if (auto* del = As<sdk::DeleteRequest>(seen.request)) {
    step.key = del->key();
    written_entries = 1;
    written_bytes = del->key().size();
  } else if (auto* iter = As<sdk::IteratorRequest>(seen.request)) {
    step.key =
        Quote(iter->start()) + ".." + Quote(iter->limit()) + " cap " + std::to_string(iter->cap());
    if (auto* a = As<sdk::IteratorResponse>(seen.response); a != nullptr && step.ok) {
      read_entries = static_cast<size_t>(a->items_size());
      for (const auto& item : a->items()) read_bytes += item.key().size() + item.value().size();
      step.result = "ok, " + std::to_string(read_entries) + " entries";
    }
  } else if (auto* qtx = As<sdk::QueryTxRequest>(seen.request)) {
    step.key = qtx->txid();
  } else if (auto* qblock = As<sdk::QueryBlockRequest>(seen.request)) {
    step.key = qblock->blockid();
  } else if (auto* pay = As<sdk::TransferRequest>(seen.request)) {
    step.key = pay->to();
    SetValue(step, pay->amount());
  } else if (auto* call = As<sdk::ContractCallRequest>(seen.request)) {
    step.key = call->contract() + "." + call->method();
  } else if (auto* query = As<sdk::CrossContractQueryRequest>(seen.request)) {
    step.key = query->uri();
  } else if (auto* log = As<sdk::PostLogRequest>(seen.request)) {
    SetValue(step, log->entry());
  } else if (auto* event = As<sdk::EmitEventRequest>(seen.request)) {
    step.key = event->name();
    SetValue(step, event->body());
  } else if (auto* output = As<sdk::SetOutputRequest>(seen.request)) {
    step.key = std::to_string(output->response().status());
    // From status 400 up the message is shown, below that the body: an output of 500 shows its
    // error text.
    SetValue(step, output->response().status() >= 400 ? output->response().message()
                                                      : output->response().body());
  }
  sync::MutexLock lock(&mu_);
  auto it = open_.find(seen.ctxid);
  if (it == open_.end()) return;  // a call given up, or not the node's own
  Open& open = it->second;
  // Added before the step limit is checked, so calls whose steps are dropped still count in the
  // totals.
  open.entries_read += read_entries;
  open.bytes_read += read_bytes;
  open.entries_written += written_entries;
  open.bytes_written += written_bytes;
  if (step.method == "ContractCall" || step.method == "CrossContractQuery") {
    // Nested calls have ended by the time this step arrives and wait in pending; the step takes
    // them all. If it is then dropped for the limit, they go with it.
    step.nested = std::move(open.pending);
    open.pending.clear();
  }
  if (open.trace.steps.size() >= kMaxSteps) {
    ++open.trace.steps_dropped;
    return;
  }
  open.trace.steps.push_back(std::move(step));
}

std::shared_ptr<const CallTrace> TraceBook::End(int64_t ctxid, CallEnd end) {
  sync::MutexLock lock(&mu_);
  auto it = open_.find(ctxid);
  if (it == open_.end()) return nullptr;
  // Moved out before the erase, which destroys the map's entry. A second End for the same id
  // therefore finds nothing and returns null.
  Open open = std::move(it->second);
  open_.erase(it);
  CallTrace& trace = open.trace;
  trace.status = end.status;
  trace.message = std::move(end.message);
  trace.error = std::move(end.error);
  trace.txid = std::move(end.txid);
  trace.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - open.started);
  // Nested calls whose system call never came back (the caller gave up).
  if (!open.pending.empty()) {
    TraceStep orphans;
    // Count looks for this exact name to leave the placeholder out of the system call figures.
    orphans.method = "(unanswered)";
    orphans.nested = std::move(open.pending);
    trace.steps.push_back(std::move(orphans));
  }
  // Must run before the trace is moved into the shared pointer, as it reads the names and steps.
  Count(trace, open);
  auto done = std::make_shared<const CallTrace>(std::move(trace));
  if (open.parent != 0) {
    // The caller may have ended already; the nested trace is then returned and counted but
    // attached nowhere.
    if (auto parent = open_.find(open.parent); parent != open_.end()) {
      parent->second.pending.push_back(*done);
    }
    return done;
  }
  // The 257th trace pushes out the oldest. Holders of its shared pointer can go on using it.
  kept_.push_back(done);
  while (kept_.size() > kKeep) kept_.pop_front();
  return done;
}

void TraceBook::Count(const CallTrace& trace, const Open& open) {
  MethodCost& cost = costs_[{trace.contract, trace.method}];
  size_t syscalls = trace.steps.size() + trace.steps_dropped;
  for (const TraceStep& s : trace.steps) {
    if (s.method == "(unanswered)") --syscalls;
  }
  // The first call sets the minimum outright, since the initial 0 would otherwise stay. Calls of 5
  // then 3 system calls give 5, then 3. This needs the count of calls before it is incremented.
  cost.syscalls_min = cost.calls == 0 ? syscalls : std::min(cost.syscalls_min, syscalls);
  cost.syscalls_max = std::max(cost.syscalls_max, syscalls);
  cost.syscalls_total += syscalls;
  ++cost.calls;
  if (trace.failed()) ++cost.failures;
  cost.entries_read += open.entries_read;
  cost.bytes_read += open.bytes_read;
  cost.entries_written += open.entries_written;
  cost.bytes_written += open.bytes_written;
  cost.times.push_back(trace.elapsed);
}

std::shared_ptr<const CallTrace> TraceBook::Find(const std::string& txid) const {
  sync::MutexLock lock(&mu_);
  if (kept_.empty()) return nullptr;
  if (txid == "last") return kept_.back();
  // Newest first, so of two traces with the same txid the later one is returned.
  for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
    if ((*it)->txid == txid) return *it;
  }
  return nullptr;
}

std::map<std::pair<std::string, std::string>, MethodCost> TraceBook::Costs() const {
  sync::MutexLock lock(&mu_);
  // Returns a copy, so a report can be sorted and printed without blocking calls in progress.
  return costs_;
}

namespace {

void FormatCall(std::ostringstream& out, const CallTrace& t, const std::string& indent) {
  out << indent << (t.txid.empty() ? "" : t.txid + "  ") << ShowLine(t.contract) << "."
      << ShowLine(t.method) << "  ";
  if (!t.error.empty()) {
    out << "no output: " << ShowLine(t.error);
  } else {
    out << "status " << t.status;
    if (t.status >= 400 && !t.message.empty()) out << " " << ShowShort(t.message, 60);
  }
  out << "  (" << t.steps.size() + t.steps_dropped << " system calls, " << Ms(t.elapsed) << ")\n";
  for (const TraceStep& s : t.steps) {
    out << indent << "  " << s.method;
    if (!s.key.empty()) {
      // An iterator's range is already written as command words.
      out << " " << (s.method == "NewIterator" ? s.key : ShowShort(s.key, 60));
    }
    if (s.has_value) {
      out << " = " << (s.value.empty() ? "\"\"" : ShowLine(s.value))
          << (s.value_size > s.value.size() ? "... (" : " (") << s.value_size
          << (s.value_size == 1 ? " byte)" : " bytes)");
    }
    out << "  -> " << ShowShort(s.result, 200) << "  " << Ms(s.took) << "\n";
    // Each nesting level shifts its lines four spaces further in.
    for (const CallTrace& n : s.nested) FormatCall(out, n, indent + "    ");
  }
  if (t.steps_dropped > 0) {
    out << indent << "  ... " << t.steps_dropped << " more system calls, not kept\n";
  }
}

}  // namespace

std::string FormatTrace(const CallTrace& trace, const std::string& indent) {
  std::ostringstream out;
  FormatCall(out, trace, indent);
  return out.str();
}

// Recurses through nested calls. Empty txid, error and nested fields are left out, so readers must
// not expect them. A value may be cut; value_size gives its full length.
nlohmann::json TraceJson(const CallTrace& t) {
  nlohmann::json out = {{"contract", t.contract},
                        {"method", t.method},
                        {"status", t.status},
                        {"elapsed_ms", t.elapsed.count() / 1000.0}};
  if (!t.txid.empty()) out["txid"] = t.txid;
  if (!t.error.empty()) out["error"] = t.error;
  PutBytes(out, "message", t.message);
  nlohmann::json steps = nlohmann::json::array();
  for (const TraceStep& s : t.steps) {
    nlohmann::json step = {{"method", s.method},
                           {"ok", s.ok},
                           {"result", s.result},
                           {"took_ms", s.took.count() / 1000.0}};
    PutBytes(step, "key", s.key);
    if (s.has_value) {
      PutBytes(step, "value", s.value);
      step["value_size"] = s.value_size;
    }
    if (!s.nested.empty()) {
      nlohmann::json nested = nlohmann::json::array();
      for (const CallTrace& n : s.nested) nested.push_back(TraceJson(n));
      step["nested"] = std::move(nested);
    }
    steps.push_back(std::move(step));
  }
  out["syscalls"] = std::move(steps);
  if (t.steps_dropped > 0) out["syscalls_not_kept"] = t.steps_dropped;
  return out;
}

std::string FormatReport(const std::map<std::pair<std::string, std::string>, MethodCost>& costs) {
  if (costs.empty()) return "  (no calls yet)\n";
  std::ostringstream out;
  char line[512];
  // These column widths must match those of the row format below, or headings and figures drift
  // apart.
  std::snprintf(line, sizeof(line), "  %-28s %6s %6s %21s %13s %17s %17s\n", "contract.method",
                "calls", "failed", "syscalls min/mean/max", "entries r/w", "bytes r/w",
                "ms p50/max");
  out << line;
  for (const auto& [name, c] : costs) {
    // Sorted in a copy, because the totals are const here and stay in call order.
    std::vector<std::chrono::microseconds> times = c.times;
    std::sort(times.begin(), times.end());
    // Takes the lower middle time for an even count: of 4 sorted times index 1, of 5 index 2.
    double p50 = times.empty() ? 0 : times[(times.size() - 1) / 2].count() / 1000.0;
    double max = times.empty() ? 0 : times.back().count() / 1000.0;
    std::string id = ShowLine(name.first) + "." + ShowLine(name.second);
    char syscalls[64], entries[64], bytes[64], ms[64];
    // Calls with 2, 4 and 6 system calls print as "2/4.0/6"; the test on calls avoids dividing by
    // zero.
    std::snprintf(syscalls, sizeof(syscalls), "%zu/%.1f/%zu", c.syscalls_min,
                  c.calls ? static_cast<double>(c.syscalls_total) / c.calls : 0.0, c.syscalls_max);
    std::snprintf(entries, sizeof(entries), "%zu/%zu", c.entries_read, c.entries_written);
    std::snprintf(bytes, sizeof(bytes), "%zu/%zu", c.bytes_read, c.bytes_written);
    std::snprintf(ms, sizeof(ms), "%.2f/%.2f", p50, max);
    std::snprintf(line, sizeof(line), "  %-28s %6zu %6zu %21s %13s %17s %17s\n", id.c_str(),
                  c.calls, c.failures, syscalls, entries, bytes, ms);
    out << line;
  }
  return out.str();
}

}  // namespace tarvik::devnode
