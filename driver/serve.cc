#include "tarvik/serve.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "confine/trap_report.h"
#include "driver/native/native_driver.h"
#include "exec/dispatch.h"

namespace tarvik::driver {
namespace {

// A program run by tarvik-confine is stopped by SIGSYS when it makes a call
// only an attack makes. The launcher's own handler is gone after its exec,
// so the runtime installs the one that names the call, as early as it can:
// while the program is initialised, before main.
[[maybe_unused]] const bool trap_report_installed = [] {
  confine::InstallTrapReport();
  return true;
}();

// ListExports: a tool (devnode, when a call names a method the contract
// lacks) asks which methods there are without starting a node. Nothing of
// the serving is touched: no socket, no signal handler, no thread.
[[noreturn]] void ListExports(const code::Contract& contract) {
  for (const std::string& name : exec::CallableMethods(contract)) {
    std::fputs(name.c_str(), stdout);
    std::fputc('\n', stdout);
  }
  bool written = std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
  std::exit(written ? 0 : 1);
}

}  // namespace

void Serve(code::Contract& contract) {
  const char* list = std::getenv("TARVIK_LIST_EXPORTS");
  if (list != nullptr && std::string(list) == "1") ListExports(contract);
  native::driver d;
  static_cast<code::Driver&>(d).Serve(contract);
}

}  // namespace tarvik::driver
