#include "lib/utils/hostport/hostport.h"

#include <arpa/inet.h>
#include <regex.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "lib/utils/logging/logging.h"

namespace zelvo::hostport {

struct Regex::Impl {
  regex_t re;
  bool ok = false;
};

Regex::Regex(const char* pattern) : impl_(new Impl) {
  impl_->ok = regcomp(&impl_->re, pattern, REG_EXTENDED) == 0;
  if (!impl_->ok) logging::Fatalf("cannot compile regular expression %q", pattern);
}

Regex::~Regex() {
  if (impl_->ok) regfree(&impl_->re);
  delete impl_;
}

std::optional<std::vector<std::string>> Regex::Match(std::string_view text) const {
  const std::string s(text);
  const size_t groups = impl_->re.re_nsub + 1;
  std::vector<regmatch_t> m(groups);
  m[0].rm_so = 0;
  m[0].rm_eo = static_cast<regoff_t>(s.size());
  if (regexec(&impl_->re, s.c_str(), groups, m.data(), REG_STARTEND) != 0) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(groups);
  for (const auto& g : m) {
    if (g.rm_so < 0) {
      out.emplace_back();
    } else {
      out.emplace_back(s.substr(static_cast<size_t>(g.rm_so), static_cast<size_t>(g.rm_eo - g.rm_so)));
    }
  }
  return out;
}

const Regex& HostWithPortRegex() {
  static const Regex re("^(.*):([0-9]+)$");
  return re;
}

const Regex& BracketedHostRegex() {
  static const Regex re("^[[](.+)[]]$");
  return re;
}

std::pair<std::string, std::string> ParseExtenderPrefix(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0) return {"", std::string(text)};
  const std::string_view first = text.substr(0, slash);
  if (first.find(':') != std::string_view::npos) return {"", std::string(text)};
  return {std::string(first), std::string(text.substr(slash + 1))};
}

std::optional<std::string> CanonicalIP(std::string_view text) {
  // inet_pton needs a terminated text and must not see an embedded NUL.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    char buf[INET_ADDRSTRLEN];
    return std::string(inet_ntop(AF_INET, &v4, buf, sizeof buf));
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  const uint8_t* b = v6.s6_addr;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMapped, sizeof kMapped) == 0) {
    char buf[INET_ADDRSTRLEN];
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
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

std::string Join(std::string_view host, std::string_view port) {
  auto [prefix, rest] = ParseExtenderPrefix(host);
  if (auto m = BracketedHostRegex().Match(rest)) rest = (*m)[1];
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
