/*
 * Runs the project writer against real folders on disk and checks both its answer and what it
 * leaves there. Each test gets its own scratch root, made before the body and deleted after it, so
 * targets such as "p" or "busy" start out absent. An empty string means success, so refusals are
 * checked as non-empty text or by a phrase in it.
 */
#include "devnode/template.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarvik::devnode {
namespace {

namespace fs = std::filesystem;

class TemplateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests running at the same time out of each other's
    // folders.
    root_ = fs::temp_directory_path() /
            ("devnode-template-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A file that cannot be opened reads as "", so a search for expected text then fails.
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path root_;
};

TEST_F(TemplateTest, NamesThatAreRefused) {
  for (const char* bad :
       {"", "Tally", "9lives", "_x", "my-counter", "a b", "tally.v2", "naïve", "x/y"}) {
    EXPECT_NE(ValidProjectName(bad), "") << bad;
    EXPECT_NE(WriteProject(bad, (root_ / "p").string(), ""), "") << bad;
    EXPECT_FALSE(fs::exists(root_ / "p")) << bad;
  }
  // The same letter 65 times is refused and 64 times accepted, so only the length can decide.
  EXPECT_NE(ValidProjectName(std::string(65, 'a')), "");
  const std::string longest(64, 'a');
  for (const std::string& good :
       {std::string("tally"), std::string("my_counter"), std::string("c2"), longest}) {
    EXPECT_EQ(ValidProjectName(good), "") << good;
  }
}

TEST_F(TemplateTest, WritesTheProjectIntoANewOrEmptyFolder) {
  // Neither "deep" nor the folder below it exists yet, so the writer has to create parents too.
  fs::path dir = root_ / "deep" / "my_counter";
  ASSERT_EQ(WriteProject("my_counter", dir.string(), "/opt/tarvik"), "");
  for (const char* f : {"CMakeLists.txt", "my_counter.h", "my_counter.cc", "main.cc",
                        "my_counter_test.cc", "my_counter.devnode", "README.md"}) {
    EXPECT_TRUE(fs::is_regular_file(dir / f)) << f;
  }
  std::string header = Read(dir / "my_counter.h");
  // The class name drops the underscore and capitalises each word: my_counter gives MyCounter.
  EXPECT_NE(header.find("class MyCounter : public tarvik::code::Contract"), std::string::npos);
  EXPECT_NE(header.find("#pragma once"), std::string::npos);
  EXPECT_NE(Read(dir / "README.md").find("-DCMAKE_PREFIX_PATH=/opt/tarvik"), std::string::npos);
  EXPECT_NE(Read(dir / "CMakeLists.txt").find("find_package(tarvik"), std::string::npos);
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
    EXPECT_EQ(Read(e.path()).find('@'), std::string::npos) << e.path() << " keeps a placeholder";
  }

  fs::path empty = root_ / "empty";
  fs::create_directories(empty);
  EXPECT_EQ(WriteProject("tally", empty.string(), ""), "");
  EXPECT_NE(Read(empty / "README.md").find("<where tarvik is installed>"), std::string::npos);
}

TEST_F(TemplateTest, NeverWritesIntoAFolderThatHoldsSomething) {
  fs::path dir = root_ / "busy";
  fs::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // WriteProject looks.
  std::ofstream(dir / "notes.txt") << "mine";
  std::string err = WriteProject("tally", dir.string(), "");
  EXPECT_NE(err.find("exists and is not empty"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(dir / "CMakeLists.txt"));
  EXPECT_EQ(Read(dir / "notes.txt"), "mine");

  std::ofstream(root_ / "file") << "x";
  err = WriteProject("tally", (root_ / "file").string(), "");
  EXPECT_NE(err.find("is not a folder"), std::string::npos) << err;
}

}  // namespace
}  // namespace tarvik::devnode
