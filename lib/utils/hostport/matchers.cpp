#include "lib/utils/hostport/matchers.h"

#include <algorithm>

namespace zelvo::hostport {
namespace {

// What "." matches in these expressions: any byte but NUL (and, with
// REG_NEWLINE, but a line break).
bool anyByte(char c) { return c != '\0'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<HostAndPort> MatchHostWithPort(std::string_view text) {
  // The digits after the colon hold no colon, so only the last colon can start
  // the port; ".*" then takes everything before it.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (port.empty() || !std::all_of(port.begin(), port.end(), digit)) return std::nullopt;
  if (!std::all_of(host.begin(), host.end(), anyByte)) return std::nullopt;
  return HostAndPort{std::string(host), std::string(port)};
}

std::optional<std::string> MatchBracketedHost(std::string_view text) {
  if (text.size() < 3 || text.front() != '[' || text.back() != ']') return std::nullopt;
  const std::string_view inner = text.substr(1, text.size() - 2);
  if (!std::all_of(inner.begin(), inner.end(), anyByte)) return std::nullopt;
  return std::string(inner);
}

std::optional<HostAndPort> MatchEndpoint(std::string_view text, EndpointScan scan) {
  const bool byLines = scan == EndpointScan::kByLines;
  if (byLines) {
    if (const size_t nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
  }
  // By lines neither "[^:]" nor "." matches a line break.
  const auto hostByte = [byLines](char c) { return c != ':' && !(byLines && c == '\n'); };
  const auto portByte = [byLines](char c) { return anyByte(c) && !(byLines && c == '\n'); };
  // Leftmost: the first byte that can start "[^:]+"; longest: the whole run.
  const auto begin = std::find_if(text.begin(), text.end(), hostByte);
  if (begin == text.end()) return std::nullopt;
  const auto end = std::find_if_not(begin, text.end(), hostByte);
  HostAndPort out{std::string(begin, end), ""};
  if (end != text.end() && *end == ':' && end + 1 != text.end() && portByte(end[1])) {
    out.port.assign(end + 1, std::find_if_not(end + 1, text.end(), portByte));
  }
  return out;
}

}  // namespace zelvo::hostport
