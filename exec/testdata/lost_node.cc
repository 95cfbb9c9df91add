// lost_node: a Syscall server that takes one request and then, depending on
// its mode, answers it or goes away without answering, so that tests can see
// what a contract program is told when its node is lost in the middle of a
// system call.
//
//   lost_node <mode>      prints the port it listens on (127.0.0.1), then serves
//
// Modes, acting on every request once it has been read:
//   answer-unknown     answers UNKNOWN "no value for the key" (a handler's plain failure)
//   answer-not-found   answers NOT_FOUND "no value for the key"
//   kill               the process kills itself (SIGKILL) before answering anything
//   kill-after-headers sends the reply's headers, then kills itself
//   kill-after-message sends the reply's headers and message, then kills itself
//   shutdown           shuts the server down at once, leaving the call unanswered
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace {

std::string mode;
// Set once the server runs; read by the thread that shuts it down.
std::atomic<grpc::Server*> server{nullptr};

void Die() { kill(getpid(), SIGKILL); }

class Reactor : public grpc::ServerGenericBidiReactor {
 public:
  Reactor() { StartRead(&request_); }

  void OnReadDone(bool ok) override {
    if (!ok) return Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
    if (mode == "answer-unknown") {
      Finish(grpc::Status(grpc::StatusCode::UNKNOWN, "no value for the key"));
    } else if (mode == "answer-not-found") {
      Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "no value for the key"));
    } else if (mode == "kill") {
      Die();
    } else if (mode == "kill-after-headers" || mode == "kill-after-message") {
      StartSendInitialMetadata();
    } else if (mode == "shutdown") {
      // Not from a reactor callback: Shutdown waits for callbacks to end.
      std::thread([] {
        server.load()->Shutdown(std::chrono::system_clock::now());
        _exit(0);
      }).detach();
    }
  }

  void OnSendInitialMetadataDone(bool /*ok*/) override {
    if (mode == "kill-after-headers") Die();
    // A GetResponse whose value (field 1) holds "v": a reply with no status.
    static const char kReply[] = "\x0a\x01v";
    grpc::Slice slice(kReply, 3);
    reply_ = grpc::ByteBuffer(&slice, 1);
    StartWrite(&reply_);
  }

  void OnWriteDone(bool /*ok*/) override { Die(); }

  void OnDone() override { delete this; }

 private:
  grpc::ByteBuffer request_;
  grpc::ByteBuffer reply_;
};

class Service : public grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    return new Reactor;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: lost_node <mode>\n");
    return 2;
  }
  mode = argv[1];
  Service service;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(&service);
  std::unique_ptr<grpc::Server> built = builder.BuildAndStart();
  if (!built || port == 0) return 1;
  server = built.get();
  std::printf("%d\n", port);
  std::fflush(stdout);
  built->Wait();
  return 0;
}
