// The address parsers against the C library's inet_pton on the same texts.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/utils/hostport/ip_internal.h"

namespace zelvo::hostport::internal {
namespace {

// Each text goes to both parsers and to inet_pton for both families. Acceptance must agree, and
// when both accept, the bytes must match.
TEST(IpParsersTest, EqualInetPton) {
  // The texts sit at the edges: leading zeros, part or group counts one off, "::" at either end or
  // twice, embedded quads with too little or too much room, a zone suffix, and brackets.
  const char* texts[] = {
      "",
      "0.0.0.0",
      "1.2.3.4",
      "255.255.255.255",
      "256.1.1.1",
      "01.2.3.4",
      "1.2.3",
      "1.2.3.4.5",
      "1..2.3",
      ".1.2.3",
      "1.2.3.",
      "1.2.3.04",
      "1.2.3.0",
      "1.2.3.4 ",
      "a.b.c.d",
      "1234.1.1.1",
      "::",
      "::1",
      "1::",
      ":",
      ":::",
      "1:::2",
      "::1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7::",
      "::2:3:4:5:6:7:8",
      "1:2:3:4:5:6:7:8::",
      "1::2::3",
      "12345::",
      "fffff::",
      "FE80::1",
      "fe80::1%eth0",
      "::ffff:1.2.3.4",
      "::1.2.3.4",
      "1:2:3:4:5:6:1.2.3.4",
      "1:2:3:4:5:6:7:1.2.3.4",
      "1:2:3:4:5:1.2.3.4",
      "::1.2.3",
      "::1.2.3.4:5",
      "1:",
      ":1",
      "1:2",
      "::g",
      "[::1]",
      "2001:db8::1:0:0:1",
      "0:0:0:0:0:0:0:0",
      "::0.0.0.0",
      "1::1.2.3.4",
      "::01.2.3.4",
      "::256.1.2.3",
      "1.2.3.4::",
      "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
      "0000:0:0:0:0:0:0:1",
      "00000::1",
      ":1::",
      "1:2:3:4:5:6::7",
      "::1:2:3:4:5:6:7:8",
  };
  for (const char* t : texts) {
    in_addr v4{};
    // Only a return of 1 counts as acceptance.
    const bool want4 = inet_pton(AF_INET, t, &v4) == 1;
    auto got4 = ParseIPv4(t);
    // ASSERT stops at the first disagreement on acceptance, before any bytes are read from an
    // empty result.
    ASSERT_EQ(got4.has_value(), want4) << '"' << t << '"';
    if (want4) {
      // in_addr and s6_addr hold network byte order, the order the parsers fill their arrays.
      EXPECT_EQ(std::memcmp(got4->data(), &v4, 4), 0) << t;
    }
    in6_addr v6{};
    const bool want6 = inet_pton(AF_INET6, t, &v6) == 1;
    auto got6 = ParseIPv6(t);
    ASSERT_EQ(got6.has_value(), want6) << '"' << t << '"';
    if (want6) {
      EXPECT_EQ(std::memcmp(got6->data(), v6.s6_addr, 16), 0) << t;
    }
  }
}

}  // namespace
}  // namespace zelvo::hostport::internal
