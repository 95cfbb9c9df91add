#include "tarvik/serve.h"

#include "driver/native/native_driver.h"

namespace tarvik::driver {

void Serve(code::Contract& contract) {
  native::driver d;
  static_cast<code::Driver&>(d).Serve(contract);
}

}  // namespace tarvik::driver
