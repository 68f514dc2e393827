#pragma once
// Host texts of SSH targets: an optional extender prefix ("ext1/host"), the
// host, and its port. Pure functions, thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zelvo::hostport {

// Splits "ext/rest" into {"ext", "rest"} when the part before the first "/"
// is non-empty and holds no ":"; otherwise {"", text}.
std::pair<std::string, std::string> ParseExtenderPrefix(std::string_view text);

// Joins host (which may carry an extender prefix and brackets) and port (may
// be empty); IP addresses are written in their canonical form, hosts with ":"
// in brackets when a port follows.
std::string Join(std::string_view host, std::string_view port);

// The canonical text of an IPv4 or IPv6 address (IPv4-mapped as dotted quad,
// IPv6 per RFC 5952), or nothing when `text` is not an IP address.
std::optional<std::string> CanonicalIP(std::string_view text);

}  // namespace zelvo::hostport
