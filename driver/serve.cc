#include "tarvik/serve.h"

#include "confine/trap_report.h"
#include "driver/native/native_driver.h"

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

}  // namespace

void Serve(code::Contract& contract) {
  native::driver d;
  static_cast<code::Driver&>(d).Serve(contract);
}

}  // namespace tarvik::driver
