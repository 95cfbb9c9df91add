// The broken counter as a program, so a script the invariant kit writes can
// be replayed through devnode.
#include <tarvik/serve.h>

#include "testing/testdata/broken_counter.h"

int main() {
  tarvik::testing::testdata::BrokenCounter contract;
  tarvik::driver::Serve(contract);
  return 0;
}
