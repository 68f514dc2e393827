#pragma once
// Host texts of SSH targets: an optional extender prefix ("ext1/host"), the
// host, and its port. Pure functions; the two expressions are compiled once
// and only read, so everything here is thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo::hostport {

// A POSIX extended regular expression with leftmost-longest matching.
class Regex {
 public:
  explicit Regex(const char* pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The whole match and its groups (unmatched groups empty), or nothing.
  std::optional<std::vector<std::string>> Match(std::string_view text) const;

 private:
  struct Impl;
  Impl* impl_;
};

// "^(.*):([0-9]+)$": 1 host, 2 port digits.
const Regex& HostWithPortRegex();
// "^[[](.+)[]]$": 1 the text between the brackets.
const Regex& BracketedHostRegex();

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
