// points-contract: serves the points token contract to the node that started
// this program.
#include <memory>

#include "contracts/points/erc20.h"
#include "tarvik/serve.h"

int main() {
  std::unique_ptr<tarvik::contracts::points::erc20> contract =
      tarvik::contracts::points::newERC20();
  tarvik::driver::Serve(*contract);
  return 0;
}
