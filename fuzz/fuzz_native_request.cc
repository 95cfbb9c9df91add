// NativeCode request decoding: any bytes either decode or answer Internal
// with the unmarshalling text; what decodes encodes and decodes again to the
// same request.
#include <grpc/grpc.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "contract.pb.h"
#include "driver/native/request_decode.h"

using tarvik::driver::native::DecodeNativeCodeRequest;

namespace {

template <class M>
void Check(const uint8_t* data, size_t size) {
  grpc::Slice slice(data, size);
  grpc::ByteBuffer buffer(&slice, 1);
  M message;
  grpc::Status status = DecodeNativeCodeRequest(&buffer, &message);
  if (!status.ok()) {
    if (status.error_code() != grpc::StatusCode::INTERNAL) abort();
    if (status.error_message().rfind("grpc: error unmarshalling request: ", 0) != 0) abort();
    return;
  }
  M again;
  if (!again.ParseFromString(message.SerializeAsString())) abort();
  if (again.SerializeAsString() != message.SerializeAsString()) abort();
}

}  // namespace

// The framework stays initialised for the whole run: each byte buffer
// would otherwise start it and shut it down again. Its C++ layer is set up
// by the library objects that make servers and channels, which a program
// always links but this target would not; making a builder (never started)
// links them and sets it up.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  grpc_init();
  grpc::ServerBuilder builder;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Check<tarvik::contract::sdk::NativeCallRequest>(data, size);
  Check<tarvik::contract::sdk::PingRequest>(data, size);
  return 0;
}
