// Confinement over real programs: the two contract programs and a test
// contract that tries to leave its confinement, run by devnode and by the
// node's program fixture in both ways a program is confined: in place (the
// node applies it between fork and exec, as devnode does by default) and
// through a one-line wrapper script that execs tarvik-confine, as a node
// that starts programs by path runs them (devnode then with --no-confine).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "confine/trap_report.h"
#include "devnode/node/program_fixture.h"

extern char** environ;

namespace tarvik::confine {
namespace {

namespace fs = std::filesystem;

struct Ran {
  int status = -1;     // exit status, or 128 + the signal
  std::string output;  // standard output and standard error
};

// RunProgram: runs `args` with `env` added, and waits for it.
Ran RunProgram(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
  int out[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  std::vector<std::string> env_strings(env);
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  Ran ran;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    ran.output.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  ran.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return ran;
}

class Confined : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(TARVIK_SANITIZE_NAME) != "") {
      GTEST_SKIP() << "confinement is off under the sanitizers (" TARVIK_SANITIZE_NAME
                      "): their run-time needs calls the filter refuses (ThreadSanitizer "
                      "re-executes the program and writes report files; AddressSanitizer "
                      "reserves terabytes of shadow memory)";
    }
    char tmpl[] = "/tmp/confined-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Wrapper: a script that runs `program` through the launcher, with
  // `options` before the "--".
  std::string Wrapper(const std::string& name, const std::string& program,
                      const std::string& options = "") {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\nexec " CONFINE_PATH " " << options << " -- " << program
                        << "\n";
    chmod(path.c_str(), 0755);
    return path;
  }

  // How devnode is given program `path` in each way, and its options.
  enum class Way { kInPlace, kLauncher };
  std::vector<std::string> Devnode(Way way,
                                   std::vector<std::pair<std::string, std::string>> contracts,
                                   std::vector<std::string> more) {
    std::vector<std::string> args{DEVNODE_PATH};
    if (way == Way::kLauncher) args.push_back("--no-confine");
    for (auto& [name, path] : contracts) {
      args.push_back("--contract");
      args.push_back(name + "=" + (way == Way::kLauncher ? Wrapper(name, path) : path));
    }
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  static const char* Name(Way way) { return way == Way::kInPlace ? "in place" : "launcher"; }

  std::string dir_;
};

// The README's demonstration, every expect line of it, with both programs
// confined; devnode says how at start.
TEST_F(Confined, TheDemoPasses) {
  for (Way way : {Way::kInPlace, Way::kLauncher}) {
    SCOPED_TRACE(Name(way));
    Ran ran = RunProgram(
        Devnode(way, {{"points", POINTS_CONTRACT_PATH}, {"certificate", CERTIFICATE_CONTRACT_PATH}},
                {"--script", DEMO_SCRIPT_PATH}));
    EXPECT_EQ(ran.status, 0) << ran.output;
    EXPECT_EQ(ran.output.find("failed"), std::string::npos) << ran.output;
    EXPECT_NE(
        ran.output.find(way == Way::kInPlace ? "devnode: programs run confined: seccomp ("
                                             : "devnode: programs run unconfined (--no-confine)"),
        std::string::npos)
        << ran.output;
  }
}

// Each attempt to leave is refused with a clear error or stops the program
// with the line that names the call; devnode restarts it as it restarts any
// program that dies, and the other contract and the state are untouched.
TEST_F(Confined, EveryEscapeIsRefusedOrStopsTheProgram) {
  std::string escaped = dir_ + "/escaped";
  struct Refused {
    std::string call;
    std::string message;
  } refused[] = {
      {"WriteFile path=" + escaped, "open for writing: Operation not permitted"},
      {"WriteFile path=/dev/null", "open for writing: Operation not permitted"},
      {"ReadFile path=/etc/passwd", "open for reading: Permission denied"},
      {"ReadFile path=" + dir_, "open for reading: Permission denied"},
      {"Connect port=22", "connect: Permission denied"},
      {"Netlink", "socket: Operation not permitted"},
      {"ForkExec", "fork: Operation not permitted"},
      {"Exec", "exec: Operation not permitted"},
      {"RaiseLimit", "setrlimit: Operation not permitted"},
      {"KillParent", "kill: Operation not permitted"},
  };
  const char* stops[] = {"Ptrace", "Unshare"};

  std::ostringstream script;
  script << "as alice\n"
            "call points initialize initSupply=1000\n"
            "call points invoke action=transfer to=bob amount=250\n"
            "call escape Hello\n";
  for (const Refused& r : refused) {
    script << "call escape " << r.call << "\nexpect status=500 message=\"" << r.message << "\"\n";
  }
  for (const char* call : stops) script << "call escape " << call << "\ncall escape Hello\n";
  // What a failing call needs still works confined: the stack dump of an
  // escaping exception, threads started and ended in a call.
  script << "call escape Throw\nexpect status=500\n"
            "call escape Threads n=16\nexpect status=200 body=16\n"
            "get escape greeting\n"
            "call points query action=balanceOf address=bob\nexpect body=250\n";
  std::ofstream(dir_ + "/attack.devnode") << script.str();

  for (Way way : {Way::kInPlace, Way::kLauncher}) {
    SCOPED_TRACE(Name(way));
    Ran ran = RunProgram(
        Devnode(way, {{"points", POINTS_CONTRACT_PATH}, {"escape", ESCAPE_CONTRACT_PATH}},
                {"--script", dir_ + "/attack.devnode"}));
    // The two stopped calls fail, nothing else: every expect line held.
    EXPECT_NE(ran.output.find("devnode: done; 2 command(s) failed"), std::string::npos)
        << ran.output;
    for (const char* call : stops) {
      std::string name = call;
      name[0] = static_cast<char>(tolower(name[0]));
      std::string line = "[escape] " + std::string(kTrapLinePrefix) + name + kTrapLineSuffix;
      EXPECT_NE(ran.output.find(line), std::string::npos) << line << "\n" << ran.output;
    }
    EXPECT_NE(ran.output.find("killed by signal 31 (Bad system call); restarted (2 of 5"),
              std::string::npos)
        << ran.output;
    // The contract's own frame, by name: a Release build has no source
    // lines to show.
    EXPECT_NE(ran.output.find("Escape::Throw(tarvik::code::Context&)"), std::string::npos)
        << "the stack dump names the contract's frame\n"
        << ran.output;
    EXPECT_NE(ran.output.find("greeting = hello"), std::string::npos) << ran.output;
    EXPECT_FALSE(fs::exists(escaped));
  }
}

// In place: the node finds the program at the process id it started and
// talks to it as to any program; the kernel shows the confinement on that
// process; it stops cleanly, with no line of the launcher's.
TEST_F(Confined, TheProgramRunsInPlaceWithItsLimits) {
  struct Case {
    const char* what;
    std::string options;
    std::vector<std::string> status_lines;
    std::vector<std::string> limit_lines;
  } cases[] = {
      {"in place, devnode's defaults",
       "",
       {"NoNewPrivs:\t1", "Seccomp:\t2"},
       {"Max core file size        0                    0",
        "Max open files            256                  256",
        "Max stack size            1048576              1048576"}},
      {"options",
       "--max-files 100 --stack-size 512K --memory-max 1G",
       {"NoNewPrivs:\t1", "Seccomp:\t2"},
       {"Max open files            100                  100",
        "Max stack size            524288               524288",
        "Max data size             1073741824           1073741824"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    devnode::ProgramFixture program;
    // The fixture confines in place by default; the launcher's options need
    // the wrapper, and one confinement only.
    devnode::ProgramFixture::Options options;
    options.confine = c.options.empty();
    std::string path = c.options.empty() ? POINTS_CONTRACT_PATH
                                         : Wrapper("points", POINTS_CONTRACT_PATH, c.options);
    code::Err e = program.Start(path, "points", options);
    ASSERT_FALSE(e.failed()) << e.text();
    auto r = program.Invoke("initialize", "alice", {{"initSupply", "1000"}});
    EXPECT_EQ(r.response.status(), 200);
    std::ifstream status_file("/proc/" + std::to_string(program.pid()) + "/status");
    std::string status((std::istreambuf_iterator<char>(status_file)), {});
    std::ifstream limits_file("/proc/" + std::to_string(program.pid()) + "/limits");
    std::string limits((std::istreambuf_iterator<char>(limits_file)), {});
    EXPECT_NE(status.find("Name:\tpoints-contrac"), std::string::npos) << status;
    for (const std::string& line : c.status_lines)
      EXPECT_NE(status.find(line), std::string::npos) << line;
    for (const std::string& line : c.limit_lines)
      EXPECT_NE(limits.find(line), std::string::npos) << limits;
    EXPECT_FALSE(program.Stop().failed());
  }
}

// As root, --user runs the program as that user.
TEST_F(Confined, UserSwitchesAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  devnode::ProgramFixture program;
  devnode::ProgramFixture::Options unconfined;
  unconfined.confine = false;  // the launcher confines it
  code::Err e = program.Start(Wrapper("points", POINTS_CONTRACT_PATH, "--user 65534:65534"),
                              "points", unconfined);
  if (e.failed() && e.text().find("Permission denied") != std::string::npos) {
    GTEST_SKIP() << "user 65534 cannot reach the build tree: " << e.text();
  }
  ASSERT_FALSE(e.failed()) << e.text();
  std::ifstream status_file("/proc/" + std::to_string(program.pid()) + "/status");
  std::string status((std::istreambuf_iterator<char>(status_file)), {});
  EXPECT_NE(status.find("Uid:\t65534\t65534\t65534\t65534"), std::string::npos) << status;
  EXPECT_NE(status.find("Gid:\t65534\t65534\t65534\t65534"), std::string::npos) << status;
  EXPECT_NE(status.find("Groups:\t65534"), std::string::npos) << status;
  EXPECT_FALSE(program.Stop().failed());
}

// What a careless caller gets: exit status 2 and a line that says what was
// wrong and what to do; nothing runs.
TEST_F(Confined, MistakesAreExplained) {
  std::string node = "TARVIK_CHAIN_ADDR=tcp://127.0.0.1:7000";
  std::string text_file = dir_ + "/not-a-program";
  std::ofstream(text_file) << "text\n";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string says;
  } cases[] = {
      {{"--", POINTS_CONTRACT_PATH},
       {"TARVIK_CHAIN_ADDR="},
       "give --node-port, or set TARVIK_CHAIN_ADDR"},
      {{"--", POINTS_CONTRACT_PATH}, {"TARVIK_CHAIN_ADDR=tcp://127.0.0.1"}, "names no TCP port"},
      {{"--", POINTS_CONTRACT_PATH},
       {node, "TARVIK_CODE_PORT=x"},
       "TARVIK_CODE_PORT: \"x\" is not a port"},
      {{"--", dir_ + "/none"}, {node}, "cannot run " + dir_ + "/none: No such file or directory"},
      {{"--", text_file}, {node}, "not an executable file"},
      {{"--max-files", "8", "--", POINTS_CONTRACT_PATH}, {node}, "--max-files 8: give from 32 to"},
      {{"--stack-size", "1MB", "--", POINTS_CONTRACT_PATH},
       {node},
       "--stack-size: \"1MB\" is not a size"},
      {{"--memory-max", "1M", "--", POINTS_CONTRACT_PATH},
       {node},
       "give at least 32M, or 0 for none"},
      {{"--user", "no-such-user-here", "--", POINTS_CONTRACT_PATH},
       {node},
       geteuid() == 0 ? "no user no-such-user-here" : "only root can switch users"},
      {{"--user", "0", "--", POINTS_CONTRACT_PATH},
       {node},
       geteuid() == 0 ? "that is root" : "only root can switch users"},
      {{"--allow-read", dir_ + "/none", "--", POINTS_CONTRACT_PATH},
       {node},
       "--allow-read " + dir_ + "/none: no such file or directory"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{CONFINE_PATH};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran ran = RunProgram(args, c.env);
    EXPECT_EQ(ran.status, 2) << c.says << ": " << ran.output;
    EXPECT_NE(ran.output.find(c.says), std::string::npos) << c.says << ": " << ran.output;
    EXPECT_EQ(ran.output.find("native code"), std::string::npos) << ran.output;
  }
}

// --dry-run says what would be applied, Landlock's ABI included.
TEST_F(Confined, DryRunSaysWhatIsApplied) {
  Ran ran =
      RunProgram({CONFINE_PATH, "--node-port", "7000", "--dry-run", "--", POINTS_CONTRACT_PATH});
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_EQ(ran.output.rfind("tarvik-confine: confined: seccomp (", 0), 0u) << ran.output;
  EXPECT_NE(ran.output.find("rlimits (core 0, files 256, stack 1 MiB, memory uncapped)"),
            std::string::npos)
      << ran.output;
  EXPECT_NE(ran.output.find("Landlock"), std::string::npos) << ran.output;
}

}  // namespace
}  // namespace tarvik::confine
