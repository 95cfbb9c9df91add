#include "devnode/node/invoker.h"

#include <array>

namespace tarvik::devnode {

// A ticket queue: turns are taken in the order they were asked for, which a
// plain mutex does not promise. A turn that ends wakes only the callers whose
// ticket shares the next one's slot (usually just the next caller): waking
// every waiter at each call made 16 callers slower than one.
struct Invoker::Queue {
  static constexpr size_t kSlots = 64;
  sync::Mutex mu;
  std::array<sync::CondVar, kSlots> turn_of;
  uint64_t next_ticket TARVIK_GUARDED_BY(mu) = 0;
  uint64_t serving TARVIK_GUARDED_BY(mu) = 0;
};

Invoker::Invoker(NodeService& node) : node_(node) {}

Invoker::~Invoker() = default;

NativeCodeClient& Invoker::Client(int port) {
  sync::MutexLock lock(&mu_);
  auto& client = clients_[port];
  if (client == nullptr) client = std::make_unique<NativeCodeClient>(port);
  return *client;
}

Invoker::Queue& Invoker::QueueOf(int port) {
  sync::MutexLock lock(&mu_);
  auto& queue = queues_[port];
  if (queue == nullptr) queue = std::make_unique<Queue>();
  return *queue;
}

sdk::CallArgs MakeCallArgs(const InvokeRequest& request) {
  sdk::CallArgs args;
  args.set_method(request.method);
  for (const auto& [key, value] : request.args) {
    sdk::ArgPair* pair = args.add_args();
    pair->set_key(key);
    pair->set_value(value);
  }
  args.set_initiator(request.initiator);
  for (const auto& a : request.auth_require) args.add_auth_require(a);
  args.set_transfer_amount(request.transfer_amount);
  return args;
}

InvokeResult Invoker::Invoke(const Program& program, const InvokeRequest& request, Turn turn) {
  NativeCodeClient& client = Client(program.port);
  Queue* queue = nullptr;
  if (turn == Turn::kQueued) {
    queue = &QueueOf(program.port);
    sync::MutexLock lock(&queue->mu);
    uint64_t ticket = queue->next_ticket++;
    while (queue->serving != ticket) queue->turn_of[ticket % Queue::kSlots].Wait(&queue->mu);
  }

  InvokeResult result;
  result.ctxid = request.ctxid != 0 ? request.ctxid : node_.NewCtxid();
  if (!node_.RegisterCall(result.ctxid, MakeCallArgs(request), program.contract,
                          request.parent_ctxid, request.read_only, program.pid)) {
    result.err = code::Err::New("the calling call has ended");
  } else {
    result.err = client.Call(result.ctxid, request.timeout);
  }
  // The program reports its output before it answers the Call.
  if (std::optional<sdk::Response> out = node_.Output(result.ctxid)) {
    result.reported = true;
    result.response = std::move(*out);
  } else if (result.err.ok()) {
    result.err = code::Err::New("no output");
  }
  result.syscalls = node_.Syscalls(result.ctxid);
  result.logs = node_.Logs(result.ctxid);
  result.events = node_.Events(result.ctxid);
  result.transfers = node_.Transfers(result.ctxid);
  node_.ForgetCall(result.ctxid);

  if (queue != nullptr) {
    sync::MutexLock lock(&queue->mu);
    ++queue->serving;
    queue->turn_of[queue->serving % Queue::kSlots].SignalAll();
  }
  return result;
}

}  // namespace tarvik::devnode
