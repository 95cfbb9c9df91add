#include "driver/native/request_decode.h"

#include <grpcpp/support/proto_buffer_reader.h>

#include <string>

#include "pbrpc/wire.h"

namespace tarvik::driver::native {

grpc::Status DecodeNativeCodeRequest(grpc::ByteBuffer* buffer,
                                     google::protobuf::MessageLite* message) {
  if (!buffer->Valid()) {
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        std::string(pbrpc::kUnmarshalRequestPrefix) + "no request message");
  }
  size_t size = buffer->Length();
  if (size > static_cast<size_t>(pbrpc::kMaxReceiveBytes)) {
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        "grpc: received message larger than max (" + std::to_string(size) +
                            " vs. " + std::to_string(pbrpc::kMaxReceiveBytes) + ")");
  }
  // NativeCode's requests hold no text fields, so the only way to fail is
  // malformed wire data.
  grpc::ProtoBufferReader reader(buffer);
  if (!message->ParseFromZeroCopyStream(&reader) || !reader.status().ok()) {
    return grpc::Status(grpc::StatusCode::INTERNAL, std::string(pbrpc::kUnmarshalRequestPrefix) +
                                                        std::string(pbrpc::kDecodeInvalidWire));
  }
  return grpc::Status::OK;
}

}  // namespace tarvik::driver::native
