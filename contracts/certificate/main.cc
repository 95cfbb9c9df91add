// certificate-contract: serves the deposit certificate contract to the node
// that started this program.
#include <memory>

#include "contracts/certificate/elec_cert.h"
#include "tarvik/serve.h"

int main() {
  std::unique_ptr<tarvik::contracts::certificate::elecCert> contract =
      tarvik::contracts::certificate::newElecCert();
  tarvik::driver::Serve(*contract);
  return 0;
}
