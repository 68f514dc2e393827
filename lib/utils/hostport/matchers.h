#pragma once
// Hand-written matchers for the few POSIX extended expressions the suite
// relies on, giving exactly the groups that regcomp's leftmost-longest
// matching gives (a table test on Unix holds them against regcomp). They run
// where no regcomp exists. Pure functions.

#include <optional>
#include <string>
#include <string_view>

namespace zelvo::hostport {

struct HostAndPort {
  std::string host;
  std::string port;
};

// "^(.*):([0-9]+)$": group 1 the host, group 2 the port digits.
std::optional<HostAndPort> MatchHostWithPort(std::string_view text);

// "^[[](.+)[]]$": the text between the brackets.
std::optional<std::string> MatchBracketedHost(std::string_view text);

// The first match of "([^:]+)(:(.+))?": group 1 and group 3 ("" when the
// optional part did not match). By lines: with REG_NEWLINE in the text up to
// its first NUL (as regexec reads a C string); otherwise in the whole text.
enum class EndpointScan { kByLines, kWhole };
std::optional<HostAndPort> MatchEndpoint(std::string_view text, EndpointScan scan = EndpointScan::kByLines);

}  // namespace zelvo::hostport
