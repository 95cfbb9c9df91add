#include "exec/source_line.h"

#include <elfutils/libdwfl.h>
#include <unistd.h>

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
  return SourceLine{BaseName(file), line};
}

}  // namespace tarvik::exec
