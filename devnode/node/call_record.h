// NodeService::Call: the record the node keeps of one call, shared by the
// call registry (node_service.cc) and the Syscall handlers
// (syscall_handlers.cc). Internal to the node.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "devnode/node/node_service.h"
#include "devnode/store/call_layer.h"

namespace tarvik::devnode {

// Call: what the node keeps for one call: its arguments and key space, its
// transaction layer, and what it reported.
struct NodeService::Call {
  Call(StateStore& committed, sdk::CallArgs call_args, std::string space,
       std::shared_ptr<Call> parent_call, bool read_only, pid_t program_pid,
       std::shared_ptr<StateStore> own_base = nullptr)
      : parent(std::move(parent_call)),
        args(std::move(call_args)),
        contract(std::move(space)),
        program(program_pid),
        nested(parent != nullptr),
        discarded(own_base != nullptr),
        base(std::move(own_base)),
        layer(base != nullptr ? *base : committed, parent != nullptr ? &parent->layer : nullptr,
              read_only || discarded) {}

  CallView& Own() { return layer.View(contract); }

  // First: the layer below reads through the caller's, which must outlive it.
  std::shared_ptr<Call> parent;
  std::vector<int64_t> children;  // nested calls that are still registered
  sdk::CallArgs args;
  std::string contract;
  pid_t program;  // the only process that may act for it; 0: any
  bool nested;
  // A discarded call (NodeService::RegisterDiscardedCall) commits nothing
  // and reads `base`, which its layer reads through and so comes first.
  bool discarded;
  std::shared_ptr<StateStore> base;
  CallLayer layer;
  bool ended = false;  // its output is in: no more system calls
  size_t syscalls = 0;
  std::optional<sdk::Response> output;
  std::vector<std::string> logs;
  std::vector<RecordedEvent> events;
  std::vector<RecordedTransfer> transfers;
};

}  // namespace tarvik::devnode
