/*
 * Maps an address in a loaded module to the function holding it. A lookup takes a process-wide
 * mutex, scans the module's file on the first request for its path, and binary-searches the sorted
 * list kept in a static map. The file stays mapped only during the scan; names are copied out, so
 * nothing kept points into the mapping.
 */
#include "exec/elf_symbols.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <vector>

#include "sync/mutex.h"

namespace tarvik::exec {
namespace {

struct FunctionSymbol {
  uintptr_t start;  // relative to the module's load base (for ET_DYN)
  uintptr_t size;
  std::string name;
};

struct ModuleSymbols {
  bool relative = true;                   // ET_DYN: addresses are base-relative
  std::vector<FunctionSymbol> functions;  // sorted by start
};

// ReadModuleSymbols: the function symbols of the file at `path`; empty when
// the file is stripped or unreadable.
ModuleSymbols ReadModuleSymbols(const char* path) {
  ModuleSymbols out;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  // The header is read straight from the mapping, so a file too short to hold one is turned away
  // first. This also covers a reported size of 0, which mmap refuses.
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
  // Subtracting keeps a huge offset plus length from wrapping round: with size 100, off 90 and len
  // 20, the test 20 <= 10 fails.
  auto inside = [&](size_t off, size_t len) { return off <= size && len <= size - off; };
  if (memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_shentsize == sizeof(ElfW(Shdr)) &&
      inside(eh->e_shoff, size_t{eh->e_shnum} * sizeof(ElfW(Shdr)))) {
    out.relative = eh->e_type == ET_DYN;
    const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(base + eh->e_shoff);
    for (size_t i = 0; i < eh->e_shnum; ++i) {
      const ElfW(Shdr)& sec = sections[i];
      // For a symbol table, sh_link is the index of the section holding its names, so it is
      // checked before it is used as one.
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
        // strnlen stops at the end of the string table even when the last name has no terminator.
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

}  // namespace

std::optional<FunctionSymbolHit> FindFunctionSymbol(const char* path, uintptr_t base,
                                                    uintptr_t addr) {
  static sync::Mutex mu;
  static auto* modules TARVIK_PT_GUARDED_BY(mu) = new std::map<std::string, ModuleSymbols>();
  sync::MutexLock lock(&mu);
  auto it = modules->find(path);
  // A failed read is stored as an empty list too, so that path is not tried again.
  if (it == modules->end()) it = modules->emplace(path, ReadModuleSymbols(path)).first;
  const ModuleSymbols& m = it->second;
  uintptr_t key = m.relative ? addr - base : addr;
  // Finds the first function starting above key; the one before it is the only candidate. With
  // starts 0x100 and 0x200, key 0x180 gives 0x100.
  auto after = std::upper_bound(m.functions.begin(), m.functions.end(), key,
                                [](uintptr_t k, const FunctionSymbol& f) { return k < f.start; });
  if (after == m.functions.begin()) return std::nullopt;
  const FunctionSymbol& f = *std::prev(after);
  // A symbol of size 0 counts as one byte long, so it matches at its exact start.
  if (key >= f.start + std::max<uintptr_t>(f.size, 1)) return std::nullopt;
  return FunctionSymbolHit{f.name, key - f.start};
}

}  // namespace tarvik::exec
