// A contract's program replaced while devnode runs (upgrade, with and
// without Migrate; --watch) and a program run for debugging (--debug).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>

#include "devnode/core/file_change.h"
#include "devnode/node/dev_node.h"
#include "devnode/node/request_for_tests.h"
#include "devnode/node/wait_for_tests.h"
#include "devnode/shell/shell.h"

// Runs real relay and points contract programs under a node and checks what callers see when a
// program is swapped or debugged: its pid, its version answer, the kept state, the ledger and the
// log text. Most tests start a node in this process with DevNode::Start; the gdb test spawns the
// devnode binary and follows it through files its output goes to. TempDir supplies the program
// files that get replaced, Alive tells whether an old process is really gone, and SharedLog lets a
// test search the log while the node still writes to it.
extern char** environ;

namespace tarvik::devnode {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// SharedLog: an ostream the node's threads write while the test reads it.
class SharedLog : public std::ostream {
 public:
  // The ostream base is constructed before buf_, so it is handed only the buffer's address; its
  // constructor stores the pointer and writes nothing through it.
  SharedLog() : std::ostream(&buf_) {}
  // Answers a copy made under the lock, so a caller can search it while node threads go on
  // appending.
  std::string Text() {
    std::lock_guard<std::mutex> lock(buf_.mu);
    return buf_.text;
  }

 private:
  // No put area is set, so every character reaches overflow or xsputn and is stored under the lock
  // at once, with nothing left to flush. The lock covers one write, not a whole chain of <<
  // operators.
  struct Buf : std::streambuf {
    std::mutex mu;
    std::string text;
    int_type overflow(int_type c) override {
      // An eof argument carries no character to store; not_eof answers a value other than eof,
      // which the stream takes as success.
      if (c == traits_type::eof()) return traits_type::not_eof(c);
      std::lock_guard<std::mutex> lock(mu);
      text.push_back(static_cast<char>(c));
      return c;
    }
    // Appends a block under a single lock; the inherited version would go through overflow one
    // character at a time, and a reader could see half a string.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard<std::mutex> lock(mu);
      text.append(s, static_cast<size_t>(n));
      return n;
    }
  } buf_;
};

// Reads the state from /proc instead of sending signal 0, which also succeeds for a zombie. A line
// such as "State: Z (zombie)" answers false, as does a pid whose status file cannot be opened,
// since the loop then reads no line.
bool Alive(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("State:", 0) == 0) return line.find('Z') == std::string::npos;
  }
  return false;
}

using Args = std::vector<std::pair<std::string, std::string>>;

// A directory of this test process, removed at the end.
struct TempDir {
  // The pid keeps test processes that run at the same time apart. Within one process each TempDir
  // has the same path, and constructing one empties it, so only one may live at a time.
  fs::path path = fs::temp_directory_path() / ("devnode-upgrade-" + std::to_string(::getpid()));
  TempDir() {
    // Clears what an earlier process with the same pid may have left if it ended without running
    // the destructor.
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  // Put: `from` copied to `name` the way a build replaces a program: a new
  // file renamed over the old one.
  fs::path Put(const std::string& name, const fs::path& from) {
    // The temporary file sits in the same directory so that the rename stays within one file
    // system and replaces the name in one step. A process running the old program keeps its old
    // file.
    fs::path tmp = path / (name + ".tmp");
    fs::copy_file(from, tmp, fs::copy_options::overwrite_existing);
    fs::rename(tmp, path / name);
    return path / name;
  }
  fs::path Write(const std::string& name, const std::string& text, bool executable) {
    fs::path p = path / name;
    // The stream is a temporary, closed at the end of this statement, so the content is complete
    // before the permissions change. A script still open for writing could not be executed.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    // Replaces the whole mode, so `executable` false also takes the execute bit away from a file
    // that had it.
    fs::permissions(
        p, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    return p;
  }
};

// Each case starts a fresh node on the first relay program, stores old=v, upgrades once and then
// checks the outcome, the state and the processes. The cases cover both ways to succeed, with and
// without Migrate, and the ways to be refused before or during it.
TEST(DevNodeUpgradeTest, MigrateDecidesWhetherTheUpgradeCounts) {
  TempDir dir;
  const std::string text = dir.Write("text", "not a program\n", false).string();
  // As a program of an older runtime answers TARVIK_LIST_EXPORTS=1.
  const std::string silent = dir.Write("silent", "#!/bin/sh\nexit 2\n", true).string();
  struct Case {
    const char* what;
    std::string path;
    Args args;
    bool upgraded;
    bool migrate_ran;
    std::string said;  // in the line, or in the error when not upgraded
    std::string version;
    // What the state must hold afterwards; nullopt means the key is absent. A Migrate that
    // succeeds moves old=v to new=v, while one that fails must leave old=v and no new.
    std::optional<std::string> old_key, new_key;
  } cases[] = {
      {"a Migrate that succeeds",
       RELAY_V2_CONTRACT_PATH,
       {{"from", "old"}, {"to", "new"}},
       true,
       true,
       "; Migrate ran as ",
       "2",
       std::nullopt,
       "v"},
      {"a Migrate that fails",
       RELAY_V2_CONTRACT_PATH,
       {{"from", "old"}, {"to", "new"}, {"fail", "1"}},
       false,
       true,
       " undone: Migrate answered status 500 (failed on purpose); a stays on ",
       "1",
       "v",
       std::nullopt},
      {"no Migrate",
       RELAY_CONTRACT_PATH,
       {},
       true,
       false,
       "; no migration ran (the new program exports no Migrate)",
       "1",
       "v",
       std::nullopt},
      {"no such file",
       (dir.path / "missing").string(),
       {},
       false,
       false,
       "no file " + (dir.path / "missing").string() + " (a relative path is from devnode",
       "1",
       "v",
       std::nullopt},
      {"not executable",
       text,
       {},
       false,
       false,
       " is not an executable program file",
       "1",
       "v",
       std::nullopt},
      {"exports unknown",
       silent,
       {},
       false,
       false,
       "cannot upgrade to " + silent +
           ": it did not say what it exports, so whether it has a Migrate is unknown: ",
       "1",
       "v",
       std::nullopt},
      {"not a contract program",
       "/bin/true",
       {},
       false,
       false,
       "cannot upgrade to /bin/true: ",
       "1",
       "v",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DevNodeOptions options;
    options.contracts = {{"a", RELAY_CONTRACT_PATH}};
    options.start_timeout = 3s;
    std::ostringstream log;
    auto started = DevNode::Start(options, log);
    ASSERT_TRUE(started.ok()) << started.err().text();
    DevNode& node = **started;
    ASSERT_EQ(node.Call("a", Request("put", {{"key", "old"}, {"value", "v"}})).status, 200);
    pid_t before = node.ProgramPid("a");

    // The method stays empty: the request only brings the arguments for Migrate and the account
    // the ledger is checked for below.
    InvokeRequest migrate = Request("", c.args);
    UpgradeOutcome out = node.Upgrade("a", c.path, migrate);
    EXPECT_EQ(out.upgraded, c.upgraded);
    EXPECT_EQ(out.migrate_ran, c.migrate_ran);
    EXPECT_EQ(out.err.failed(), !c.upgraded);
    const std::string said = c.upgraded ? out.line : out.err.text();
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    if (c.migrate_ran) {
      // Migrate is a call: a transaction in the ledger, succeeded or not.
      ASSERT_FALSE(out.migrate.txid.empty());
      auto tx = node.Tx(out.migrate.txid);
      ASSERT_TRUE(tx.ok() && tx->has_value());
      EXPECT_EQ((*tx)->initiator(), "alice");
    }
    EXPECT_EQ(node.Call("a", Request("version")).body, c.version);
    // Read from the node's state, not through the contract, so the check does not depend on which
    // program now runs.
    EXPECT_EQ(node.state().Get("a", "old").value(), c.old_key);
    EXPECT_EQ(node.state().Get("a", "new").value(), c.new_key);
    EXPECT_EQ(node.ProgramPath("a"), c.upgraded ? c.path : std::string(RELAY_CONTRACT_PATH));
    if (c.upgraded) {
      // In the "no Migrate" case the new program is the same file and answers version 1 as before,
      // so the changed pid is what shows that it was replaced.
      EXPECT_NE(node.ProgramPid("a"), before);
      EXPECT_FALSE(Alive(before)) << "the old program was stopped";
    } else {
      EXPECT_EQ(node.ProgramPid("a"), before);
      // A refusal may come without a new process, in which case there is no pid to look up.
      if (out.new_pid != 0) {
        EXPECT_FALSE(Alive(out.new_pid)) << "the new program was stopped";
      }
    }
  }
}

// The shell's command: help lists it, and its JSON has the call's fields.
TEST(DevNodeUpgradeTest, TheShellCommandReportsAsACall) {
  DevNodeOptions options;
  options.contracts = {{"a", RELAY_CONTRACT_PATH}};
  std::ostringstream log;
  auto started = DevNode::Start(options, log);
  ASSERT_TRUE(started.ok()) << started.err().text();
  std::ostringstream out;
  Shell shell(**started, out, /*json=*/true);
  EXPECT_TRUE(shell.Execute("call a put key=old value=v"));
  EXPECT_TRUE(shell.Execute(std::string("upgrade a ") + RELAY_V2_CONTRACT_PATH +
                            " from=old to=new --as bob"));
  // Checks the upgrade as if it were the latest call, which is why it must directly follow it.
  EXPECT_TRUE(shell.Execute("expect status=200 body=moved"));
  EXPECT_FALSE(shell.Execute("upgrade a"));
  std::istringstream lines(out.str());
  std::vector<nlohmann::json> results;
  for (std::string line; std::getline(lines, line);) results.push_back(nlohmann::json::parse(line));
  // Each of the four commands writes one JSON line, so the index follows the order above: 1 is the
  // upgrade, 2 the expect, 3 the upgrade without a path.
  ASSERT_EQ(results.size(), 4u);
  const nlohmann::json& up = results[1];
  EXPECT_EQ(up["ok"], true);
  EXPECT_EQ(up["upgraded"], true);
  EXPECT_EQ(up["migrate_ran"], true);
  EXPECT_EQ(up["status"], 200);
  EXPECT_EQ(up["body"], "moved");
  auto tx = (*started)->Tx(up["txid"].get<std::string>());
  ASSERT_TRUE(tx.ok() && tx->has_value());
  // The account given with --as must reach the ledger, not just the shell's own output.
  EXPECT_EQ((*tx)->initiator(), "bob");
  EXPECT_EQ(results[3]["error"], "usage: upgrade CONTRACT PATH [NAME=VALUE]... [--as ACCOUNT]");
}

// Takes one node through three changes of the same path: a good replacement, one that cannot
// start, and a slow write in place. The version answered goes 1, 2, 2, 1, and the key k must
// survive both restarts.
TEST(DevNodeWatchTest, ARebuiltProgramIsRestartedWithItsState) {
  TempDir dir;
  const std::string program = dir.Put("relay", RELAY_CONTRACT_PATH).string();
  DevNodeOptions options;
  options.contracts = {{"a", program}};
  options.watch = true;
  options.watch_interval = 20ms;
  options.start_timeout = 3s;
  SharedLog log;
  auto started = DevNode::Start(options, log);
  ASSERT_TRUE(started.ok()) << started.err().text();
  DevNode& node = **started;
  ASSERT_EQ(node.Call("a", Request("put", {{"key", "k"}, {"value", "kept"}})).status, 200);
  pid_t first = node.ProgramPid("a");

  // Rebuilt: the new file renamed over the old one.
  dir.Put("relay", RELAY_V2_CONTRACT_PATH);
  ASSERT_TRUE(WaitFor([&] { return node.ProgramPid("a") != first; })) << log.Text();
  pid_t second = node.ProgramPid("a");
  EXPECT_EQ(node.Call("a", Request("version")).body, "2");
  EXPECT_EQ(node.Call("a", Request("get", {{"key", "k"}})).body, "kept");
  EXPECT_NE(log.Text().find("devnode: a: " + program + " changed; restarted (pid " +
                            std::to_string(first) + " -> " + std::to_string(second) + ")\n"),
            std::string::npos)
      << log.Text();
  EXPECT_FALSE(Alive(first));

  // A rebuild that does not start leaves the program that runs.
  dir.Write("relay.tmp", "#!/bin/sh\nexit 3\n", true);
  // Renamed only once it is complete and executable, so the watcher never meets a partial script
  // at the program's path.
  fs::rename(dir.path / "relay.tmp", program);
  const std::string failed =
      "devnode: a: " + program + " changed, but the new program did not start (";
  // Waits for the log message because the pid is expected not to change, which gives nothing else
  // to wait for.
  ASSERT_TRUE(WaitFor([&] { return log.Text().find(failed) != std::string::npos; })) << log.Text();
  EXPECT_NE(log.Text().find("; a stays on the old program (pid " + std::to_string(second) +
                            "); fix it and rebuild\n"),
            std::string::npos)
      << log.Text();
  EXPECT_EQ(node.ProgramPid("a"), second);
  EXPECT_EQ(node.Call("a", Request("version")).body, "2");

  // Written in place in steps: nothing restarts until the file has settled
  // and is executable again.
  {
    std::ifstream in(RELAY_CONTRACT_PATH, std::ios::binary);
    // The extra parentheses around the first iterator make this a variable; without them it would
    // parse as a function declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The path now names the failing script, not the file the second program was started from, so
    // truncating it in place leaves the running program alone. The execute bit goes first, before
    // any new byte is written.
    fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream outf(program, std::ios::binary | std::ios::trunc);
    // Integer division rounds down and the second write takes the rest: 1001 bytes go out as 500
    // and then 501.
    outf.write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2));
    // Without the flush, part of the first half could stay in the stream's buffer during the
    // sleep.
    outf.flush();
    // The pause outlasts the settle time, so the file looks quiet although it is half written; the
    // missing execute bit must hold the restart back.
    std::this_thread::sleep_for(FileChange::kSettle + 300ms);
    EXPECT_EQ(node.ProgramPid("a"), second) << "restarted on a half-written file";
    outf.write(bytes.data() + bytes.size() / 2,
               static_cast<std::streamsize>(bytes.size() - bytes.size() / 2));
  }
  // Comes after the block has closed outf: Linux refuses to execute a file that is still open for
  // writing.
  fs::permissions(program, fs::perms::owner_all);
  ASSERT_TRUE(WaitFor([&] { return node.ProgramPid("a") != second; })) << log.Text();
  EXPECT_EQ(node.Call("a", Request("version")).body, "1");
  EXPECT_EQ(node.Call("a", Request("get", {{"key", "k"}})).body, "kept");
}

TEST(DevNodeDebugTest, TheProgramOutlivesThePingTimeoutAndCallsHaveNoLimit) {
  DevNodeOptions options;
  options.contracts = {{"a", RELAY_CONTRACT_PATH}, {"b", RELAY_CONTRACT_PATH}};
  options.debug = "a";
  options.ping_timeout_seconds = 1;
  options.call_timeout = 200ms;
  SharedLog log;
  auto started = DevNode::Start(options, log);
  ASSERT_TRUE(started.ok()) << started.err().text();
  DevNode& node = **started;
  pid_t pid = node.ProgramPid("a");
  EXPECT_NE(log.Text().find("devnode: a runs for debugging (pid " + std::to_string(pid) +
                            "): gdb -p " + std::to_string(pid) + "\n"),
            std::string::npos)
      << log.Text();
  // Stopped as at a breakpoint, for more than the ping timeout.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  // The process stands still for 2.5 s against a ping timeout of 1 s, so ordinary supervision
  // would have had time to act.
  std::this_thread::sleep_for(2500ms);
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  std::this_thread::sleep_for(1500ms);  // a watchdog tick, had it one
  // Longer than the call timeout given, which --debug lifts.
  CallOutcome out = node.Call("a", Request("sleep", {{"ms", "500"}}));
  // The contract sleeps 500 ms while the option allowed 200 ms, so success here means the limit
  // did not apply.
  EXPECT_TRUE(out.err.ok()) << out.err.text();
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(node.ProgramPid("a"), pid);
  // The checks below look for text that must be absent, which means little while lines are still
  // on their way to the log.
  node.FlushLogs();
  EXPECT_EQ(log.Text().find("ping timeout"), std::string::npos) << log.Text();
  EXPECT_EQ(log.Text().find("restarted"), std::string::npos) << log.Text();
}

std::string Slurp(const fs::path& path) {
  // A file that does not exist reads as an empty string, so a caller can poll for output before
  // the file is created.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What the guide shows: devnode runs a script against a program run for
// debugging, the script waits for the debugger, and gdb stops in the
// operation the script calls.
TEST(DevNodeDebugTest, GdbStopsAtABreakpointInAnOperationCalledFromAScript) {
  if (std::system("command -v gdb >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "gdb is not installed: the breakpoint is not tried";
  }
  TempDir dir;
  fs::path script = dir.Write("debug.devnode",
                              "as alice\n"
                              "call points initialize initSupply=1000\n"
                              "call points invoke action=transfer to=bob amount=250\n"
                              "expect status=200\n",
                              false);
  // With exec the shell becomes devnode, so the pid from posix_spawn is devnode's own and waitpid
  // and SIGKILL reach it directly.
  std::string command = std::string("exec ") + DEVNODE_PATH +
                        " --contract points=" POINTS_CONTRACT_PATH " --debug points --script " +
                        script.string() + " >" + (dir.path / "out").string() + " 2>" +
                        (dir.path / "err").string();
  std::vector<char*> argv = {const_cast<char*>("sh"), const_cast<char*>("-c"), command.data(),
                             nullptr};
  pid_t devnode = 0;
  ASSERT_EQ(posix_spawn(&devnode, "/bin/sh", nullptr, nullptr, argv.data(), environ), 0);
  // WNOHANG makes waitpid answer 0 while devnode runs. Once this has answered true the process is
  // reaped, and asking again would answer false.
  auto finished = [&](int* status) { return ::waitpid(devnode, status, WNOHANG) == devnode; };
  std::string err;
  ASSERT_TRUE(WaitFor([&] {
    err = Slurp(dir.path / "err");
    return err.find("the script waits until a debugger attaches to points (gdb -p ") !=
           std::string::npos;
  })) << err;
  size_t at = err.find("runs for debugging (pid ");
  ASSERT_NE(at, std::string::npos) << err;
  // 24 is the length of "runs for debugging (pid ". With that text at 100 and the closing
  // parenthesis at 129, this takes 129 - 100 - 24 = 5 characters from 124 on.
  std::string pid = err.substr(at + 24, err.find(')', at) - at - 24);
  EXPECT_NE(err.find("devnode: points runs for debugging (pid " + pid + "): gdb -p " + pid + "\n"),
            std::string::npos)
      << err;
  const fs::path gdb_out = dir.path / "gdb";
  // Blocks until gdb ends. Attaching releases the waiting script, continue runs until the transfer
  // reaches the breakpoint, and at the end of the batch gdb detaches, so the call can finish. The
  // timeout bounds a breakpoint that is never hit.
  std::system(("timeout 120 gdb -p " + pid +
               " -batch -ex 'break erc20::transferAction' -ex continue -ex 'bt 1' >" +
               gdb_out.string() + " 2>&1")
                  .c_str());
  int status = 0;
  // On expiry devnode is killed and then reaped, so the failing test leaves no child behind.
  if (!WaitFor([&] { return finished(&status); }, 60s)) {
    ::kill(devnode, SIGKILL);
    ::waitpid(devnode, &status, 0);
    FAIL() << "devnode did not finish its script after gdb detached";
  }
  std::string gdb = Slurp(gdb_out);
  if (gdb.find("ptrace: Operation not permitted") != std::string::npos) {
    GTEST_SKIP() << "this machine forbids attaching a debugger (see "
                    "/proc/sys/kernel/yama/ptrace_scope): "
                 << gdb;
  }
  if (gdb.find("not defined") != std::string::npos) {
    GTEST_SKIP() << "points-contract was built without debug information: " << gdb;
  }
  // "hit Breakpoint 1, tarvik::...::transferAction (...) at erc20.cc:N" with
  // debug information, "hit Breakpoint 1, 0x... in tarvik::..." in a
  // Release build.
  size_t hit = gdb.find("hit Breakpoint 1, ");
  ASSERT_NE(hit, std::string::npos) << gdb;
  // Only the stop line is searched, since the backtrace printed after it could name the same
  // function.
  std::string hit_line = gdb.substr(hit, gdb.find('\n', hit) - hit);
  EXPECT_NE(hit_line.find("tarvik::contracts::points::erc20::transferAction"), std::string::npos)
      << gdb;
  // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Slurp(dir.path / "out");
  EXPECT_NE(Slurp(dir.path / "out").find("devnode: done; every command ran as expected"),
            std::string::npos);
}

TEST(DevNodeDebugTest, AnUnknownNameIsRefused) {
  DevNodeOptions options;
  options.contracts = {{"a", RELAY_CONTRACT_PATH}};
  options.debug = "points";
  std::ostringstream log;
  auto started = DevNode::Start(options, log);
  ASSERT_FALSE(started.ok());
  // The message must name both the rejected contract and those that exist, so that a misspelled
  // name can be corrected from it alone.
  EXPECT_EQ(started.err().text(),
            "--debug points: no such contract (have: a); give the NAME of a --contract");
}

}  // namespace
}  // namespace tarvik::devnode
