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

std::string BaseName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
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

void AppendHex(std::string& out, const char* prefix, uintptr_t value) {
  char buf[32];
  snprintf(buf, sizeof buf, "%s0x%jx", prefix, static_cast<uintmax_t>(value));
  out += buf;
}

// AppendFrame: the frame line of return address `addr`, without "  #<n> ".
// Symbols and lines are looked up at addr - 1, inside the call: a call to a
// function that does not return (__cxa_throw) may be the last instruction
// of its function, so that the return address is already the next one's.
void AppendFrame(std::string& out, uintptr_t addr) {
  uintptr_t inside = addr - 1;
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(reinterpret_cast<void*>(inside), &info, reinterpret_cast<void**>(&map),
              RTLD_DL_LINKMAP) == 0) {
    out += "??";
    return;
  }
  auto base = reinterpret_cast<uintptr_t>(info.dli_fbase);
  bool main_program = map != nullptr && (map->l_name == nullptr || map->l_name[0] == '\0');
  const char* file = main_program ? "/proc/self/exe" : info.dli_fname;
  out += main_program                           ? MainProgramName()
         : (file != nullptr && file[0] != '\0') ? BaseName(file)
                                                : std::string("??");
  AppendHex(out, "+", addr - base);
  out += ' ';
  if (info.dli_sname != nullptr) {
    out += Demangle(info.dli_sname);
    AppendHex(out, "+", addr - reinterpret_cast<uintptr_t>(info.dli_saddr));
  } else if (std::optional<FunctionSymbolHit> hit =
                 file != nullptr ? FindFunctionSymbol(file, base, inside) : std::nullopt) {
    out += Demangle(hit->name.c_str());
    AppendHex(out, "+", hit->offset + 1);
  } else {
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
    AppendFrame(out, reinterpret_cast<uintptr_t>(frames[i]));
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
    dump += ThreadHeader(
        self, "(failing; trace at the throw unavailable; stack where the failure was caught)");
    dump += FormatFrames(CaptureStack(1));
  } else {
    dump += ThreadHeader(self, "(failing; stack where the exception was thrown)");
    dump += FormatFrames(frames);
  }
  // The other threads, by id and name; see the header for why without frames.
  for (long tid : OtherThreadIds()) {
    dump += '\n';
    dump += ThreadHeader(tid, "(frames not walked)");
    if (dump.size() > limit) break;
  }
  return std::string(code::CutUTF8(code::RepairUTF8(dump), limit));
}

std::string CurrentThreadDump() {
  return ThreadHeader(CurrentThreadId(), "[running]") + FormatFrames(CaptureStack(1));
}

}  // namespace tarvik::exec
