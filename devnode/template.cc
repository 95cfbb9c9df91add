/*
 * Writes a new contract project from templates held in the program. NewProjectMain reads the
 * arguments, InstallPrefix works out the runtime's location from the program's own path, and
 * WriteProject checks name and folder before it changes anything on disk, then passes each
 * template through Fill and writes the result. Errors travel as text, with an empty string for
 * success. The templates depend on each other: the operation add, its argument by, the key total
 * and the target names recur across them, so a change in one can need changes in others.
 */
#include "devnode/template.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tarvik::devnode {
namespace {

namespace fs = std::filesystem;

// The project's files. @NAME@ is the project name, @CLASS@ the class name,
// @PREFIX@ the install prefix of the runtime.

constexpr std::string_view kCMakeLists =
    R"(# @NAME@: a contract built against the installed tarvik runtime.
#   cmake -S . -B build -G Ninja -DCMAKE_PREFIX_PATH=@PREFIX@
cmake_minimum_required(VERSION 3.25)
project(@NAME@ LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
# Optimised, with the debug information that puts file and line into the
# stack dump of a failing call.
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()

find_package(tarvik 0.1 REQUIRED COMPONENTS testing)
find_package(GTest REQUIRED)

add_library(@NAME@_lib STATIC @NAME@.cc)
target_link_libraries(@NAME@_lib PUBLIC tarvik::runtime)

add_executable(@NAME@-contract main.cc)
target_link_libraries(@NAME@-contract PRIVATE @NAME@_lib)
# Fails the build while the contract's own code (main.cc and @NAME@_lib)
# calls what differs from node to node: the clock, random numbers, the
# environment, files, the network, threads. It lists each call and why; a
# use that cannot change a call's result is marked REVIEWED symbol...
tarvik_check_imports(@NAME@-contract)

enable_testing()
add_executable(@NAME@_test @NAME@_test.cc)
target_link_libraries(@NAME@_test PRIVATE @NAME@_lib tarvik::testing GTest::gtest_main)
add_test(NAME @NAME@_test COMMAND @NAME@_test)
)";

// The node reaches an operation through exports(), so a method added here needs a TARVIK_EXPORT
// line as well as its declaration. As in the other templates, a closing parenthesis directly
// followed by a double quote would end the raw string.
constexpr std::string_view kHeader = R"(// @CLASS@: keeps one number in contract state.
//   add by=<integer>   adds `by` (any size, may be negative); body: the new total
#pragma once

#include <tarvik/contract.h>

class @CLASS@ : public tarvik::code::Contract {
 public:
  tarvik::code::Response Initialize(tarvik::code::Context& ctx) override;
  tarvik::code::Response Add(tarvik::code::Context& ctx);

  // The operations the node may call. A method name reaches the member
  // whose name is the method name with the first letter of each word
  // capitalised: "add" reaches Add, "addTwice" would reach AddTwice.
  const tarvik::code::Exports& exports() const override {
    static const tarvik::code::Exports kExports{
        TARVIK_EXPORT(@CLASS@, Initialize),
        TARVIK_EXPORT(@CLASS@, Add),
    };
    return kExports;
  }
};
)";

// Both failures return before the log line and the OK answer. kTest compares the texts "missing
// by" and "bad by number" word for word, and kScript the second one too.
constexpr std::string_view kSource = R"(#include "@NAME@.h"

using tarvik::code::BigInt;
using tarvik::code::Context;
using tarvik::code::FailWith;
using tarvik::code::Response;

namespace {
// The total, kept as base-10 text under the state key "total".
const tarvik::code::Item<BigInt> kTotal("total");
}  // namespace

Response @CLASS@::Initialize(Context&) { return tarvik::code::OK(""); }

Response @CLASS@::Add(Context& ctx) {
  auto by = tarvik::code::RequiredArg<BigInt>(ctx, "by");  // "missing by", "bad by number"
  if (!by.ok()) return FailWith(by.err());
  // Zero while nothing is stored; a read that fails otherwise fails the call.
  auto total = kTotal.Add(ctx, *by);
  if (!total.ok()) return FailWith(total.err());
  ctx.Logf("%s added %s", ctx.Caller(), by->String());
  return tarvik::code::OK(total->String());
}
)";

// One object is handed to Serve for the whole run, so what a contract keeps in its members could
// carry over between calls; AWarmAndAFreshObjectAgree in kTest looks for that.
constexpr std::string_view kMain = R"(#include <tarvik/serve.h>

#include "@NAME@.h"

int main() {
  @CLASS@ contract;
  tarvik::driver::Serve(contract);  // returns when the node stops the program
}
)";

// The numbers follow from kSource: 5 and then -2 leave 3. When the read fails, the stored 40 must
// survive with status 500; a failure taken for an absent key would start from zero and store 2.
// The invariant counts by as added only when the status is 200, so the arguments "" and "five"
// must move nothing.
constexpr std::string_view kTest = R"(#include <gtest/gtest.h>
#include <tarvik/testing/memory_context.h>

#include "@NAME@.h"

using tarvik::code::Err;
using tarvik::code::Response;
using tarvik::code::RpcCode;
using tarvik::testing::MemoryContext;
using tarvik::testing::MemoryState;

// Add: one call of "add", through the export table as the node makes it.
Response Add(MemoryState& state, const char* by, Err read_failure = Err()) {
  MemoryContext ctx(state);
  ctx.SetInitiator("alice");
  ctx.SetArg("by", by);
  if (read_failure.failed()) ctx.FailNext("GetObject", read_failure);
  @CLASS@ contract;
  return ctx.Invoke(contract, "add");
}

TEST(@CLASS@Test, AddsToTheStoredTotal) {
  MemoryState state;
  EXPECT_EQ(Add(state, "5").Body, "5");
  EXPECT_EQ(Add(state, "-2").Body, "3");
  EXPECT_EQ(state.Get("total"), "3");
}

TEST(@CLASS@Test, RefusesBadInputAndChangesNothing) {
  MemoryState state;
  EXPECT_EQ(Add(state, "").Message, "missing by");
  EXPECT_EQ(Add(state, "five").Message, "bad by number");
  state.Put("total", "abc");
  EXPECT_EQ(Add(state, "1").Message, "bad stored value at key total: not a base-10 integer");
  EXPECT_EQ(state.Get("total"), "abc");
}

TEST(@CLASS@Test, AReadThatFailsIsNotAnAbsentKey) {
  MemoryState state;
  state.Put("total", "40");
  Response r = Add(state, "2", Err::FromRpc(RpcCode::kUnavailable, "node down"));
  EXPECT_EQ(r.Status, 500);
  EXPECT_EQ(state.Get("total"), "40");
}

#include <tarvik/testing/determinism.h>

// Every node runs every call and must reach the same effects. Calls on one
// object that served them all and on a new object per call, from the same
// state, must agree: a difference is state kept in the object, a random
// number, an order taken from addresses.
TEST(@CLASS@Test, AWarmAndAFreshObjectAgree) {
  MemoryState start;
  tarvik::testing::DeterminismResult r = tarvik::testing::CheckDeterminism(
      [] { return std::make_unique<@CLASS@>(); }, start,
      {{"alice", "add", {{"by", "5"}}},
       {"bob", "add", {{"by", "-2"}}},
       {"alice", "add", {{"by", "five"}}}});
  EXPECT_TRUE(r.ok()) << r;
}

#include <tarvik/testing/invariants.h>

// Total: the stored total of a state's contents, zero while there is none.
tarvik::code::BigInt Total(const std::map<std::string, std::string>& state) {
  auto it = state.find("total");
  return it == state.end() ? tarvik::code::BigInt(0)
                           : tarvik::code::BigInt::Parse(it->second).value_or(0);
}

// Random sequences of calls from two accounts; after every call the total
// has moved by exactly what a successful add added, and a failed one moved
// nothing. A failure prints the seed and the shortest failing sequence, and
// writes it as a devnode script that replays it against the program.
TEST(@CLASS@Test, TheTotalMovesByExactlyWhatWasAdded) {
  tarvik::testing::InvariantTest t("@NAME@", [] { return std::make_unique<@CLASS@>(); });
  t.Actors({"alice", "bob"});
  t.Operation("add", tarvik::testing::ArgsOf(
                         {{"by", rc::gen::oneOf(tarvik::testing::NumberText(-1000, 1000),
                                                rc::gen::element<std::string>("", "five"))}}));
  t.Invariant("the total moves by exactly what was added",
              [](const tarvik::testing::After& a) -> std::optional<std::string> {
                tarvik::code::BigInt moved = Total(a.state().Dump()) - Total(a.before());
                tarvik::code::BigInt added =
                    a.response().Status == 200
                        ? *tarvik::code::BigInt::Parse(a.step().args.at("by"))
                        : 0;
                if (moved == added) return std::nullopt;
                return "the total moved by " + moved.String() + ", not by " + added.String();
              });
  tarvik::testing::InvariantResult r = t.Run();
  EXPECT_TRUE(r.ok) << r.report;
}
)";

// Repeats the first sums of kTest against the built program. The path build/@NAME@-contract must
// match the build folder in kReadme and the executable target in kCMakeLists.
constexpr std::string_view kScript =
    R"(# devnode --contract @NAME@=build/@NAME@-contract --script @NAME@.devnode
as alice
call @NAME@ add by=5
expect status=200 body=5
call @NAME@ add by=-2
expect status=200 body=3
call @NAME@ add by=five
expect status=500 message="bad by number"
get @NAME@ total
)";

constexpr std::string_view kReadme = R"(# @NAME@

A contract for the tarvik runtime: `@CLASS@` keeps one number in contract
state; `add by=N` adds to it and answers the new total.

Build (the runtime is installed under `@PREFIX@`):

```sh
cmake -S . -B build -G Ninja -DCMAKE_PREFIX_PATH=@PREFIX@ && cmake --build build
```

Test (the unit tests, on an in-memory context):

```sh
ctest --test-dir build --output-on-failure
```

Run (on the local node; the script's `expect` lines make it fail on a
difference):

```sh
devnode --contract @NAME@=build/@NAME@-contract --script @NAME@.devnode
```

Leave out `--script @NAME@.devnode` for the node's shell (`help` lists its
commands).
)";

// Replaces one key after another over the whole text. The search resumes behind the inserted
// value, so a value containing its own key cannot loop, but a later key inside a value is replaced
// in its turn. With tally, @NAME@_lib becomes tally_lib and the search goes on at offset 5. Keys
// must not be empty, since an empty one matches everywhere.
std::string Fill(std::string_view text,
                 const std::vector<std::pair<std::string, std::string>>& vars) {
  std::string out(text);
  for (const auto& [key, value] : vars) {
    for (size_t at = out.find(key); at != std::string::npos;
         at = out.find(key, at + value.size())) {
      out.replace(at, key.size(), value);
    }
  }
  return out;
}

// ClassName: "my_counter" -> "MyCounter".
std::string ClassName(const std::string& name) {
  std::string out;
  // True at the start and after an underscore. The next other character uses it up, even a digit:
  // my_2nd gives My2nd. Underscores are dropped, so a_b and a__b both give AB.
  bool upper = true;
  for (char c : name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

// InstallPrefix: the prefix devnode runs from when it is an installed
// <prefix>/bin/devnode with the runtime's CMake package beside it.
std::string InstallPrefix() {
  // With an error_code, a file system call that fails does not throw but counts as not found. A
  // program at /usr/local/bin/devnode gives /usr/local if the package lies under it; one in a
  // folder not called bin gives "".
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.parent_path().filename() != "bin") return "";
  fs::path prefix = exe.parent_path().parent_path();
  for (const char* lib : {"lib", "lib64", "lib/x86_64-linux-gnu", "lib/aarch64-linux-gnu"}) {
    if (fs::exists(prefix / lib / "cmake/tarvik/tarvikConfig.cmake", ec)) return prefix.string();
  }
  return "";
}

}  // namespace

// Answers "" for a good name, else the message to show. The name goes into file names, CMake
// targets and the class name, so slashes, dots and dashes are refused, and without @ it cannot
// form one of Fill's keys. my_counter passes; 2nd and Tally fail on their first character.
std::string ValidProjectName(const std::string& name) {
  bool ok = !name.empty() && name.size() <= 64 && name[0] >= 'a' && name[0] <= 'z';
  for (char c : name) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
  }
  if (ok) return "";
  return "bad project name \"" + name +
         "\": use a lower-case word of letters, digits and _ that starts with a letter "
         "(at most 64 characters), such as tally or my_counter";
}

// Answers "" once the project is written, else the reason. An existing folder is accepted if it is
// empty. The first file that fails ends the work, and those written before it stay.
std::string WriteProject(const std::string& name, const std::string& dir,
                         const std::string& prefix) {
  if (std::string why = ValidProjectName(name); !why.empty()) return why;
  std::error_code ec;
  fs::path root(dir);
  if (fs::exists(root, ec)) {
    if (!fs::is_directory(root, ec)) return dir + " exists and is not a folder";
    if (!fs::is_empty(root, ec))
      return "folder " + dir + " exists and is not empty; choose a new one";
  }
  // The return value is false for a folder that already exists, so only ec tells a failure.
  fs::create_directories(root, ec);
  if (ec) return "cannot make folder " + dir + ": " + ec.message();

  // @PREFIX@ comes last, so that nothing in an install path is taken for another key. Without a
  // known prefix the project is still written, with a placeholder for the reader to replace.
  std::vector<std::pair<std::string, std::string>> vars = {
      {"@NAME@", name},
      {"@CLASS@", ClassName(name)},
      {"@PREFIX@", prefix.empty() ? "<where tarvik is installed>" : prefix},
  };
  const std::pair<std::string, std::string_view> files[] = {
      {"CMakeLists.txt", kCMakeLists}, {name + ".h", kHeader},
      {name + ".cc", kSource},         {"main.cc", kMain},
      {name + "_test.cc", kTest},      {name + ".devnode", kScript},
      {"README.md", kReadme},
  };
  for (const auto& [file, text] : files) {
    std::ofstream out(root / file, std::ios::binary);
    out << Fill(text, vars);
    // Closed before the test because buffered text may reach the file only now, and a full disk
    // would show only then. The same test catches a file that could not be opened.
    out.close();
    if (!out) return "cannot write " + (root / file).string();
  }
  return "";
}

int NewProjectMain(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args.size() > 2 || args[0] == "-h" || args[0] == "--help") {
    std::cerr << "usage: devnode new NAME [DIR]\n"
                 "  writes a contract project named NAME into DIR (default: ./NAME),\n"
                 "  which must not exist or be empty\n";
    // Help asked for alone exits 0; no arguments, too many, or help with a second argument exit 2.
    // A project that cannot be written exits 1.
    return args.size() == 1 && (args[0] == "-h" || args[0] == "--help") ? 0 : 2;
  }
  const std::string& name = args[0];
  std::string dir = args.size() == 2 ? args[1] : name;
  if (std::string err = WriteProject(name, dir, InstallPrefix()); !err.empty()) {
    std::cerr << "devnode new: " << err << "\n";
    return 1;
  }
  // These names repeat the table in WriteProject; a file added there belongs here too.
  std::cout << "wrote " << dir << "/ (" << name << ".h, " << name << ".cc, main.cc, " << name
            << "_test.cc, " << name << ".devnode, CMakeLists.txt, README.md); next:\n"
            << "  cd " << dir << " && cat README.md\n";
  return 0;
}

}  // namespace tarvik::devnode
