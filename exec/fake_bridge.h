// FakeBridge: a scripted, in-process syscall bridge for unit tests of the
// system calls and the iterator. It records each request (method name and
// serialized bytes) and answers from a queue of scripted outcomes; once the
// queue is empty it answers success with an empty reply.
//
//   FakeBridge node;
//   node.Reply(page);                         // first request
//   node.Fail(code::Err::New("down"));        // second request
//   auto ctx = newContractContext(7, node.Func());
//   ...
//   EXPECT_EQ(node.calls()[0].method, "NewIterator");
//
// The bridge function holds a pointer to the FakeBridge, which must outlive
// it. Test-only; not thread-safe.
#pragma once

#include <google/protobuf/message_lite.h>

#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exec/bridge.h"
#include "tarvik/err.h"

namespace tarvik::exec {

class FakeBridge {
 public:
  struct Request {
    std::string method;
    std::string bytes;  // the serialized request
  };

  // Reply: the next unanswered request succeeds with `reply`.
  void Reply(const google::protobuf::MessageLite& reply) {
    script_.push_back({code::Err(), reply.SerializeAsString()});
  }
  // Fail: the next unanswered request fails with `err`.
  void Fail(code::Err err) { script_.push_back({std::move(err), std::string()}); }

  BridgeCallFunc Func() {
    return [this](std::string_view method, const google::protobuf::MessageLite& request,
                  google::protobuf::MessageLite* reply) -> code::Err {
      calls_.push_back({std::string(method), request.SerializeAsString()});
      if (script_.empty()) return code::Err();
      Outcome next = std::move(script_.front());
      script_.pop_front();
      if (next.err.failed()) return next.err;
      if (!reply->ParseFromString(next.reply)) return code::Err::New("fake bridge: bad reply");
      return code::Err();
    };
  }

  const std::vector<Request>& calls() const { return calls_; }

  // Last: the last request parsed as a `Message`.
  template <typename Message>
  Message Last() const {
    Message m;
    if (!calls_.empty()) m.ParseFromString(calls_.back().bytes);
    return m;
  }

 private:
  struct Outcome {
    code::Err err;
    std::string reply;
  };
  std::deque<Outcome> script_;
  std::vector<Request> calls_;
};

}  // namespace tarvik::exec
