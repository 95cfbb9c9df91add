// ProgramFixture: one contract program started as a child process against an
// in-memory node of its own (a NodeService served by a NodeServer), and
// called through an Invoker the way the node calls it. What the program tests
// of the contracts and the node benchmark share.
//
//   ProgramFixture program;
//   if (code::Err e = program.Start(POINTS_CONTRACT_PATH, "points", {}); e.failed()) ...
//   InvokeResult r = program.Invoke("transfer", "alice", {{"to", "bob"}, {"amount", "1"}});
//   std::optional<std::string> v = program.Stored("ItotalSupply");
//   code::Err e = program.Stop();  // failed unless it ended cleanly
//
// Not installed: it stands on the node core, which contract authors do not
// get; their unit tests use the in-memory context of tarvik::testing.
//
// Start and Stop from one thread; Invoke and Stored from any thread between
// them. Destroying the fixture stops whatever still runs.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "confine/confinement.h"
#include "devnode/core/child_process.h"
#include "devnode/node/invoker.h"
#include "devnode/node/node_server.h"
#include "devnode/node/node_service.h"
#include "sync/mutex.h"
#include "tarvik/err.h"

namespace tarvik::devnode {

class ProgramFixture {
 public:
  using Args = std::vector<std::pair<std::string, std::string>>;

  struct Options {
    // Further environment of the program (TARVIK_CHAIN_ADDR and
    // TARVIK_CODE_PORT are set by Start).
    std::map<std::string, std::string> env;
    // Ping the program twice a second, as a node does, so that it keeps
    // serving with its default ping timeout. Without it, a program that must
    // outlive its ping timeout needs a long TARVIK_PING_TIMEOUT in `env`.
    bool keep_alive = false;
    // Whether the node keeps every request (NodeService::SetRecording); a
    // long run would otherwise keep them all.
    bool record = true;
    // Run the program confined, as devnode does (not in a build whose
    // programs cannot be: confine::Unavailable).
    bool confine = true;
  };

  ProgramFixture() = default;
  ~ProgramFixture();
  ProgramFixture(const ProgramFixture&) = delete;
  ProgramFixture& operator=(const ProgramFixture&) = delete;

  // Start: serves the node, then starts the program at `path` and waits
  // until it answers Ping (StartProgram). Its state lives under `contract`.
  // Answers why it did not start.
  code::Err Start(const std::string& path, std::string contract, Options options);

  // started: true from a successful Start until Stop.
  bool started() const { return child_ != nullptr; }

  // Invoke: runs `method` with `args` as `initiator` (Invoker::Invoke).
  InvokeResult Invoke(std::string method, std::string initiator, Args args,
                      Invoker::Turn turn = Invoker::Turn::kQueued);

  // Stored: the value the node holds under `key` of the program's state.
  std::optional<std::string> Stored(std::string_view key);

  // node: the in-memory node, for its state and its scripted failures.
  NodeService& node() { return node_; }
  // pid: the program's process id (0 when it is not running).
  pid_t pid() const { return child_ ? child_->pid() : 0; }
  // port: where the program serves NativeCode (0 when it is not running).
  int port() const { return child_ ? port_ : 0; }

  // Stop: ends the program with SIGTERM and waits for it. Fails, saying
  // why, unless it exited with status 0 within 10 s and wrote to standard
  // error only its own stop lines and lines that contain one of
  // `expected_lines`. The node server stops too.
  code::Err Stop(const std::vector<std::string>& expected_lines = {});

 private:
  void Ping() TARVIK_EXCLUDES(mu_);
  void StopPinging() TARVIK_EXCLUDES(mu_);

  NodeService node_;
  NodeServer server_{node_};
  Invoker invoker_{node_};
  std::string contract_;
  int port_ = 0;
  std::unique_ptr<confine::Confinement> confinement_;  // kept for the child it started
  std::unique_ptr<ChildProcess> child_;

  sync::Mutex mu_;
  sync::CondVar stopping_;
  bool stop_ TARVIK_GUARDED_BY(mu_) = false;
  std::thread pinger_;
};

}  // namespace tarvik::devnode
