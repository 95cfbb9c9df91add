// What a contract program is told when its node is lost in the middle of a
// read, through the real syscall bridge: the node process is killed (before
// answering, after the reply's headers, after the reply's message but before
// its status) or shuts its server down with the call unanswered. None of
// these may read as an absent key; a node's own NOT_FOUND or UNKNOWN answer
// does.
//
// With gRPC 1.51 every lost node arrives as UNAVAILABLE: "Socket closed" or
// "recvmsg:Connection reset by peer" after a kill (which of the two depends
// on timing, in every kill mode), "Cancelling all calls" after a shutdown.
// None arrives as UNKNOWN, so the code alone tells a lost node from the
// node's answer; this test keeps watch on that.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "driver/native/bridge.h"
#include "exec/contract_context.h"
#include "tarvik/err.h"

extern char** environ;

namespace tarvik::exec {
namespace {

// LostNode: the lost_node program running in `mode`, killed and reaped when
// the test is done with it.
class LostNode {
 public:
  explicit LostNode(const std::string& mode) {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string path = LOST_NODE_PATH;
    char* argv[] = {path.data(), const_cast<char*>(mode.c_str()), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    // The first line is the port; reading it waits until the server listens.
    if (FILE* in = fdopen(out[0], "r")) {
      if (std::fscanf(in, "%d", &port_) != 1) port_ = 0;
      std::fclose(in);
    } else {
      close(out[0]);
    }
  }
  ~LostNode() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  LostNode(const LostNode&) = delete;
  LostNode& operator=(const LostNode&) = delete;

  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

code::Result<std::string> GetThroughBridge(int port) {
  std::shared_ptr<grpc::Channel> channel =
      driver::native::MakeSyscallChannel("127.0.0.1:" + std::to_string(port));
  auto ctx = newContractContext(
      9, [channel](std::string_view method, const google::protobuf::MessageLite& request,
                   google::protobuf::MessageLite* reply) {
        return driver::native::CallSyscall(*channel, method, request, reply);
      });
  return ctx->GetObject("k");
}

TEST(LostNodeTest, OnlyTheNodesOwnAnswerMeansAbsent) {
  struct Case {
    const char* mode;
    bool absent;
  } cases[] = {
      {"answer-not-found", true},    {"answer-unknown", true},      {"kill", false},
      {"kill-after-headers", false}, {"kill-after-message", false}, {"shutdown", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    LostNode node(c.mode);
    ASSERT_NE(node.port(), 0);
    code::Result<std::string> got = GetThroughBridge(node.port());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(code::MeansAbsent(got.err()), c.absent) << got.err().text();
  }
}

}  // namespace
}  // namespace tarvik::exec
