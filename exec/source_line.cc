#include "exec/source_line.h"

#include <dlfcn.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "sync/mutex.h"

namespace tarvik::exec {
namespace {

// The functions of libdw that are used, loaded with the library when the
// first line is looked up (see the header for why not at start-up).
#define TARVIK_LIBDW_FUNCTIONS(X) \
  X(dwfl_begin)                   \
  X(dwfl_end)                     \
  X(dwfl_report_begin)            \
  X(dwfl_report_end)              \
  X(dwfl_linux_proc_report)       \
  X(dwfl_linux_proc_find_elf)     \
  X(dwfl_offline_section_address) \
  X(dwfl_addrmodule)              \
  X(dwfl_module_getsrc)           \
  X(dwfl_lineinfo)                \
  X(dwfl_module_addrdie)          \
  X(dwarf_getscopes)              \
  X(dwarf_getscopes_die)          \
  X(dwarf_tag)                    \
  X(dwarf_attr)                   \
  X(dwarf_formudata)              \
  X(dwarf_getsrcfiles)            \
  X(dwarf_filesrc)

struct Libdw {
#define TARVIK_LIBDW_MEMBER(name) decltype(&::name) name = nullptr;
  TARVIK_LIBDW_FUNCTIONS(TARVIK_LIBDW_MEMBER)
#undef TARVIK_LIBDW_MEMBER
};

// LoadLibdw: the library's functions; nullptr when it or one of them is
// missing. Loaded once and kept.
const Libdw* LoadLibdw() {
  static const Libdw* loaded = []() -> const Libdw* {
    void* handle = dlopen("libdw.so.1", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    auto* dw = new Libdw();
    bool complete = true;
#define TARVIK_LIBDW_LOAD(name)                                         \
  dw->name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
  complete = complete && dw->name != nullptr;
    TARVIK_LIBDW_FUNCTIONS(TARVIK_LIBDW_LOAD)
#undef TARVIK_LIBDW_LOAD
    if (!complete) {
      delete dw;
      return nullptr;
    }
    return dw;
  }();
  return loaded;
}

// Separate debug files are not searched (see the header): the module's own
// DWARF is read when it has some.
int NoSeparateDebugInfo(Dwfl_Module*, void**, const char*, Dwarf_Addr, const char*, const char*,
                        GElf_Word, char**) {
  return -1;
}

// ReportModules: (re)lists the process's modules from /proc/self/maps.
bool ReportModules(const Libdw& dw, Dwfl* dwfl) {
  dw.dwfl_report_begin(dwfl);
  int failed = dw.dwfl_linux_proc_report(dwfl, getpid());
  return dw.dwfl_report_end(dwfl, nullptr, nullptr) == 0 && failed == 0;
}

// CallSite: the file and line that inlined scope `die` was inlined at.
bool CallSite(const Libdw& dw, Dwarf_Die* unit, Dwarf_Die* die, SourceLine& at) {
  Dwarf_Attribute attr;
  Dwarf_Word file_index = 0;
  Dwarf_Word line = 0;
  Dwarf_Files* files = nullptr;
  size_t file_count = 0;
  if (dw.dwarf_formudata(dw.dwarf_attr(die, DW_AT_call_file, &attr), &file_index) != 0 ||
      dw.dwarf_formudata(dw.dwarf_attr(die, DW_AT_call_line, &attr), &line) != 0 || line == 0 ||
      dw.dwarf_getsrcfiles(unit, &files, &file_count) != 0 || file_index >= file_count) {
    return false;
  }
  const char* file = dw.dwarf_filesrc(files, file_index, nullptr, nullptr);
  if (file == nullptr) return false;
  at.outer_file = BaseName(file);
  at.outer_line = static_cast<int>(line);
  return true;
}

// AddOuterLine: when `pc` lies in inlined code, the call site of the
// outermost inlined code, which is a line of the function that holds `pc`.
// dwarf_getscopes follows an inlined scope into its abstract definition, so
// the concrete scopes around each inlined one are walked with
// dwarf_getscopes_die, out to the enclosing function.
void AddOuterLine(const Libdw& dw, Dwfl_Module* module, uintptr_t pc, SourceLine& at) {
  Dwarf_Addr bias = 0;
  Dwarf_Die* unit = dw.dwfl_module_addrdie(module, pc, &bias);
  if (unit == nullptr) return;
  Dwarf_Die* scopes = nullptr;
  int n = dw.dwarf_getscopes(unit, pc - bias, &scopes);
  Dwarf_Die inlined;
  bool found = false;
  for (int i = 0; i < n && !found; ++i) {
    int tag = dw.dwarf_tag(&scopes[i]);
    if (tag == DW_TAG_subprogram) break;
    if (tag == DW_TAG_inlined_subroutine) {
      inlined = scopes[i];
      found = true;
    }
  }
  free(scopes);  // NOLINT: allocated by libdw with malloc
  // Bounded: inlining is never deeper than this in practice.
  for (int depth = 0; found && depth < 64; ++depth) {
    if (!CallSite(dw, unit, &inlined, at)) return;
    Dwarf_Die* outer = nullptr;
    int m = dw.dwarf_getscopes_die(&inlined, &outer);  // outer[0] is `inlined` itself
    found = false;
    for (int i = 1; i < m; ++i) {
      int tag = dw.dwarf_tag(&outer[i]);
      if (tag == DW_TAG_subprogram) break;
      if (tag == DW_TAG_inlined_subroutine) {
        inlined = outer[i];
        found = true;
        break;
      }
    }
    free(outer);  // NOLINT: allocated by libdw with malloc
  }
}

}  // namespace

std::optional<SourceLine> FindSourceLine(uintptr_t pc) {
  static sync::Mutex mu;
  static Dwfl* dwfl TARVIK_GUARDED_BY(mu) = nullptr;  // kept for the life of the process
  static Dwfl_Callbacks callbacks TARVIK_GUARDED_BY(mu){};
  sync::MutexLock lock(&mu);
  const Libdw* loaded = LoadLibdw();
  if (loaded == nullptr) return std::nullopt;
  const Libdw& dw = *loaded;
  if (dwfl == nullptr) {
    callbacks.find_elf = dw.dwfl_linux_proc_find_elf;
    callbacks.find_debuginfo = NoSeparateDebugInfo;
    callbacks.section_address = dw.dwfl_offline_section_address;
    dwfl = dw.dwfl_begin(&callbacks);
    if (dwfl == nullptr) return std::nullopt;
    if (!ReportModules(dw, dwfl)) {
      dw.dwfl_end(dwfl);
      dwfl = nullptr;
      return std::nullopt;
    }
  }
  Dwfl_Module* module = dw.dwfl_addrmodule(dwfl, pc);
  if (module == nullptr) {
    if (!ReportModules(dw, dwfl)) return std::nullopt;
    module = dw.dwfl_addrmodule(dwfl, pc);
    if (module == nullptr) return std::nullopt;
  }
  Dwfl_Line* where = dw.dwfl_module_getsrc(module, pc);
  if (where == nullptr) return std::nullopt;
  int line = 0;
  const char* file = dw.dwfl_lineinfo(where, nullptr, &line, nullptr, nullptr, nullptr);
  if (file == nullptr || file[0] == '\0' || line <= 0) return std::nullopt;
  SourceLine at{BaseName(file), line, "", 0};
  AddOuterLine(dw, module, pc, at);
  return at;
}

std::string BaseName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

}  // namespace tarvik::exec
