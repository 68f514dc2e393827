// The SOCKS5 messages of the websocket's proxy dial. Every answer is checked
// for its version and length before a byte of it is trusted.

#include <arpa/inet.h>

#include <array>

#include "lib/base/format.h"
#include "lib/secsh/agent/proxyconn/proxy-connection_internal.h"

namespace zelvo::agent::proxyconn_internal::socks5 {
namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kNoAuthentication = 0;
constexpr uint8_t kUserPassword = 2;
// The proxy's answer when none of the offered methods suit it.
constexpr uint8_t kNoAcceptableMethod = 0xFF;
constexpr uint8_t kConnect = 1;
constexpr uint8_t kIPv4 = 1, kName = 3, kIPv6 = 4;

std::string replyText(uint8_t code) {
  static constexpr std::array<const char*, 9> kTexts = {"succeeded",
                                                        "general SOCKS server failure",
                                                        "connection not allowed by ruleset",
                                                        "network unreachable",
                                                        "host unreachable",
                                                        "connection refused",
                                                        "TTL expired",
                                                        "command not supported",
                                                        "address type not supported"};
  // The table is indexed by the reply code: 5 gives "connection refused", and 9 gives "unknown
  // reply code 9".
  if (code < kTexts.size()) return kTexts[code];
  return Format("unknown reply code %d", code);
}

}  // namespace

Bytes Greeting(bool withCredentials) {
  // The greeting is the version, the method count, then the methods: four bytes offering no
  // authentication and user/password, or three offering no authentication alone.
  if (withCredentials) return {kVersion, 2, kNoAuthentication, kUserPassword};
  return {kVersion, 1, kNoAuthentication};
}

Result<uint8_t> ChosenMethod(ByteView answer, bool withCredentials) {
  if (answer.size() != 2 || answer[0] != kVersion) return Fail("socks5: the proxy does not speak SOCKS5");
  // An offered method passes. User/password chosen when no credentials were offered falls through
  // to the failure below, like any other method not offered.
  if (answer[1] == kNoAuthentication || (withCredentials && answer[1] == kUserPassword)) return answer[1];
  if (answer[1] == kNoAcceptableMethod) return Fail("socks5: the proxy accepts none of our authentication methods");
  return Fail(Format("socks5: the proxy chose an authentication method not offered (%d)", answer[1]));
}

Result<Bytes> PasswordRequest(std::string_view user, std::string_view password) {
  // Each length travels in one byte, so neither may exceed 255, and the user name may not be
  // empty.
  if (user.empty() || user.size() > 255 || password.size() > 255) {
    return Fail("socks5: user name and password must be 1 to 255 and 0 to 255 bytes");
  }
  // The password exchange has its own version, 1. For example, user "bob" with no password gives
  // 1, 3, 'b', 'o', 'b', 0.
  Bytes out{1, static_cast<uint8_t>(user.size())};
  out.insert(out.end(), user.begin(), user.end());
  out.push_back(static_cast<uint8_t>(password.size()));
  out.insert(out.end(), password.begin(), password.end());
  return out;
}

Status PasswordAccepted(ByteView answer) {
  if (answer.size() != 2 || answer[0] != 1) return Fail("socks5: malformed answer to the password");
  // Any status but zero is a refusal.
  if (answer[1] != 0) return Fail("socks5: the proxy refused the user name and password");
  return {};
}

Result<Bytes> ConnectRequest(std::string_view host, uint16_t port) {
  // The version, the command, then a reserved zero byte.
  Bytes out{kVersion, kConnect, 0};
  const std::string text(host);
  uint8_t address[16];
  // IPv4 text is sent as four bytes and IPv6 text as sixteen; anything else goes as a name behind
  // its length byte.
  if (inet_pton(AF_INET, text.c_str(), address) == 1) {
    out.push_back(kIPv4);
    out.insert(out.end(), address, address + 4);
  } else if (inet_pton(AF_INET6, text.c_str(), address) == 1) {
    out.push_back(kIPv6);
    out.insert(out.end(), address, address + 16);
  } else {
    // An empty name fails here, as does one over 255 bytes.
    if (host.empty() || host.size() > 255) return Fail(Format("socks5: host name %q is too long", host));
    out.push_back(kName);
    out.push_back(static_cast<uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  // The port goes in network order: 443 is sent as 1, 187.
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port & 0xFF));
  return out;
}

// From the reply's first five bytes (version, status, reserved, address type, and the first byte
// of the address or the name's length), works out the length of the whole reply, so the caller
// reads exactly the rest.
Result<size_t> ReplyLength(ByteView first) {
  if (first.size() < 5 || first[0] != kVersion) return Fail("socks5: malformed answer to the CONNECT");
  if (first[1] != 0) return Fail("socks5: the proxy refused the tunnel: " + replyText(first[1]));
  switch (first[3]) {
    case kIPv4:
      return size_t{4 + 4 + 2};
    case kIPv6:
      return size_t{4 + 16 + 2};
    case kName:
      // For a name, first[4] is its length byte, so a 12-byte name gives 5 + 12 + 2 = 19 bytes.
      return size_t{4 + 1} + first[4] + 2;
    default:
      return Fail(Format("socks5: the proxy answered with the address type %d", first[3]));
  }
}

}  // namespace zelvo::agent::proxyconn_internal::socks5
