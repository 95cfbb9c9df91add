// Serve: the entry function of a contract program.
//
//   int main() {
//     MyContract contract;
//     tarvik::driver::Serve(contract);
//   }
//
// Reads TARVIK_CHAIN_ADDR, TARVIK_CODE_PORT and TARVIK_PING_TIMEOUT, connects
// to the node, serves the contract on 127.0.0.1 and returns when the program
// is to stop (a signal or the node's pings ceasing). A start-up failure ends
// the process with status 2. `contract` must outlive the call.
#pragma once

namespace tarvik::code {
class Contract;
}

namespace tarvik::driver {

void Serve(code::Contract& contract);

}  // namespace tarvik::driver
