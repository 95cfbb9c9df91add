// The syscall bridge against the node core over real gRPC, in process.
#include "driver/native/bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devnode/node/node_server.h"
#include "devnode/node/node_service.h"
#include "pbrpc/unary_call.h"

namespace tarvik::driver::native {
namespace {

namespace sdk = contract::sdk;

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_.SetRecording(true);  // the tests read the requests the node received
    ASSERT_TRUE(server_.Start().ok());
    channel_ = MakeSyscallChannel("127.0.0.1:" + std::to_string(server_.port()));
    node_.RegisterCall(5, sdk::CallArgs());
  }

  devnode::NodeService node_;
  devnode::NodeServer server_{node_};
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(BridgeTest, InvalidUtf8TextIsRefusedBeforeSending) {
  sdk::PostLogRequest request;
  request.mutable_header()->set_ctxid(5);
  request.set_entry("bad \xff text");
  sdk::PostLogResponse reply;
  code::Err e = CallSyscall(*channel_, "PostLog", request, &reply);
  EXPECT_EQ(e.text(),
            "rpc error: code = Internal desc = grpc: error while marshaling: string field "
            "contains invalid UTF-8");
  EXPECT_EQ(e.rpc_code(), code::RpcCode::kInternal);
  EXPECT_TRUE(node_.Requests().empty());

  // Bytes fields carry any bytes.
  sdk::PutRequest put;
  put.mutable_header()->set_ctxid(5);
  put.set_key("\xff");
  put.set_value(std::string("\0\xfe", 2));
  sdk::PutResponse put_reply;
  EXPECT_TRUE(CallSyscall(*channel_, "PutObject", put, &put_reply).ok());
}

TEST_F(BridgeTest, NodeFailureKeepsCodeAndMessage) {
  struct Case {
    code::RpcCode code;
    const char* text;
  } cases[] = {
      {code::RpcCode::kNotFound, "rpc error: code = NotFound desc = gone"},
      {code::RpcCode::kCanceled, "rpc error: code = Canceled desc = gone"},
      {code::RpcCode::kPermissionDenied, "rpc error: code = PermissionDenied desc = gone"},
  };
  for (const auto& c : cases) {
    node_.FailNext("GetObject", c.code, "gone");
    sdk::GetRequest request;
    request.mutable_header()->set_ctxid(5);
    sdk::GetResponse reply;
    code::Err e = CallSyscall(*channel_, "GetObject", request, &reply);
    EXPECT_EQ(e.text(), c.text);
    EXPECT_EQ(e.rpc_code(), c.code) << c.text;
  }
  // The request went out by its full path, with the call's header.
  std::vector<devnode::RecordedRequest> seen = node_.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GetObject");
  EXPECT_EQ(seen[0].ctxid, 5);
}

TEST_F(BridgeTest, ReplyLimitIsFourMebibytes) {
  // A CallArgs reply of exactly 4,194,304 bytes is accepted, one more is not.
  for (size_t extra : {0, 1}) {
    sdk::CallArgs args;
    args.set_method("m");
    std::string value;
    args.add_args()->set_value(value);
    // Grow the value until the encoding reaches the limit (the length prefix
    // grows with it, hence the loop).
    value.assign(pbrpc::kMaxReceiveBytes - 16, 'x');
    for (;;) {
      args.mutable_args(0)->set_value(value);
      size_t size = args.ByteSizeLong();
      if (size >= static_cast<size_t>(pbrpc::kMaxReceiveBytes) + extra) break;
      value.append(static_cast<size_t>(pbrpc::kMaxReceiveBytes) + extra - size, 'x');
    }
    ASSERT_EQ(args.ByteSizeLong(), pbrpc::kMaxReceiveBytes + extra);
    node_.RegisterCall(6, args);
    sdk::GetCallArgsRequest request;
    request.mutable_header()->set_ctxid(6);
    sdk::CallArgs reply;
    code::Err e = CallSyscall(*channel_, "GetCallArgs", request, &reply);
    if (extra == 0) {
      EXPECT_TRUE(e.ok()) << e.text();
      EXPECT_EQ(reply.args(0).value().size(), value.size());
    } else {
      EXPECT_EQ(e.rpc_code(), code::RpcCode::kResourceExhausted);
      EXPECT_EQ(e.text(),
                "rpc error: code = ResourceExhausted desc = grpc: received message "
                "larger than max (4194305 vs. 4194304)");
    }
  }
}

// A reply that does not decode names the decoder's reason: text that is not
// UTF-8, at any depth, or anything else as bad wire data.
TEST(DecodeReplyTest, NamesTheReason) {
  const std::string kUtf8 =
      "rpc error: code = Internal desc = grpc: failed to unmarshal the received message "
      "string field contains invalid UTF-8";
  const std::string kWire =
      "rpc error: code = Internal desc = grpc: failed to unmarshal the received message "
      "proto: cannot parse invalid wire-format data";
  static const struct {
    const char* name;
    std::string bytes;  // a CallArgs reply
    bool utf8;          // else bad wire data
  } kCases[] = {
      {"method not UTF-8", std::string("\x0a\x01\xff", 3), true},
      {"repeated text not UTF-8", std::string("\x22\x01m\x22\x02\xc3\x28", 7), true},
      {"nested key not UTF-8", std::string("\x12\x03\x0a\x01\xff", 5), true},
      {"text then bad framing", std::string("\x0a\x01\xff\x0a\x05m", 6), true},
      {"bad framing then text", std::string("\x0a\x01m\x0a\x05\xff", 6), false},
      {"length past the end", std::string("\x0a\x05m", 3), false},
      {"text cut inside a character", std::string("\x0a\x03\xc3", 3), false},
      {"varint never ends", std::string("\x28\xff\xff", 3), false},
      {"field number 0", std::string("\x02\x00", 2), false},
      {"nested length past its message", std::string("\x12\x02\x0a\x05\x08\x01", 6), false},
      {"group closed by another field", std::string("\x33\x44", 2), false},
      {"end of group with none open", std::string("\x34", 1), false},
      // Found by fuzzing: a nested unknown group left open is bad wire data.
      {"nested group left open", std::string("\x12\x01\x23", 3), false},
      {"nested field cut short", std::string("\x12\x02\x1a\x05", 4), false},
  };
  for (const auto& c : kCases) {
    sdk::CallArgs reply;
    code::Err e = DecodeReply(c.bytes, &reply);
    EXPECT_EQ(e.rpc_code(), code::RpcCode::kInternal) << c.name;
    EXPECT_EQ(e.text(), c.utf8 ? kUtf8 : kWire) << c.name;
  }

  // Bytes fields carry any bytes; unknown fields and groups are skipped.
  sdk::CallArgs reply;
  EXPECT_TRUE(
      DecodeReply(std::string("\x12\x04\x12\x02\xff\xfe\x33\x08\x01\x34", 10), &reply).ok());
  ASSERT_EQ(reply.args_size(), 1);
  EXPECT_EQ(reply.args(0).value(), "\xff\xfe");
}

// A node whose reply holds text that is not UTF-8: the call fails with the
// decoder's reason.
TEST_F(BridgeTest, ReplyWithInvalidUtf8FailsToDecode) {
  sdk::CallArgs args;
  args.set_method("m\xff");
  node_.RegisterCall(7, args);
  sdk::GetCallArgsRequest request;
  request.mutable_header()->set_ctxid(7);
  sdk::CallArgs reply;
  code::Err e = CallSyscall(*channel_, "GetCallArgs", request, &reply);
  EXPECT_EQ(e.text(),
            "rpc error: code = Internal desc = grpc: failed to unmarshal the received message "
            "string field contains invalid UTF-8");
}

TEST_F(BridgeTest, NodeNotListeningFailsFastWithUnavailable) {
  server_.Stop();
  sdk::GetCallArgsRequest request;
  sdk::CallArgs reply;
  code::Err e = CallSyscall(*channel_, "GetCallArgs", request, &reply);
  EXPECT_EQ(e.rpc_code(), code::RpcCode::kUnavailable) << e.text();
  EXPECT_EQ(e.text().rfind("rpc error: code = Unavailable desc = ", 0), 0u) << e.text();
}

// UnaryCall sends the bytes it is given and hands back the reply's bytes;
// `prepare` sets up the call's context before the call starts.
TEST_F(BridgeTest, UnaryCallSendsBytesAsTheyAreAndPrepareSetsUpTheCall) {
  sdk::PostLogRequest request;
  request.mutable_header()->set_ctxid(5);
  request.set_entry("hello");
  grpc::Slice slice(request.SerializeAsString());
  const grpc::ByteBuffer send(&slice, 1);
  const std::string path = std::string(pbrpc::kSyscallPathPrefix) + "PostLog";
  const struct {
    const char* name;
    std::function<void(grpc::ClientContext&)> prepare;
    grpc::StatusCode code;
  } cases[] = {
      {"no preparation", nullptr, grpc::StatusCode::OK},
      {"a deadline already past",
       [](grpc::ClientContext& context) {
         context.set_deadline(std::chrono::system_clock::now() - std::chrono::seconds(1));
       },
       grpc::StatusCode::DEADLINE_EXCEEDED},
  };
  for (const auto& c : cases) {
    grpc::ByteBuffer receive;
    grpc::Status status = pbrpc::UnaryCall(channel_, path, send, &receive, c.prepare);
    ASSERT_EQ(status.error_code(), c.code) << c.name << ": " << status.error_message();
    if (!status.ok()) continue;
    std::vector<grpc::Slice> slices;
    ASSERT_TRUE(receive.Dump(&slices).ok()) << c.name;
    std::string bytes;
    for (const grpc::Slice& s : slices)
      bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    sdk::PostLogResponse reply;
    ASSERT_TRUE(reply.ParseFromString(bytes)) << c.name;
    EXPECT_EQ(reply.entry(), "hello") << c.name;
  }
}

TEST_F(BridgeTest, UnknownMethodIsUnimplemented) {
  sdk::PingRequest request;
  sdk::PingResponse reply;
  code::Err e = CallSyscall(*channel_, "NoSuchMethod", request, &reply);
  EXPECT_EQ(e.rpc_code(), code::RpcCode::kUnimplemented) << e.text();
}

}  // namespace
}  // namespace tarvik::driver::native
