#include "exec/stack_dump.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <typeinfo>

namespace tarvik::exec {

void RecordThrow();

namespace {

constexpr int kMaxFrames = 128;

// Trivial type: thread_local storage of it needs no constructor run, so the
// throw hook can use it on any thread at any time.
struct ThrowSlot {
  void* frames[kMaxFrames];
  int count;
};
thread_local ThrowSlot throw_slot;

long CurrentTid() { return static_cast<long>(syscall(SYS_gettid)); }

std::string ThreadName(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

std::string Demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string result(out);
  free(out);  // NOLINT: allocated by the demangler with malloc
  return result;
}

std::string ThreadHeader(long tid, const char* what) {
  std::string id = std::to_string(tid);
  return "thread " + id + " \"" + ThreadName(id) + "\" " + what + ":\n";
}

}  // namespace

// Called by the throw hook only; kept out of line so that the frames it
// leaves out are always itself and the hook.
__attribute__((noinline)) void RecordThrow() {
  // Leave out this function and __cxa_throw.
  void* frames[kMaxFrames + 2];
  int n = backtrace(frames, kMaxFrames + 2);
  int skip = std::min(n, 2);
  throw_slot.count = n - skip;
  std::copy(frames + skip, frames + n, throw_slot.frames);
}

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
      if (info.dli_sname != nullptr) {
        out += Demangle(info.dli_sname);
        snprintf(buf, sizeof buf, "+0x%jx",
                 static_cast<uintmax_t>(addr - reinterpret_cast<uintptr_t>(info.dli_saddr)));
        out += buf;
      } else {
        snprintf(buf, sizeof buf, "?? +0x%jx",
                 static_cast<uintmax_t>(addr - reinterpret_cast<uintptr_t>(info.dli_fbase)));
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

void ResetThrowTrace() { throw_slot.count = 0; }

std::vector<void*> ThrowTrace() {
  return std::vector<void*>(throw_slot.frames, throw_slot.frames + throw_slot.count);
}

std::string DumpAfterThrow(size_t limit) {
  long self = CurrentTid();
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
  if (DIR* dir = opendir("/proc/self/task"); dir != nullptr) {
    std::vector<long> tids;
    while (dirent* entry = readdir(dir)) {
      char* end = nullptr;
      long tid = strtol(entry->d_name, &end, 10);
      if (end != entry->d_name && *end == '\0' && tid != self) tids.push_back(tid);
    }
    closedir(dir);
    std::sort(tids.begin(), tids.end());
    for (long tid : tids) {
      dump += '\n';
      dump += ThreadHeader(tid, "(frames not walked)");
      if (dump.size() > limit) break;
    }
  }
  return CutUtf8(ToValidUtf8(dump), limit);
}

std::string CurrentThreadDump() {
  return ThreadHeader(CurrentTid(), "[running]") + FormatFrames(CaptureStack(1));
}

std::string ToValidUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n <= 0) {
      out += "\xEF\xBF\xBD";
      ++p;
      --left;
      continue;
    }
    out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    p += n;
    left -= n;
  }
  return out;
}

std::string CutUtf8(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t cut = limit;
  // Step back over continuation bytes (10xxxxxx) to a character start.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

}  // namespace tarvik::exec

// The process-wide throw hook. Records the throwing thread's stack, then
// passes the exception on to the next definition (the C++ library's, or a
// sanitizer's interceptor in front of it).
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  tarvik::exec::RecordThrow();
  using ThrowFn = void (*)(void*, std::type_info*, void (*)(void*));
  static ThrowFn next = reinterpret_cast<ThrowFn>(dlsym(RTLD_NEXT, "__cxa_throw"));
  next(object, type, destroy);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1
