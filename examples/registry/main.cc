/*
 * Hands one Registry to the driver, which serves it.
 */
#include <tarvik/serve.h>

#include "registry.h"

int main() {
  registry::Registry contract;
  tarvik::driver::Serve(contract);
  return 0;
}
