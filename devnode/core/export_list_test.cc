// ListExports against a real contract program and against programs that do
// not answer the question as this runtime does: one that exits at once, one
// that never ends, one that floods its output, one that is missing.
#include "devnode/core/export_list.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tarvik::devnode {
namespace {

using namespace std::chrono_literals;

class ExportListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("devnode-exports-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Script: an executable shell script of `body`, named `name`.
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = (dir_ / name).string();
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0700);
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(ExportListTest, AnswersTheNamesOrWhyThereAreNone) {
  // The runtime's answer for a real contract program.
  auto relay = ListExports(RELAY_CONTRACT_PATH, 10s);
  ASSERT_TRUE(relay.ok()) << relay.err().text();
  EXPECT_EQ(*relay,
            (std::vector<std::string>{"Ask", "Crash", "Forward", "Get", "Incr", "Initialize",
                                      "Note", "Pay", "Put", "Sleep", "Version", "Whoami"}));

  struct Case {
    const char* name;
    std::string body;
    const char* error;  // nullptr: answers the names below
    std::vector<std::string> names;
  } cases[] = {
      // Only the question reaches the program: none of devnode's own TARVIK_*.
      {"env", "env | grep ^TARVIK_ | sort", nullptr, {"TARVIK_LIST_EXPORTS=1"}},
      // A build of an older runtime stops at once without a node address.
      {"older",
       "echo 'empty TARVIK_CHAIN_ADDR env' >&2; exit 2",
       "older exited with status 2 when asked for its exports (built with an older runtime?)",
       {}},
      {"silent", "exit 0", "silent listed no exports", {}},
      {"serves",
       "exec sleep 30",
       "serves did not list its exports within 300 ms (built with an older runtime?); stopped it",
       {}},
      {"floods",
       "exec yes Put",
       "floods printed more than 65536 bytes when asked for its exports",
       {}},
      {"signal", "kill -9 $$", "signal was killed by signal 9", {}},
  };
  ::setenv("TARVIK_CHAIN_ADDR", "127.0.0.1:1", 1);
  for (const Case& c : cases) {
    std::string path = Script(c.name, c.body);
    auto start = std::chrono::steady_clock::now();
    auto listed = ListExports(path, 300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
    if (c.error == nullptr) {
      ASSERT_TRUE(listed.ok()) << c.name << ": " << listed.err().text();
      EXPECT_EQ(*listed, c.names) << c.name;
      continue;
    }
    ASSERT_FALSE(listed.ok()) << c.name;
    EXPECT_NE(listed.err().text().find(path.substr(0, path.size() - std::string(c.name).size()) +
                                       c.error),
              std::string::npos)
        << c.name << ": " << listed.err().text();
  }
  ::unsetenv("TARVIK_CHAIN_ADDR");
  auto missing = ListExports((dir_ / "missing").string(), 300ms);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.err().text().find("cannot start " + (dir_ / "missing").string()),
            std::string::npos)
      << missing.err().text();
}

}  // namespace
}  // namespace tarvik::devnode
