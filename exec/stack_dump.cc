#include "exec/stack_dump.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>
#include <typeinfo>

#include "code/utf8.h"
#include "exec/elf_symbols.h"
#include "exec/source_line.h"
#include "exec/thread_list.h"

namespace tarvik::exec {
namespace {

constexpr int kMaxFrames = 128;

// The what() text is cut to this many bytes, so that a huge message cannot
// push the frames out of the dump.
constexpr size_t kExceptionTextLimit = 4096;

std::string Demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string result(out);
  free(out);  // NOLINT: allocated by the demangler with malloc
  return result;
}

// The program's own file: dladdr names the main program by argv[0], which
// may be a bare name found on PATH or a path relative to a folder the
// program has since left.
const std::string& MainProgramName() {
  static const std::string name = [] {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string("??");
    buf[n] = '\0';
    return BaseName(buf);
  }();
  return name;
}

std::string ThreadHeader(long tid, const char* what) {
  return "thread " + std::to_string(tid) + " \"" + ThreadName(tid) + "\" " + what + ":\n";
}

// FailingThreadHeader: the failing thread by name only. The dump is the
// failed call's message, which every node of a chain must answer alike: a
// thread id differs from process to process.
std::string FailingThreadHeader(long tid, const char* what) {
  return "thread \"" + ThreadName(tid) + "\" " + what + ":\n";
}

void AppendHex(std::string& out, const char* prefix, uintptr_t value) {
  char buf[32];
  snprintf(buf, sizeof buf, "%s0x%jx", prefix, static_cast<uintmax_t>(value));
  out += buf;
}

// AppendFrame: the frame line of return address `addr`, without "  #<n> ";
// answers the frame's module and function as named there ("??" unknown).
// Symbols and lines are looked up at addr - 1, inside the call: a call to a
// function that does not return (__cxa_throw) may be the last instruction
// of its function, so that the return address is already the next one's.
struct FrameNames {
  std::string module;
  std::string function;
};
FrameNames AppendFrame(std::string& out, uintptr_t addr) {
  uintptr_t inside = addr - 1;
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(reinterpret_cast<void*>(inside), &info, reinterpret_cast<void**>(&map),
              RTLD_DL_LINKMAP) == 0) {
    out += "??";
    return {"??", "??"};
  }
  auto base = reinterpret_cast<uintptr_t>(info.dli_fbase);
  bool main_program = map != nullptr && (map->l_name == nullptr || map->l_name[0] == '\0');
  const char* file = main_program ? "/proc/self/exe" : info.dli_fname;
  FrameNames names;
  names.module = main_program                           ? MainProgramName()
                 : (file != nullptr && file[0] != '\0') ? BaseName(file)
                                                        : std::string("??");
  out += names.module;
  AppendHex(out, "+", addr - base);
  out += ' ';
  if (info.dli_sname != nullptr) {
    names.function = Demangle(info.dli_sname);
    out += names.function;
    AppendHex(out, "+", addr - reinterpret_cast<uintptr_t>(info.dli_saddr));
  } else if (std::optional<FunctionSymbolHit> hit =
                 file != nullptr ? FindFunctionSymbol(file, base, inside) : std::nullopt) {
    names.function = Demangle(hit->name.c_str());
    out += names.function;
    AppendHex(out, "+", hit->offset + 1);
  } else {
    names.function = "??";
    out += "??";
  }
  if (std::optional<SourceLine> at = FindSourceLine(inside)) {
    out += ' ';
    out += at->file;
    out += ':';
    out += std::to_string(at->line);
    if (at->outer_line > 0) {
      out += " (inlined into ";
      out += at->outer_file;
      out += ':';
      out += std::to_string(at->outer_line);
      out += ')';
    }
  }
  return names;
}

// QualifiedName: a demangled function name without its return type,
// template arguments and parameters ("void std::__invoke_impl<...>(...)"
// gives "std::__invoke_impl").
std::string_view QualifiedName(std::string_view function) {
  std::string_view head = function.substr(0, function.find_first_of("<("));
  size_t space = head.rfind(' ');
  return space == std::string_view::npos ? head : head.substr(space + 1);
}

// OfTheRuntime: a frame of the runtime, the C++ library, gRPC or the system
// rather than of the contract's own code.
bool OfTheRuntime(const FrameNames& frame) {
  static constexpr std::string_view kModules[] = {"libc.so", "libstdc++", "libgcc_s",    "libgrpc",
                                                  "libgpr",  "libabsl",   "libprotobuf", "libtsan",
                                                  "libasan", "libubsan"};
  for (std::string_view m : kModules) {
    if (frame.module.rfind(m, 0) == 0) return true;
  }
  static constexpr std::string_view kNames[] = {"std::",
                                                "__gnu_cxx::",
                                                "__cxxabiv1::",
                                                "__cxa_",
                                                "_Unwind",
                                                "grpc",
                                                "gpr_",
                                                "absl::",
                                                "google::",
                                                "tarvik::exec::",
                                                "tarvik::driver::",
                                                "tarvik::pbrpc::",
                                                "tarvik::code::",
                                                "tarvik::sync::",
                                                "start_thread",
                                                "clone",
                                                "__clone",
                                                "execute_native_thread_routine",
                                                "??"};
  std::string_view name = QualifiedName(frame.function);
  for (std::string_view n : kNames) {
    if (name.rfind(n, 0) == 0) return true;
  }
  return false;
}

// ShowEveryFrame: TARVIK_FULL_STACK=1 keeps the frames a dump would fold.
bool ShowEveryFrame() {
  const char* v = std::getenv("TARVIK_FULL_STACK");
  return v != nullptr && std::string_view(v) == "1";
}

// FormatFailingFrames: the frames from the throw to the contract's
// outermost frame, one line each; the frames of the runtime, the C++
// library and gRPC beyond it (the dispatch that led to the operation) are
// folded into one line. All frames when the contract's code is in none.
std::string FormatFailingFrames(const std::vector<void*>& frames) {
  std::vector<std::string> lines;
  size_t last_own = frames.size();
  for (size_t i = 0; i < frames.size(); ++i) {
    std::string line = "  #" + std::to_string(i) + ' ';
    FrameNames names = AppendFrame(line, reinterpret_cast<uintptr_t>(frames[i]));
    lines.push_back(std::move(line));
    if (!OfTheRuntime(names)) last_own = i;
  }
  size_t shown = frames.size();
  if (last_own < frames.size() && !ShowEveryFrame()) shown = last_own + 1;
  std::string out;
  for (size_t i = 0; i < shown; ++i) {
    out += lines[i];
    out += '\n';
  }
  if (shown < frames.size()) {
    size_t folded = frames.size() - shown;
    out += "  #" + std::to_string(shown) + "-#" + std::to_string(frames.size() - 1) + " " +
           std::to_string(folded) + (folded == 1 ? " frame" : " frames") +
           " of the runtime, the C++ library and gRPC (TARVIK_FULL_STACK=1 shows them)\n";
  }
  return out;
}

}  // namespace

std::vector<void*> CaptureStack(int skip) {
  std::vector<void*> frames(kMaxFrames + 1 + static_cast<size_t>(skip));
  int n = backtrace(frames.data(), static_cast<int>(frames.size()));
  frames.resize(static_cast<size_t>(n));
  // Leave out CaptureStack itself as well, and any frame a sanitizer's
  // interceptor of backtrace puts in front of it.
  size_t own = 0;
  for (size_t i = 0; i < std::min<size_t>(frames.size(), 4); ++i) {
    Dl_info info;
    if (dladdr(frames[i], &info) != 0 && info.dli_saddr == reinterpret_cast<void*>(&CaptureStack)) {
      own = i;
    }
  }
  size_t drop = std::min(frames.size(), own + static_cast<size_t>(skip) + 1);
  frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(drop));
  return frames;
}

std::string FormatFrames(const std::vector<void*>& frames) {
  std::string out;
  for (size_t i = 0; i < frames.size(); ++i) {
    out += "  #" + std::to_string(i) + ' ';
    (void)AppendFrame(out, reinterpret_cast<uintptr_t>(frames[i]));
    out += '\n';
  }
  return out;
}

std::string DescribeCurrentException() {
  // Null both when nothing is being handled and for a foreign exception;
  // only then is there nothing to rethrow.
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown exception";
  std::string out = Demangle(type->name());
  // A rethrow goes through __cxa_rethrow, not the throw hook, so the
  // recorded traces stay as they are.
  try {
    throw;
  } catch (const std::exception& e) {
    const char* text = e.what();
    std::string_view what = text != nullptr ? std::string_view(text) : std::string_view();
    out += ": ";
    if (what.size() > kExceptionTextLimit) {
      out +=
          code::CutUTF8(code::RepairUTF8(what.substr(0, kExceptionTextLimit)), kExceptionTextLimit);
      out += " [cut]";
    } else {
      out += what;
    }
  } catch (...) {
  }
  return out;
}

std::string DumpAfterThrow(size_t limit) {
  long self = CurrentThreadId();
  std::string dump = DescribeCurrentException();
  dump += '\n';
  std::vector<void*> frames = CurrentExceptionThrowTrace();
  if (frames.empty()) {
    dump += FailingThreadHeader(
        self, "(failing; trace at the throw unavailable; stack where the failure was caught)");
    dump += FormatFrames(CaptureStack(1));
  } else {
    dump += FailingThreadHeader(self, "(failing; stack where the exception was thrown)");
    dump += FormatFailingFrames(frames);
  }
  // The other threads, by id and name, on one line, on request only: which
  // threads a program has, and their ids, differ from node to node. See the
  // header for why without frames.
  std::vector<long> others = ShowEveryFrame() ? OtherThreadIds() : std::vector<long>{};
  if (!others.empty()) {
    dump += "other threads (frames not walked):";
    for (size_t i = 0; i < others.size() && dump.size() <= limit; ++i) {
      dump +=
          (i == 0 ? " " : ", ") + std::to_string(others[i]) + " \"" + ThreadName(others[i]) + "\"";
    }
  }
  // A message has no line after its last: no final newline.
  while (!dump.empty() && dump.back() == '\n') dump.pop_back();
  return std::string(code::CutUTF8(code::RepairUTF8(dump), limit));
}

std::string CurrentThreadDump() {
  return ThreadHeader(CurrentThreadId(), "[running]") + FormatFrames(CaptureStack(1));
}

}  // namespace tarvik::exec
