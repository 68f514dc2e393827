/*
 * Splits a target into host and port: the extender prefix comes off first, and the rest is tried
 * as host:port unless the whole of it passes CanonicalIP. The host is then unbracketed, made
 * canonical and given back its prefix.
 */
#include "lib/utils/hostport/parse.h"

#include "lib/utils/hostport/hostport.h"
#include "lib/utils/hostport/matchers.h"

namespace zelvo::hostport {

namespace {

std::string unbracket(std::string host) {
  if (auto inner = MatchBracketedHost(host)) return std::move(*inner);
  return host;
}

}  // namespace

std::pair<std::string, std::string> Parse(std::string_view text) {
  auto [prefix, rest] = ParseExtenderPrefix(text);
  std::string host;
  std::string port;
  auto m = MatchHostWithPort(rest);
  if (!m) {
    host = unbracket(std::move(rest));
  } else if (CanonicalIP(rest)) {
    // An unbracketed IPv6 address may end in ":" and digits; that is no port.
    host = std::move(rest);
  } else {
    // "[::1]:22" gives host "::1" and port "22".
    host = unbracket(std::move(m->host));
    port = std::move(m->port);
  }
  if (auto ip = CanonicalIP(host)) host = std::move(*ip);
  if (!prefix.empty()) host = prefix + "/" + host;
  return {std::move(host), std::move(port)};
}

}  // namespace zelvo::hostport
