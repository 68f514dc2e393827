/*
 * Splits an extender prefix off host text, writes IP addresses in canonical form, and joins a host
 * with a port. Join passes the host through ParseExtenderPrefix, a one-pair bracket strip and
 * CanonicalIP, then brackets any text still holding ":" when a port follows.
 */
#include "lib/utils/hostport/hostport.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "lib/utils/hostport/ip_internal.h"
#include "lib/utils/hostport/matchers.h"

namespace zelvo::hostport {

// A ":" before the first "/" marks an address such as "a:b/host", so no prefix is taken.
std::pair<std::string, std::string> ParseExtenderPrefix(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0) return {"", std::string(text)};
  const std::string_view first = text.substr(0, slash);
  if (first.find(':') != std::string_view::npos) return {"", std::string(text)};
  return {std::string(first), std::string(text.substr(slash + 1))};
}

std::optional<std::string> CanonicalIP(std::string_view text) {
  // The longest text form of an IPv6 address bounds what is read at all.
  constexpr size_t kMaxAddressText = 46;
  if (text.empty() || text.size() > kMaxAddressText || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  if (auto v4 = internal::ParseIPv4(text)) {
    const auto& q = *v4;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", q[0], q[1], q[2], q[3]);
    return std::string(buf);
  }
  auto v6 = internal::ParseIPv6(text);
  if (!v6) return std::nullopt;
  const uint8_t* b = v6->data();
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // An IPv4-mapped address, ::ffff:a.b.c.d, is written as its dotted quad.
  if (std::memcmp(b, kMapped, sizeof kMapped) == 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
    return std::string(buf);
  }
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // The first longest run of two or more zero groups becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A single zero group stays "0".
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    // No colon is added after "::", which already ends in one.
    if (!out.empty() && out.back() != ':') out.push_back(':');
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

std::string Join(std::string_view host, std::string_view port) {
  auto [prefix, rest] = ParseExtenderPrefix(host);
  if (auto inner = MatchBracketedHost(rest)) rest = std::move(*inner);
  if (auto ip = CanonicalIP(rest)) rest = std::move(*ip);
  std::string out;
  if (!prefix.empty()) out = prefix + "/";
  if (port.empty()) {
    out += rest;
  } else if (rest.find(':') != std::string::npos) {
    out += "[" + rest + "]:" + std::string(port);
  } else {
    out += rest + ":" + std::string(port);
  }
  return out;
}

}  // namespace zelvo::hostport
