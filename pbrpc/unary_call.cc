#include "pbrpc/unary_call.h"

#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>

namespace tarvik::pbrpc {

grpc::Status UnaryCall(const std::shared_ptr<grpc::ChannelInterface>& channel,
                       const std::string& path, const grpc::ByteBuffer& request,
                       grpc::ByteBuffer* response,
                       const std::function<void(grpc::ClientContext&)>& prepare) {
  // A queue of the call's own, driven by this thread: the call's events are
  // polled here, as a blocking call's are, and no other thread takes part.
  grpc::CompletionQueue queue;
  grpc::Status status;
  void* tag = nullptr;
  bool ok = false;
  {
    grpc::ClientContext context;
    if (prepare) prepare(context);
    grpc::GenericStub stub(channel);
    std::unique_ptr<grpc::GenericClientAsyncResponseReader> call =
        stub.PrepareUnaryCall(&context, path, request, &queue);
    call->StartCall();
    call->Finish(response, &status, &status);
    // Finish's tag is the only one that comes out of the queue.
    queue.Next(&tag, &ok);
  }
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) {
  }
  return status;
}

}  // namespace tarvik::pbrpc
