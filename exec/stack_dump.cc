#include "exec/stack_dump.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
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

// The function symbols of a module's full symbol table (.symtab), which
// also names internal functions that the dynamic table leaves out. Read
// once per module; empty when the file is stripped or unreadable.
struct FunctionSymbol {
  uintptr_t start;  // relative to the module's load base (for ET_DYN)
  uintptr_t size;
  std::string name;
};

struct ModuleSymbols {
  bool relative = true;                   // ET_DYN: addresses are base-relative
  std::vector<FunctionSymbol> functions;  // sorted by start
};

ModuleSymbols ReadModuleSymbols(const char* path) {
  ModuleSymbols out;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(ElfW(Ehdr)))) {
    close(fd);
    return out;
  }
  auto size = static_cast<size_t>(st.st_size);
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return out;
  const auto* base = static_cast<const unsigned char*>(map);
  const auto* eh = reinterpret_cast<const ElfW(Ehdr)*>(base);
  auto inside = [&](size_t off, size_t len) { return off <= size && len <= size - off; };
  if (memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_shentsize == sizeof(ElfW(Shdr)) &&
      inside(eh->e_shoff, size_t{eh->e_shnum} * sizeof(ElfW(Shdr)))) {
    out.relative = eh->e_type == ET_DYN;
    const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(base + eh->e_shoff);
    for (size_t i = 0; i < eh->e_shnum; ++i) {
      const ElfW(Shdr)& sec = sections[i];
      if (sec.sh_type != SHT_SYMTAB || sec.sh_link >= eh->e_shnum) continue;
      const ElfW(Shdr)& strings = sections[sec.sh_link];
      if (!inside(sec.sh_offset, sec.sh_size) || !inside(strings.sh_offset, strings.sh_size)) {
        continue;
      }
      const auto* syms = reinterpret_cast<const ElfW(Sym)*>(base + sec.sh_offset);
      size_t count = sec.sh_size / sizeof(ElfW(Sym));
      const char* names = reinterpret_cast<const char*>(base + strings.sh_offset);
      for (size_t j = 0; j < count; ++j) {
        const ElfW(Sym)& sym = syms[j];
        if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0 ||
            sym.st_name >= strings.sh_size) {
          continue;
        }
        const char* name = names + sym.st_name;
        out.functions.push_back({sym.st_value, sym.st_size,
                                 std::string(name, strnlen(name, strings.sh_size - sym.st_name))});
      }
    }
  }
  munmap(map, size);
  std::sort(out.functions.begin(), out.functions.end(),
            [](const FunctionSymbol& a, const FunctionSymbol& b) { return a.start < b.start; });
  return out;
}

// LookUpSymbol: the name of the function holding `addr` in the module at
// `path` loaded at `base`, and the offset into it.
bool LookUpSymbol(const char* path, uintptr_t base, uintptr_t addr, std::string* name,
                  uintptr_t* offset) {
  static std::mutex mu;
  static auto* modules = new std::map<std::string, ModuleSymbols>();
  std::lock_guard lock(mu);
  auto it = modules->find(path);
  if (it == modules->end()) it = modules->emplace(path, ReadModuleSymbols(path)).first;
  const ModuleSymbols& m = it->second;
  uintptr_t key = m.relative ? addr - base : addr;
  auto after = std::upper_bound(m.functions.begin(), m.functions.end(), key,
                                [](uintptr_t k, const FunctionSymbol& f) { return k < f.start; });
  if (after == m.functions.begin()) return false;
  const FunctionSymbol& f = *std::prev(after);
  if (key >= f.start + std::max<uintptr_t>(f.size, 1)) return false;
  *name = f.name;
  *offset = key - f.start;
  return true;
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
    uintptr_t offset = 0;
    snprintf(buf, sizeof buf, "  #%zu 0x%016jx ", i, static_cast<uintmax_t>(addr));
    out += buf;
    Dl_info info{};
    if (dladdr(frames[i], &info) != 0) {
      if (info.dli_sname != nullptr) {
        out += Demangle(info.dli_sname);
        snprintf(buf, sizeof buf, "+0x%jx",
                 static_cast<uintmax_t>(addr - reinterpret_cast<uintptr_t>(info.dli_saddr)));
        out += buf;
      } else if (std::string name;
                 info.dli_fname != nullptr &&
                 LookUpSymbol(info.dli_fname, reinterpret_cast<uintptr_t>(info.dli_fbase), addr,
                              &name, &offset)) {
        out += Demangle(name.c_str());
        snprintf(buf, sizeof buf, "+0x%jx", static_cast<uintmax_t>(offset));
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
