/*
 * Hands one Voting contract to the driver, which serves it.
 */
#include <tarvik/serve.h>

#include "voting.h"

int main() {
  voting::Voting contract;
  tarvik::driver::Serve(contract);
  return 0;
}
