#pragma once
// The platform part of the probe: a bare TCP connect.

#include <chrono>
#include <string>

namespace zelvo::httpsprobe::internal {

// True when a TCP connection to one of the host's addresses and the port
// opens within `timeout` (all addresses together); an empty host is the
// loopback address.
bool TcpReachable(const std::string& host, const std::string& port, std::chrono::milliseconds timeout);

}  // namespace zelvo::httpsprobe::internal
