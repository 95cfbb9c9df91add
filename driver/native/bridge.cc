#include "driver/native/bridge.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "code/utf8.h"
#include "pbrpc/grpc_status.h"
#include "pbrpc/unary_call.h"

namespace tarvik::driver::native {
namespace {

// FailedCall: the error of a failed Syscall call. A reply over
// kMaxReceiveBytes is refused by this process's own framework, not by the
// node, and in the framework's wording; the limit is the bridge's, so the
// bridge words the refusal as it words its send limit, in the node's
// lower-case "grpc: " form. The shared conversion stays a plain copy of the
// status: it also serves the node's side, where no such rewording is wanted.
code::Err FailedCall(const grpc::Status& status) {
  constexpr std::string_view kTooLarge = "Received message larger than max";
  std::string message = status.error_message();  // returned by value: keep it
  if (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED &&
      std::string_view(message).starts_with(kTooLarge)) {
    return pbrpc::ErrFromStatus(
        grpc::Status(status.error_code(),
                     "grpc: received message larger than max" + message.substr(kTooLarge.size())));
  }
  return pbrpc::ErrFromStatus(status);
}

// WellFramedPrefix: how many leading bytes of `bytes` are whole fields, read
// without knowing the message, up to the first that is not: a tag with a
// field number from 1 up and a known wire type, varints that end within ten
// bytes, lengths and fixed-size values that fit, groups that close in order
// (a group counts as one field).
size_t WellFramedPrefix(std::string_view bytes) {
  size_t i = 0;
  auto varint = [&](uint64_t* v) {
    *v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (i >= bytes.size()) return false;
      auto b = static_cast<uint8_t>(bytes[i++]);
      if (shift < 64) *v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  };
  size_t whole = 0;              // end of the last whole field
  std::vector<uint64_t> groups;  // field numbers of the open groups
  while (i < bytes.size()) {
    uint64_t tag;
    if (!varint(&tag)) return whole;
    uint64_t field = tag >> 3;
    if (field == 0 || field > 0x1fffffff) return whole;
    uint64_t n;
    switch (tag & 7) {
      case 0:
        if (!varint(&n)) return whole;
        break;
      case 1:
        if (bytes.size() - i < 8) return whole;
        i += 8;
        break;
      case 2:
        if (!varint(&n) || n > bytes.size() - i) return whole;
        i += n;
        break;
      case 3:
        groups.push_back(field);
        break;
      case 4:
        if (groups.empty() || groups.back() != field) return whole;
        groups.pop_back();
        break;
      case 5:
        if (bytes.size() - i < 4) return whole;
        i += 4;
        break;
      default:
        return whole;
    }
    if (groups.empty()) whole = i;
  }
  return whole;
}

// HoldsBytesNotUtf8: whether some length-delimited part of `bytes`, at any
// depth where the parts are framed as fields, is not valid UTF-8. Without the
// message's layout any such part may be a text field; without one, no text
// field can be at fault.
bool HoldsBytesNotUtf8(std::string_view bytes, int depth = 0) {
  if (depth > 100) return false;
  size_t framed = WellFramedPrefix(bytes);
  size_t i = 0;
  auto varint = [&](uint64_t* v) {
    *v = 0;
    for (int shift = 0; shift < 64 && i < framed; shift += 7) {
      auto b = static_cast<uint8_t>(bytes[i++]);
      *v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return;
    }
  };
  while (i < framed) {
    uint64_t tag, n;
    varint(&tag);
    switch (tag & 7) {
      case 0:
        varint(&n);
        break;
      case 1:
        i += 8;
        break;
      case 2: {
        varint(&n);
        std::string_view part = bytes.substr(i, n);
        i += n;
        if (!code::IsValidUTF8(part) || HoldsBytesNotUtf8(part, depth + 1)) return true;
        break;
      }
      case 5:
        i += 4;
        break;
      default:  // groups: their fields follow as fields
        break;
    }
  }
  return false;
}

}  // namespace

code::Err DecodeReply(std::string_view bytes, google::protobuf::MessageLite* response) {
  if (response->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return {};
  // The lite decoder does not say why it stopped, so the reason is found
  // again. It reads fields in order and stops at the first fault. Up to the
  // first field that is not even framed as a field, a fault lies inside a
  // field: either text that is not UTF-8 or bad wire data in a nested
  // message. The decoder stores a text field before it checks the text, so
  // text that is not UTF-8 was the fault exactly when the partial message,
  // encoded again (always well framed), still does not decode. Past that
  // field, or when the framed part decodes, the fault is bad wire data.
  // (Text cut short by the end of the data may end inside a character: that
  // is a framing fault, hence the framing is looked at first.) Text is
  // copied from the reply as it is, so text that is not UTF-8 needs a byte
  // from 0x80 up in the reply; the partial message's own encoding may hold
  // such bytes (lengths of 128 and more) where the reply had none.
  std::string_view reason = pbrpc::kDecodeInvalidWire;
  bool high_byte = std::any_of(bytes.begin(), bytes.end(),
                               [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  std::unique_ptr<google::protobuf::MessageLite> framed(response->New());
  size_t n = WellFramedPrefix(bytes);
  if (!framed->ParseFromArray(bytes.data(), static_cast<int>(n))) {
    std::unique_ptr<google::protobuf::MessageLite> again(response->New());
    std::string partial = framed->SerializePartialAsString();
    // A nested field cut short is stored as an unknown field as far as it
    // was read, and fails again too: only a part that is not UTF-8 can make
    // the fault a text's.
    if (high_byte && !again->ParseFromString(partial) && HoldsBytesNotUtf8(partial)) {
      reason = pbrpc::kDecodeInvalidUtf8;
    }
  }
  return code::Err::FromRpc(code::RpcCode::kInternal,
                            std::string(pbrpc::kUnmarshalReplyPrefix) + std::string(reason));
}

std::shared_ptr<grpc::Channel> MakeSyscallChannel(const std::string& target) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(pbrpc::kMaxReceiveBytes);
  args.SetMaxSendMessageSize(pbrpc::kMaxSendBytes);
  // The node is on this machine: never route through an HTTP proxy named in
  // the environment.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

code::Err CallSyscall(grpc::Channel& channel, std::string_view method,
                      const google::protobuf::MessageLite& request,
                      google::protobuf::MessageLite* response) {
  size_t size = request.ByteSizeLong();
  if (size > static_cast<size_t>(pbrpc::kMaxSendBytes)) {
    return code::Err::FromRpc(code::RpcCode::kResourceExhausted,
                              "grpc: trying to send message larger than max (" +
                                  std::to_string(size) + " vs. " +
                                  std::to_string(pbrpc::kMaxSendBytes) + ")");
  }
  std::string bytes;
  request.SerializeToString(&bytes);
  // The C++ encoder writes text fields that are not valid UTF-8 (it only
  // logs them); its decoder refuses them. Decoding our own encoding into a
  // fresh message of the same type is the check, before anything is sent.
  std::unique_ptr<google::protobuf::MessageLite> check(request.New());
  if (!check->ParseFromString(bytes)) {
    return code::Err::FromRpc(code::RpcCode::kInternal, pbrpc::kMarshalInvalidUtf8);
  }
  grpc::Slice slice(std::move(bytes));
  grpc::ByteBuffer send(&slice, 1);
  grpc::ByteBuffer receive;

  std::string path(pbrpc::kSyscallPathPrefix);
  path += method;
  // No deadline, no metadata, fails fast.
  grpc::Status status = pbrpc::UnaryCall(channel.shared_from_this(), path, send, &receive);
  if (!status.ok()) return FailedCall(status);

  std::vector<grpc::Slice> slices;
  if (!receive.Dump(&slices).ok()) {
    return code::Err::FromRpc(code::RpcCode::kInternal, std::string(pbrpc::kUnmarshalReplyPrefix) +
                                                            std::string(pbrpc::kDecodeInvalidWire));
  }
  std::string reply;
  reply.reserve(receive.Length());
  for (const grpc::Slice& s : slices) {
    reply.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return DecodeReply(reply, response);
  return {};
}

}  // namespace tarvik::driver::native
