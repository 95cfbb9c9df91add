/*
 * Runs one contract program as a child process against a node served in this process, and judges
 * how the program ends. Start brings up the node server first, because both the confinement and
 * the program need its address. Invoke passes calls to the program's port, while an optional
 * thread pings that same port. Shutdown goes the other way: pinging ends, the program gets
 * SIGTERM, and the node server stops last.
 */
#include "devnode/node/program_fixture.h"

#include <csignal>

#include "devnode/core/local_program.h"

namespace tarvik::devnode {
namespace {

using namespace std::chrono_literals;

// The lines a contract program writes to standard error when SIGTERM ends it.
constexpr std::string_view kStopLines[] = {"receive signal terminated", "native code ended"};

bool Contains(std::string_view line, std::string_view part) {
  return line.find(part) != std::string_view::npos;
}

}  // namespace

ProgramFixture::~ProgramFixture() {
  StopPinging();
  if (child_) {
    child_->Signal(SIGTERM);
    child_->Wait(10s);  // killed by its destructor if still running
  }
  server_.Stop();
}

code::Err ProgramFixture::Start(const std::string& path, std::string contract, Options options) {
  contract_ = std::move(contract);
  node_.SetRecording(options.record);
  // No receive bound: the programs' own message limits are what is under
  // test, and their largest records are written in one request.
  if (code::Err e = server_.Start("127.0.0.1:0", -1); e.failed()) {
    return code::Err::New("node server: " + e.text());
  }
  if (options.confine && confine::Unavailable() == nullptr) {
    auto prepared = PrepareConfinement(path, server_.address());
    if (!prepared.ok())
      return code::Err::New("cannot confine " + path + ": " + prepared.err().text());
    confinement_ = std::move(prepared).value();
  }
  auto started = StartProgram(path, server_.address(), options.env, std::chrono::seconds(10),
                              confinement_.get());
  if (!started.ok()) return started.err();
  child_ = std::move(started->child);
  port_ = started->port;
  // Started last, since the thread reads port_ without a lock; on an earlier failure there is no
  // thread to join.
  if (options.keep_alive) pinger_ = std::thread([this] { Ping(); });
  return {};
}

InvokeResult ProgramFixture::Invoke(std::string method, std::string initiator, Args args,
                                    Invoker::Turn turn) {
  InvokeRequest request;
  request.method = std::move(method);
  request.args = std::move(args);
  request.initiator = std::move(initiator);
  return invoker_.Invoke({port_, contract_, child_ ? child_->pid() : 0}, request, turn);
}

std::optional<std::string> ProgramFixture::Stored(std::string_view key) {
  return node_.state().Get(contract_, key).value();
}

code::Err ProgramFixture::Stop(const std::vector<std::string>& expected_lines) {
  StopPinging();
  if (!child_) return code::Err::New("the program is not running");
  // Taking the child out makes started() false and pid() and port() 0 even if the checks below
  // fail, so a second Stop answers "not running" and the destructor signals nothing.
  std::unique_ptr<ChildProcess> child = std::move(child_);
  child->Signal(SIGTERM);
  std::optional<ExitStatus> status = child->Wait(10s);
  server_.Stop();
  std::string problems;
  if (!status) {
    problems += "\nit did not end within 10 s of SIGTERM";
  } else if (!status->exited || status->code != 0) {
    problems += "\nit " + Describe(*status);
  }
  for (const std::string& line : child->Lines()) {
    bool expected = false;
    for (std::string_view part : kStopLines) expected = expected || Contains(line, part);
    // Matching is by substring, so "native code ended" also accepts a line with a prefix before
    // it.
    for (const std::string& part : expected_lines) expected = expected || Contains(line, part);
    if (!expected) problems += "\nunexpected line on standard error: " + line;
  }
  if (problems.empty()) return {};
  return code::Err::New("the program did not stop cleanly:" + problems);
}

void ProgramFixture::Ping() {
  sync::MutexLock lock(&mu_);
  for (;;) {
    // A ping every 500 ms until told to stop.
    const auto deadline = sync::CondVar::Clock::now() + 500ms;
    // An early wakeup waits again for the same deadline, so it neither brings the ping forward nor
    // delays it.
    while (!stop_ && stopping_.WaitUntil(&mu_, deadline)) {
    }
    if (stop_) return;
    // mu_ is free during the call, so StopPinging can set stop_ at once; its join still waits for
    // a ping under way.
    lock.Unlock();
    invoker_.Client(port_).Ping().IgnoreError();
    lock.Lock();
  }
}

void ProgramFixture::StopPinging() {
  {
    sync::MutexLock lock(&mu_);
    stop_ = true;
  }
  stopping_.SignalAll();
  // Not joinable without keep_alive or after an earlier join, so the destructor may repeat this
  // after Stop.
  if (pinger_.joinable()) pinger_.join();
}

}  // namespace tarvik::devnode
