// The texts the launcher reads: sizes of its options and the ports of the
// environment a node gives the program.
#pragma once

#include <cstdint>
#include <string_view>

#include "tarvik/err.h"

namespace tarvik::confine {

// ParseSize: bytes from a whole number with an optional K, M or G (powers
// of 1024), e.g. "512K", "64M", "2G", "4096".
code::Result<uint64_t> ParseSize(std::string_view text);

// ParsePort: a whole number from 0 to 65535.
code::Result<int> ParsePort(std::string_view text);

// NodePortOf: the port of the node address in TARVIK_CHAIN_ADDR
// ("tcp://127.0.0.1:7000", "tcp://[::1]:7000"), the address the program
// itself dials. The runtime checks the whole address when the program
// starts; here only the port is read, and a port misread can only keep the
// program from reaching its node (it is then the one port Landlock lets it
// connect to), never open another.
code::Result<int> NodePortOf(std::string_view chain_addr);

}  // namespace tarvik::confine
