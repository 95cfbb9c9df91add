// The devnode program itself: its JSON output, its exit status after a
// failed expect, and how it ends on SIGINT and SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "devnode/core/children_for_tests.h"

extern char** environ;

namespace {

// Devnode: a running devnode program with relay contract "a", its
// standard output read through a pipe and its standard input held open.
class Devnode {
 public:
  explicit Devnode(const std::vector<std::string>& extra) {
    int out[2], in[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    std::vector<std::string> args = {DEVNODE_PATH, "--contract",
                                     std::string("a=") + RELAY_CONTRACT_PATH};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    EXPECT_EQ(posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    out_ = out[0];
    in_ = in[1];
  }
  ~Devnode() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    if (in_ >= 0) ::close(in_);
  }

  pid_t pid() const { return pid_; }
  void CloseInput() {
    ::close(in_);
    in_ = -1;
  }

  // ReadUntil: standard output until it holds `part` (true) or closes.
  bool ReadUntil(const std::string& part) {
    while (text_.find(part) == std::string::npos) {
      char buffer[4096];
      ssize_t n = ::read(out_, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      text_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  // Finish: all of standard output, and the exit status.
  int Finish() {
    ReadUntil(std::string(1, '\0'));  // never printed: reads to the end
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string& text() const { return text_; }

  // Children: the processes devnode started (its contract programs).
  std::vector<pid_t> Children() const { return tarvik::devnode::ChildrenOf(pid_); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  bool reaped_ = false;
  std::string text_;
};

std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    out.push_back(nlohmann::json::parse(line));  // throws on a line that is not JSON
  }
  return out;
}

TEST(DevnodeProgramTest, JsonGivesOneObjectPerCommand) {
  Devnode devnode({"--json", "-c", "call a put key=k value=\"two\\nlines\"", "-c",
                   "call a get key=k", "-c", "put a bin \"\\xff\\x00\"", "-c", "call a get key=bin",
                   "-c", "expect body=nope", "-c", "get a k", "-c", "call a get key=absent"});
  devnode.CloseInput();
  EXPECT_EQ(devnode.Finish(), 1) << devnode.text();
  std::vector<nlohmann::json> lines = JsonLines(devnode.text());
  ASSERT_EQ(lines.size(), 7u) << devnode.text();
  EXPECT_EQ(lines[0]["command"], "call a put key=k value=\"two\\nlines\"");
  EXPECT_EQ(lines[0]["ok"], true);
  EXPECT_EQ(lines[0]["status"], 200);
  EXPECT_EQ(lines[0]["txid"], "tx-000001");
  EXPECT_EQ(lines[1]["body"], "two\nlines");
  EXPECT_GE(lines[1]["syscalls"].get<int>(), 3);
  bool traced = false;
  for (const auto& step : lines[1]["trace"]["syscalls"]) {
    traced = traced || (step["method"] == "GetObject" && step["key"] == "k" &&
                        step["value_size"] == 9 && step["result"] == "ok");
  }
  EXPECT_TRUE(traced) << lines[1].dump();
  EXPECT_EQ(lines[3]["body_base64"], "/wA=");
  EXPECT_FALSE(lines[3].contains("body"));
  EXPECT_EQ(lines[4]["ok"], false);
  EXPECT_EQ(lines[4]["error"], "--command 5: expected body nope, got \"\\xff\\x00\"");
  EXPECT_EQ(lines[5]["value"], "two\nlines");
  EXPECT_EQ(lines[6]["status"], 500);
  EXPECT_EQ(lines[6]["message"], "rpc error: code = NotFound desc = no value for the key");
}

// A method the contract lacks: the runner's answer stays "bad method X", and
// devnode adds what the program exports, asked of the real programs. A
// failing expect on events or logs is an error in --json output as well.
TEST(DevnodeProgramTest, BadMethodListsTheExports) {
  Devnode devnode({"--contract", std::string("points=") + POINTS_CONTRACT_PATH, "--contract",
                   std::string("certificate=") + CERTIFICATE_CONTRACT_PATH, "--json", "-c",
                   "call points tallly", "-c", "call certificate sav", "-c", "call a nothing", "-c",
                   "call points tallly", "-c", "call a note log=hi event=E body=1", "-c",
                   "expect event=E:2 log=hi"});
  devnode.CloseInput();
  EXPECT_EQ(devnode.Finish(), 1) << devnode.text();
  std::vector<nlohmann::json> lines = JsonLines(devnode.text());
  ASSERT_EQ(lines.size(), 6u) << devnode.text();
  struct Case {
    size_t line;
    const char* method;
    std::vector<std::string> exports;
  } cases[] = {
      {0,
       "tallly",
       {"Allowance", "Approve", "Balance", "Initialize", "Invoke", "Query", "TotalSupply",
        "Transfer", "TransferFrom"}},
      {1, "sav", {"Initialize", "Query", "Save"}},
      {2,
       "nothing",
       {"Ask", "Crash", "Forward", "Get", "Incr", "Initialize", "Note", "Pay", "Put", "Sleep",
        "Version", "Whoami"}},
      // Asked once per program file: the second time answers the same.
      {3,
       "tallly",
       {"Allowance", "Approve", "Balance", "Initialize", "Invoke", "Query", "TotalSupply",
        "Transfer", "TransferFrom"}},
  };
  for (const Case& c : cases) {
    const nlohmann::json& l = lines[c.line];
    EXPECT_EQ(l["ok"], true) << l.dump();
    EXPECT_EQ(l["status"], 500) << l.dump();
    EXPECT_EQ(l["message"], std::string("bad method ") + c.method) << l.dump();
    EXPECT_EQ(l["exports"], nlohmann::json(c.exports)) << l.dump();
    std::string shown = "  the contract exports:";
    for (size_t i = 0; i < c.exports.size(); ++i) shown += (i ? ", " : " ") + c.exports[i];
    EXPECT_EQ(l["output"].back(), shown) << l.dump();
  }
  EXPECT_FALSE(lines[4].contains("exports")) << "only a bad method lists them";
  EXPECT_EQ(lines[5]["ok"], false);
  EXPECT_EQ(lines[5]["error"], "--command 6: expected event E with body 2, got events E:1");
}

// Text that is not UTF-8 (a command line, an event's body, a key a trace
// names, an error that quotes them) never makes a line that is not JSON:
// each field holds it repaired, or as base64 where the field name says so.
// Log lines and event names are UTF-8 by the protocol: they pass as they are.
TEST(DevnodeProgramTest, JsonHoldsTextThatIsNotUtf8) {
  const std::string bad = "b\xff\xfe";
  Devnode devnode({"--json", "-c", "call a put key=" + bad + " value=v", "-c",
                   "call a note log=\"caf\xc3\xa9\" event=ev body=" + bad, "-c",
                   "call " + bad + " get"});
  devnode.CloseInput();
  EXPECT_EQ(devnode.Finish(), 1) << devnode.text();
  std::vector<nlohmann::json> lines = JsonLines(devnode.text());
  ASSERT_EQ(lines.size(), 3u) << devnode.text();
  const std::string repaired = "b\xef\xbf\xbd\xef\xbf\xbd";  // each bad byte: U+FFFD
  EXPECT_EQ(lines[0]["command"], "call a put key=" + repaired + " value=v");
  EXPECT_EQ(lines[0]["ok"], true) << lines[0].dump();
  bool traced = false;
  for (const auto& step : lines[0]["trace"]["syscalls"]) {
    traced = traced || (step["method"] == "PutObject" && step["key_base64"] == "Yv/+" &&
                        !step.contains("key"));
  }
  EXPECT_TRUE(traced) << lines[0].dump();
  EXPECT_EQ(lines[1]["logs"], nlohmann::json::array({"caf\xc3\xa9"})) << lines[1].dump();
  ASSERT_EQ(lines[1]["events"].size(), 1u) << lines[1].dump();
  EXPECT_EQ(lines[1]["events"][0]["name"], "ev");
  EXPECT_EQ(lines[1]["events"][0]["body_base64"], "Yv/+");
  EXPECT_FALSE(lines[1]["events"][0].contains("body"));
  EXPECT_EQ(lines[2]["ok"], false);
  // The error shows the name escaped, as on a terminal.
  EXPECT_EQ(lines[2]["error"], "--command 3: no contract named \"b\\xff\\xfe\" (have: a)")
      << lines[2].dump();
}

// A script whose expect fails ends devnode with status 1, in either output.
TEST(DevnodeProgramTest, FailedExpectEndsWithStatusOne) {
  auto script = std::filesystem::temp_directory_path() /
                ("devnode-expect-" + std::to_string(::getpid()) + ".devnode");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* expect;
    int exit;
  } cases[] = {
      {"holds", {}, "expect status=200", 0},
      {"fails", {}, "expect status=500", 1},
      {"holds, json", {"--json"}, "expect status=200", 0},
      {"fails, json", {"--json"}, "expect status=500", 1},
  };
  for (const Case& c : cases) {
    std::ofstream(script) << "call a put key=k value=v\n" << c.expect << "\n";
    std::vector<std::string> args = c.args;
    args.push_back("--script");
    args.push_back(script.string());
    Devnode devnode(args);
    devnode.CloseInput();
    EXPECT_EQ(devnode.Finish(), c.exit) << c.name << "\n" << devnode.text();
  }
  std::filesystem::remove(script);
}

// Under --check-determinism a call whose twin's state changes differ fails
// the script as a failed expect does, and says so in its JSON object;
// warnings do not fail it and are counted at the end. Sampling checks only
// the calls it picks.
TEST(DevnodeProgramTest, CheckDeterminismFailsAScriptOnADifferenceOnly) {
  auto script = std::filesystem::temp_directory_path() /
                ("devnode-twin-" + std::to_string(::getpid()) + ".devnode");
  const std::string nd = std::string("nd=") + NONDETERMINISM_CONTRACT_PATH;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* lines;
    int exit;
    std::vector<const char*> shown;  // on standard output
  } cases[] = {
      {"steady",
       {"--check-determinism"},
       "call nd Steady\ncall nd Steady\n",
       0,
       {"determinism: same in a twin of the program"}},
      {"env differs",
       {"--check-determinism"},
       "call nd Env\n",
       1,
       {"error at", "determinism: the call differs in a twin of its program",
        "first difference, step 1:", "PutObject tz = UTC-14"}},
      {"json",
       {"--check-determinism", "--json"},
       "call nd Env\n",
       1,
       {"\"determinism\":{\"difference\":\"the twin's state changes differ",
        "\"level\":\"differs\"", "\"ok\":false"}},
      {"one call asks",
       {},
       "call nd Steady\ncall nd Env\ncall nd Env --check-determinism\n",
       1,
       {"determinism: differs"}},
      // every:2 checks the first and third calls: the second Counter, a
      // difference, is not checked.
      {"every:2",
       {"--check-determinism=every:2"},
       "call nd Counter\ncall nd Counter\ncall nd Steady\n",
       0,
       {"determinism: same in a twin of the program"}},
  };
  for (const Case& c : cases) {
    std::ofstream(script) << c.lines;
    std::vector<std::string> args = {"--contract", nd};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("--script");
    args.push_back(script.string());
    Devnode devnode(args);
    devnode.CloseInput();
    EXPECT_EQ(devnode.Finish(), c.exit) << c.name << "\n" << devnode.text();
    for (const char* part : c.shown) {
      EXPECT_NE(devnode.text().find(part), std::string::npos) << c.name << ": " << part << "\n"
                                                              << devnode.text();
    }
  }
  std::filesystem::remove(script);
}

TEST(DevnodeProgramTest, CheckDeterminismRefusesABadSampling) {
  Devnode devnode({"--check-determinism=every:0", "-c", "contracts"});
  devnode.CloseInput();
  EXPECT_EQ(devnode.Finish(), 2);
}

// The transcript echoes each line as it is written, so a line copied from it
// runs the same command; a character a terminal would act on is still shown
// escaped. A failing --command is named by its place.
TEST(DevnodeProgramTest, TranscriptEchoesLinesAsWrittenAndNamesTheFailingCommand) {
  auto script = std::filesystem::temp_directory_path() /
                ("devnode-echo-" + std::to_string(::getpid()) + ".devnode");
  const std::string quoted = R"(call a put key=k value="{\"coffee\":1}")";
  const std::string tabbed = "# a\tcomment \\ kept";
  std::ofstream(script) << quoted << "\n" << tabbed << "\nget a \"\x1b[2J\"\n";
  Devnode devnode({"--script", script.string(), "-c", "get a k", "-c", "expect status=404"});
  devnode.CloseInput();
  EXPECT_EQ(devnode.Finish(), 1) << devnode.text();
  const std::string text = devnode.text();
  EXPECT_NE(text.find("> " + quoted + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n" + tabbed + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(> get a "\x1b[2J")"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << "the escape reached the terminal";
  EXPECT_NE(text.find(R"(  k = "{\"coffee\":1}")"), std::string::npos) << text;
  EXPECT_NE(text.find("error at --command 2: "), std::string::npos) << text;
  std::filesystem::remove(script);
}

// SIGINT and SIGTERM stop the programs and end devnode with 128 + signal,
// from the interactive shell.
TEST(DevnodeProgramTest, SignalsStopTheProgramsAndDevnode) {
  for (int sig : {SIGINT, SIGTERM}) {
    Devnode devnode({});
    ASSERT_TRUE(devnode.ReadUntil("Type help for commands.")) << devnode.text();
    std::vector<pid_t> programs = devnode.Children();
    ASSERT_EQ(programs.size(), 1u);
    ASSERT_EQ(::kill(devnode.pid(), sig), 0);
    EXPECT_EQ(devnode.Finish(), 128 + sig) << strsignal(sig);
    for (pid_t p : programs) {
      EXPECT_EQ(::kill(p, 0), -1) << "program " << p << " still there after " << strsignal(sig);
    }
  }
}

}  // namespace
