#include "exec/stack_dump.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "code/utf8.h"
#include "exec/elf_symbols.h"
#include "exec/thread_list.h"

namespace tarvik::exec {
namespace {

constexpr int kMaxFrames = 128;

std::string Demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string result(out);
  free(out);  // NOLINT: allocated by the demangler with malloc
  return result;
}

std::string ThreadHeader(long tid, const char* what) {
  return "thread " + std::to_string(tid) + " \"" + ThreadName(tid) + "\" " + what + ":\n";
}

}  // namespace

std::vector<void*> CaptureStack(int skip) {
  std::vector<void*> frames(kMaxFrames + 1 + static_cast<size_t>(skip));
  int n = backtrace(frames.data(), static_cast<int>(frames.size()));
  frames.resize(static_cast<size_t>(n));
  // Leave out CaptureStack itself as well.
  size_t drop = std::min(frames.size(), static_cast<size_t>(skip) + 1);
  frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(drop));
  return frames;
}

std::string FormatFrames(const std::vector<void*>& frames) {
  std::string out;
  char buf[64];
  for (size_t i = 0; i < frames.size(); ++i) {
    auto addr = reinterpret_cast<uintptr_t>(frames[i]);
    snprintf(buf, sizeof buf, "  #%zu 0x%016jx ", i, static_cast<uintmax_t>(addr));
    out += buf;
    Dl_info info{};
    if (dladdr(frames[i], &info) != 0) {
      auto base = reinterpret_cast<uintptr_t>(info.dli_fbase);
      std::optional<FunctionSymbolHit> hit;
      if (info.dli_sname == nullptr && info.dli_fname != nullptr) {
        hit = FindFunctionSymbol(info.dli_fname, base, addr);
      }
      if (info.dli_sname != nullptr) {
        out += Demangle(info.dli_sname);
        snprintf(buf, sizeof buf, "+0x%jx",
                 static_cast<uintmax_t>(addr - reinterpret_cast<uintptr_t>(info.dli_saddr)));
        out += buf;
      } else if (hit) {
        out += Demangle(hit->name.c_str());
        snprintf(buf, sizeof buf, "+0x%jx", static_cast<uintmax_t>(hit->offset));
        out += buf;
      } else {
        snprintf(buf, sizeof buf, "?? +0x%jx", static_cast<uintmax_t>(addr - base));
        out += buf;
      }
      if (info.dli_fname != nullptr && info.dli_fname[0] != '\0') {
        out += " (";
        out += info.dli_fname;
        out += ")";
      }
    } else {
      out += "??";
    }
    out += '\n';
  }
  return out;
}

std::string DumpAfterThrow(size_t limit) {
  long self = CurrentThreadId();
  std::vector<void*> frames = ThrowTrace();
  std::string dump;
  if (frames.empty()) {
    dump = ThreadHeader(self, "(failing; stack where the failure was caught)");
    dump += FormatFrames(CaptureStack(1));
  } else {
    dump = ThreadHeader(self, "(failing; stack where the exception was thrown)");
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
