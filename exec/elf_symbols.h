// Function names from a module's full ELF symbol table (.symtab).
//
// dladdr names only the symbols of the dynamic table; functions with
// internal linkage or hidden visibility are missing there even when a
// program links with -rdynamic. The full table of the module's file still
// names them unless the file is stripped.
//
//   Dl_info info;
//   dladdr(addr, &info);
//   auto hit = FindFunctionSymbol(info.dli_fname, base_of(info), addr);
//   if (hit) Print(hit->name, hit->offset);
//
// Each module file is read once (mapped, scanned, unmapped) and its
// function symbols are kept for the life of the process. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarvik::exec {

// FunctionSymbolHit: the raw (mangled) name of a function and how far an
// address lies into it.
struct FunctionSymbolHit {
  std::string name;
  uintptr_t offset = 0;
};

// FindFunctionSymbol: the function holding `addr` in the module whose file
// is `path` and whose load base is `base`; nullopt when the file cannot be
// read, has no .symtab, or names no function there.
std::optional<FunctionSymbolHit> FindFunctionSymbol(const char* path, uintptr_t base,
                                                    uintptr_t addr);

}  // namespace tarvik::exec
