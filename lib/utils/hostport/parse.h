#pragma once
// The target host parser: the inverse of Join for the texts Join writes.
// Pure and thread-safe.

#include <string>
#include <string_view>
#include <utility>

namespace zelvo::hostport {

// Splits a target's host text into {host, port}. The host keeps the extender
// prefix in front ("ext1/host"), loses one pair of enclosing brackets, and is
// written canonically when it is an IP address; the port is the digits after
// the last ":" exactly as written, or "" when the text names none. Every text
// gives a result.
std::pair<std::string, std::string> Parse(std::string_view text);

}  // namespace zelvo::hostport
