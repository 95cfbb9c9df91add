// Syscall reply decoding: any bytes either decode or fail with one of the
// two decoder texts; text that is not UTF-8 needs a byte from 0x80 up; what
// decodes encodes and decodes again to the same reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "contract.pb.h"
#include "driver/native/bridge.h"
#include "pbrpc/wire.h"

namespace sdk = tarvik::contract::sdk;
using namespace tarvik::driver::native;

namespace {

template <class M>
void Check(std::string_view bytes) {
  static const std::string kUtf8 =
      "rpc error: code = Internal desc = " + std::string(tarvik::pbrpc::kUnmarshalReplyPrefix) +
      std::string(tarvik::pbrpc::kDecodeInvalidUtf8);
  static const std::string kWire =
      "rpc error: code = Internal desc = " + std::string(tarvik::pbrpc::kUnmarshalReplyPrefix) +
      std::string(tarvik::pbrpc::kDecodeInvalidWire);
  M reply;
  tarvik::code::Err e = DecodeReply(bytes, &reply);
  if (e.failed()) {
    std::string text = e.text();
    if (text != kUtf8 && text != kWire) abort();
    if (text == kUtf8) {
      bool high = false;
      for (char c : bytes) high = high || static_cast<unsigned char>(c) >= 0x80;
      if (!high) abort();
    }
    return;
  }
  M again;
  if (!DecodeReply(reply.SerializeAsString(), &again).ok()) abort();
  if (again.SerializeAsString() != reply.SerializeAsString()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Replies with nested messages, repeated text and plain fields.
  Check<sdk::CallArgs>(bytes);
  Check<sdk::IteratorResponse>(bytes);
  Check<sdk::QueryTxResponse>(bytes);
  Check<sdk::QueryBlockResponse>(bytes);
  Check<sdk::ContractCallResponse>(bytes);
  return 0;
}
