#include "exec/source_line.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tarvik::exec {
namespace {

// Separate debug files are not searched (see the header): the module's own
// DWARF is read when it has some.
int NoSeparateDebugInfo(Dwfl_Module*, void**, const char*, Dwarf_Addr, const char*, const char*,
                        GElf_Word, char**) {
  return -1;
}

const Dwfl_Callbacks kCallbacks = {
    .find_elf = dwfl_linux_proc_find_elf,
    .find_debuginfo = NoSeparateDebugInfo,
    .section_address = dwfl_offline_section_address,
    .debuginfo_path = nullptr,
};

// ReportModules: (re)lists the process's modules from /proc/self/maps.
bool ReportModules(Dwfl* dwfl) {
  dwfl_report_begin(dwfl);
  int failed = dwfl_linux_proc_report(dwfl, getpid());
  return dwfl_report_end(dwfl, nullptr, nullptr) == 0 && failed == 0;
}

std::string BaseName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

// CallSite: the file and line that inlined scope `die` was inlined at.
bool CallSite(Dwarf_Die* unit, Dwarf_Die* die, SourceLine& at) {
  Dwarf_Attribute attr;
  Dwarf_Word file_index = 0;
  Dwarf_Word line = 0;
  Dwarf_Files* files = nullptr;
  size_t file_count = 0;
  if (dwarf_formudata(dwarf_attr(die, DW_AT_call_file, &attr), &file_index) != 0 ||
      dwarf_formudata(dwarf_attr(die, DW_AT_call_line, &attr), &line) != 0 || line == 0 ||
      dwarf_getsrcfiles(unit, &files, &file_count) != 0 || file_index >= file_count) {
    return false;
  }
  const char* file = dwarf_filesrc(files, file_index, nullptr, nullptr);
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
void AddOuterLine(Dwfl_Module* module, uintptr_t pc, SourceLine& at) {
  Dwarf_Addr bias = 0;
  Dwarf_Die* unit = dwfl_module_addrdie(module, pc, &bias);
  if (unit == nullptr) return;
  Dwarf_Die* scopes = nullptr;
  int n = dwarf_getscopes(unit, pc - bias, &scopes);
  Dwarf_Die inlined;
  bool found = false;
  for (int i = 0; i < n && !found; ++i) {
    int tag = dwarf_tag(&scopes[i]);
    if (tag == DW_TAG_subprogram) break;
    if (tag == DW_TAG_inlined_subroutine) {
      inlined = scopes[i];
      found = true;
    }
  }
  free(scopes);  // NOLINT: allocated by libdw with malloc
  // Bounded: inlining is never deeper than this in practice.
  for (int depth = 0; found && depth < 64; ++depth) {
    if (!CallSite(unit, &inlined, at)) return;
    Dwarf_Die* outer = nullptr;
    int m = dwarf_getscopes_die(&inlined, &outer);  // outer[0] is `inlined` itself
    found = false;
    for (int i = 1; i < m; ++i) {
      int tag = dwarf_tag(&outer[i]);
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
  static std::mutex mu;
  static Dwfl* dwfl = nullptr;  // kept for the life of the process
  std::lock_guard lock(mu);
  if (dwfl == nullptr) {
    dwfl = dwfl_begin(&kCallbacks);
    if (dwfl == nullptr) return std::nullopt;
    if (!ReportModules(dwfl)) {
      dwfl_end(dwfl);
      dwfl = nullptr;
      return std::nullopt;
    }
  }
  Dwfl_Module* module = dwfl_addrmodule(dwfl, pc);
  if (module == nullptr) {
    if (!ReportModules(dwfl)) return std::nullopt;
    module = dwfl_addrmodule(dwfl, pc);
    if (module == nullptr) return std::nullopt;
  }
  Dwfl_Line* where = dwfl_module_getsrc(module, pc);
  if (where == nullptr) return std::nullopt;
  int line = 0;
  const char* file = dwfl_lineinfo(where, nullptr, &line, nullptr, nullptr, nullptr);
  if (file == nullptr || file[0] == '\0' || line <= 0) return std::nullopt;
  SourceLine at{BaseName(file), line, "", 0};
  AddOuterLine(module, pc, at);
  return at;
}

}  // namespace tarvik::exec
