// NodeService's side of the Syscall service: each request is checked to
// come from its call's program, admitted through the script, and served
// against its call's record under the node's lock.
#include <grpc/grpc_security.h>

#include <utility>

#include "devnode/node/call_record.h"
#include "devnode/node/node_service.h"
#include "pbrpc/grpc_status.h"
#include "tarvik/response.h"

namespace tarvik::devnode {
namespace {

// ToStatus: the answer for a handler's `err`: its code and its message as
// they are, and Internal for a failure that carries no code.
grpc::Status ToStatus(const code::Err& err) {
  if (err.ok()) return grpc::Status::OK;
  if (err.rpc_code() == code::RpcCode::kOk) {
    return grpc::Status(grpc::StatusCode::INTERNAL, std::string("node failure: ") + err.text());
  }
  return pbrpc::ToGrpcStatus(err.rpc_code(), FailureText(err));
}

// Refused: the answer to a system call from a process that does not run
// the call. It names neither the program nor the call: the sender has no
// business learning either.
grpc::Status Refused() {
  return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                      "system call from a process that does not run this call");
}

grpc::Status Unknown(int64_t ctxid) {
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                      "no call with context id " + std::to_string(ctxid));
}

// Ended: the answer to a system call of a call that has reported its
// output.
grpc::Status Ended(int64_t ctxid) {
  return grpc::Status(
      grpc::StatusCode::FAILED_PRECONDITION,
      "the call with context id " + std::to_string(ctxid) + " has reported its output");
}

// Failed: the answer to a system call whose handler threw.
grpc::Status Failed(const std::exception& e) {
  return grpc::Status(grpc::StatusCode::INTERNAL, std::string("node failure: ") + e.what());
}

// ConnectionOf: the connection a request came over, named by its auth
// context: gRPC makes one for each connection when it is set up, and while
// a reference is held no other connection's can take its place.
PeerCheck::Connection ConnectionOf(grpc::ServerContext& context) {
  grpc_auth_context* auth = grpc_call_auth_context(context.c_call());
  if (auth == nullptr) return nullptr;
  return PeerCheck::Connection(auth, [](const void* held) {
    grpc_auth_context_release(static_cast<grpc_auth_context*>(const_cast<void*>(held)));
  });
}

}  // namespace

grpc::Status NodeService::Admit(std::string_view method, int64_t ctxid,
                                const google::protobuf::MessageLite& request) {
  {
    sync::MutexLock lock(&mu_);
    if (auto c = calls_.find(ctxid); c != calls_.end()) ++c->second->syscalls;
  }
  return ToStatus(script_.Admit(method, ctxid, request));
}

grpc::Status NodeService::FromProgram(grpc::ServerContext* context, int64_t ctxid, pid_t* program) {
  {
    sync::MutexLock lock(&mu_);
    auto it = calls_.find(ctxid);
    *program = it == calls_.end() ? 0 : it->second->program;
  }
  // A handler called in this process, with no connection, is the node's own.
  if (*program == 0 || context == nullptr) return grpc::Status::OK;
  // Read with no lock held: the first look at a connection reads /proc.
  PeerCheck::Answer answer = peers_.Check(context->peer(), *program, ConnectionOf(*context));
  switch (answer.verdict) {
    case PeerCheck::kOwned:
      return grpc::Status::OK;
    case PeerCheck::kNotOwned:
      return Refused();
    case PeerCheck::kUnknown:
      break;
  }
  // Served anyway, a call's unguessable id would be all that kept another
  // process out, and an id can leak. The program may try again: this is
  // often a passing shortage.
  return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                      "devnode refuses this system call: it cannot tell which process sent it (" +
                          answer.why +
                          "); if devnode is out of file descriptors, raise its limit (ulimit -n) "
                          "or close idle connections to its Syscall port");
}

template <typename Request, typename Fn>
grpc::Status NodeService::Serve(grpc::ServerContext* context, std::string_view method,
                                const Request& request,
                                const google::protobuf::MessageLite* response, Fn serve) {
  int64_t id = request.header().ctxid();
  pid_t program = 0;
  if (grpc::Status from = FromProgram(context, id, &program); !from.ok()) return from;
  Clock::time_point started = Clock::now();
  grpc::Status status = [&] {
    if (grpc::Status admitted = Admit(method, id, request); !admitted.ok()) return admitted;
    std::function<grpc::Status()> after_unlock;
    {
      sync::MutexLock lock(&mu_);
      Call* call = FindCall(id);
      if (call == nullptr) return Unknown(id);
      // Registered again meanwhile, for another program: not the one checked.
      if (call->program != program) return Refused();
      if (call->ended) return Ended(id);
      try {
        Answer answer = serve(*call);
        if (!answer.after_unlock) return answer.status;
        after_unlock = std::move(answer.after_unlock);
      } catch (const std::exception& e) {
        return Failed(e);
      }
    }
    try {
      return after_unlock();
    } catch (const std::exception& e) {
      return Failed(e);
    }
  }();
  const SyscallObserver* observer = nullptr;
  {
    // The observer is never replaced while calls are served; the lock only
    // orders its setting before this read.
    sync::MutexLock lock(&mu_);
    if (observer_) observer = &observer_;
  }
  if (observer != nullptr) {
    (*observer)({id, method, &request, response, &status, Clock::now() - started});
  }
  return status;
}

grpc::Status NodeService::Running(int64_t ctxid, const Call& call) const {
  auto it = calls_.find(ctxid);
  if (it == calls_.end() || it->second.get() != &call) return Unknown(ctxid);
  if (call.ended) return Ended(ctxid);
  return grpc::Status::OK;
}

grpc::Status NodeService::PutObject(grpc::ServerContext* context, const sdk::PutRequest* request,
                                    sdk::PutResponse*) {
  return Serve(context, "PutObject", *request, [&](Call& call) TARVIK_REQUIRES(mu_) {
    call.Own().Put(request->key(), request->value());
    return grpc::Status::OK;
  });
}

grpc::Status NodeService::GetObject(grpc::ServerContext* context, const sdk::GetRequest* request,
                                    sdk::GetResponse* response) {
  return Serve(context, "GetObject", *request, response, [&](Call& call) TARVIK_REQUIRES(mu_) {
    code::Result<std::optional<std::string>> value = call.Own().Get(request->key());
    if (!value.ok()) return ToStatus(value.err());
    if (!*value) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no value for the key");
    response->set_value(std::move(**value));
    return grpc::Status::OK;
  });
}

grpc::Status NodeService::DeleteObject(grpc::ServerContext* context,
                                       const sdk::DeleteRequest* request, sdk::DeleteResponse*) {
  return Serve(context, "DeleteObject", *request, [&](Call& call) TARVIK_REQUIRES(mu_) {
    call.Own().Delete(request->key());
    return grpc::Status::OK;
  });
}

grpc::Status NodeService::NewIterator(grpc::ServerContext* context,
                                      const sdk::IteratorRequest* request,
                                      sdk::IteratorResponse* response) {
  return Serve(context, "NewIterator", *request, response, [&](Call& call) TARVIK_REQUIRES(mu_) {
    if (request->cap() <= 0) return grpc::Status::OK;
    code::Result<std::vector<Item>> items =
        call.Own().Range(request->start(), request->limit(), static_cast<size_t>(request->cap()));
    if (!items.ok()) return ToStatus(items.err());
    for (auto& [key, value] : *items) {
      sdk::IteratorItem* item = response->add_items();
      item->set_key(key);
      item->set_value(value);
    }
    return grpc::Status::OK;
  });
}

grpc::Status NodeService::QueryTx(grpc::ServerContext* context, const sdk::QueryTxRequest* request,
                                  sdk::QueryTxResponse* response) {
  return Serve(context, "QueryTx", *request, [&](Call&) TARVIK_REQUIRES(mu_) {
    code::Result<std::optional<sdk::Transaction>> tx = ledger_.FindTransaction(request->txid());
    if (!tx.ok()) return ToStatus(tx.err());
    if (!*tx) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such transaction");
    *response->mutable_tx() = std::move(**tx);
    return grpc::Status::OK;
  });
}

grpc::Status NodeService::QueryBlock(grpc::ServerContext* context,
                                     const sdk::QueryBlockRequest* request,
                                     sdk::QueryBlockResponse* response) {
  return Serve(context, "QueryBlock", *request, [&](Call&) TARVIK_REQUIRES(mu_) {
    code::Result<std::optional<sdk::Block>> block = ledger_.FindBlock(request->blockid());
    if (!block.ok()) return ToStatus(block.err());
    if (!*block) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such block");
    *response->mutable_block() = std::move(**block);
    return grpc::Status::OK;
  });
}

grpc::Status NodeService::Transfer(grpc::ServerContext* context,
                                   const sdk::TransferRequest* request, sdk::TransferResponse*) {
  return Serve(context, "Transfer", *request, [&](Call& call) TARVIK_REQUIRES(mu_) -> Answer {
    int64_t id = request->header().ctxid();
    call.transfers.push_back({request->from(), request->to(), request->amount()});
    if (!transfer_) return grpc::Status::OK;
    // Kept alive until what moved is in it, or it is found gone.
    std::shared_ptr<Call> record = calls_.at(id);
    return Answer::AfterUnlock([this, handler = transfer_, info = InfoOf(id, call), record, id,
                                request]() TARVIK_EXCLUDES(mu_) {
      sync::MutexLock one_at_a_time(&transfer_mu_);
      std::vector<RecordedTransfer> pending;
      {
        sync::MutexLock lock(&mu_);
        if (grpc::Status running = Running(id, *record); !running.ok()) return running;
        pending = PendingTransfers(*record);
      }
      code::Result<RecordedTransfer> moved = handler(info, *request, pending);
      if (!moved.ok()) return ToStatus(moved.err());
      sync::MutexLock lock(&mu_);
      // The call may have ended meanwhile: then nothing moved.
      if (grpc::Status running = Running(id, *record); !running.ok()) return running;
      record->layer.AddTransfer(std::move(moved).value());
      return grpc::Status::OK;
    });
  });
}

grpc::Status NodeService::ContractCall(grpc::ServerContext* context,
                                       const sdk::ContractCallRequest* request,
                                       sdk::ContractCallResponse* response) {
  return Serve(
      context, "ContractCall", *request, response, [&](Call& call) TARVIK_REQUIRES(mu_) -> Answer {
        if (!contract_call_) {
          return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                              "ContractCall is not served by this node");
        }
        return Answer::AfterUnlock(
            [handler = contract_call_, info = InfoOf(request->header().ctxid(), call), request,
             response] { return ToStatus(handler(info, *request, response->mutable_response())); });
      });
}

grpc::Status NodeService::CrossContractQuery(grpc::ServerContext* context,
                                             const sdk::CrossContractQueryRequest* request,
                                             sdk::CrossContractQueryResponse* response) {
  return Serve(
      context, "CrossContractQuery", *request, response,
      [&](Call& call) TARVIK_REQUIRES(mu_) -> Answer {
        if (!cross_query_) {
          return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                              "CrossContractQuery is not served by this node");
        }
        return Answer::AfterUnlock(
            [handler = cross_query_, info = InfoOf(request->header().ctxid(), call), request,
             response] { return ToStatus(handler(info, *request, response->mutable_response())); });
      });
}

grpc::Status NodeService::GetAccountAddresses(grpc::ServerContext* context,
                                              const sdk::GetAccountAddressesRequest* request,
                                              sdk::GetAccountAddressesResponse*) {
  // Answered without a registered call: the node has nothing to look up.
  pid_t program = 0;
  if (grpc::Status from = FromProgram(context, request->header().ctxid(), &program); !from.ok()) {
    return from;
  }
  if (grpc::Status admitted = Admit("GetAccountAddresses", request->header().ctxid(), *request);
      !admitted.ok()) {
    return admitted;
  }
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "this node keeps no accounts");
}

grpc::Status NodeService::Ping(grpc::ServerContext*, const sdk::PingRequest* request,
                               sdk::PingResponse*) {
  // A ping names no call.
  return Admit("Ping", 0, *request);
}

grpc::Status NodeService::PostLog(grpc::ServerContext* context, const sdk::PostLogRequest* request,
                                  sdk::PostLogResponse* response) {
  return Serve(context, "PostLog", *request, [&](Call& call) TARVIK_REQUIRES(mu_) {
    call.logs.push_back(request->entry());
    response->set_entry(request->entry());
    return grpc::Status::OK;
  });
}

grpc::Status NodeService::GetCallArgs(grpc::ServerContext* context,
                                      const sdk::GetCallArgsRequest* request,
                                      sdk::CallArgs* response) {
  return Serve(context, "GetCallArgs", *request, [&](Call& call) TARVIK_REQUIRES(mu_) {
    *response = call.args;
    return grpc::Status::OK;
  });
}

grpc::Status NodeService::SetOutput(grpc::ServerContext* context,
                                    const sdk::SetOutputRequest* request, sdk::SetOutputResponse*) {
  return Serve(context, "SetOutput", *request, [&](Call& call) TARVIK_REQUIRES(mu_) {
    const sdk::Response& output = request->response();
    bool succeeded = output.status() < code::StatusErrorThreshold;
    grpc::Status answer = grpc::Status::OK;
    call.ended = true;
    if (call.discarded) {
      call.layer.Finish(false).IgnoreError();
      call.output = output;
    } else if (call.nested) {
      // A nested call's writes and transfers join its caller's pending ones,
      // which cannot fail.
      call.layer.Finish(succeeded).IgnoreError();
      call.output = output;
    } else {
      Batch batch = succeeded ? call.layer.Writes() : Batch();
      std::vector<RecordedTransfer> moved =
          succeeded ? call.layer.Moved() : std::vector<RecordedTransfer>();
      code::Err saved = commit_
                            ? commit_(InfoOf(request->header().ctxid(), call), output, moved, batch)
                            : store_->Commit(batch);
      // Dropping the writes cannot fail.
      call.layer.Finish(false).IgnoreError();
      if (saved.ok()) {
        call.output = output;
      } else {
        sdk::Response failed;
        failed.set_status(static_cast<int32_t>(code::StatusError));
        failed.set_message("the node could not save the call: " + FailureText(saved));
        call.output = std::move(failed);
        answer = ToStatus(saved);
      }
    }
    // A nested call still running now has no transaction left to join.
    std::vector<int64_t> children = std::move(call.children);
    for (int64_t child : children) ForgetLocked(child);
    changed_.SignalAll();
    return answer;
  });
}

grpc::Status NodeService::EmitEvent(grpc::ServerContext* context,
                                    const sdk::EmitEventRequest* request, sdk::EmitEventResponse*) {
  return Serve(context, "EmitEvent", *request, [&](Call& call) TARVIK_REQUIRES(mu_) {
    call.events.push_back({request->name(), request->body()});
    return grpc::Status::OK;
  });
}

}  // namespace tarvik::devnode
