/*
 * Checks a few matcher groups on every platform, with no regcomp needed.
 */
#include "lib/utils/hostport/matchers.h"

#include <gtest/gtest.h>

namespace zelvo::hostport {
namespace {

// The groups on every platform; matchers_posix_test holds them against regcomp.
TEST(MatchersTest, Groups) {
  auto hp = MatchHostWithPort("a:b:2222");
  ASSERT_TRUE(hp.has_value());
  EXPECT_EQ(hp->host, "a:b");
  EXPECT_EQ(hp->port, "2222");
  EXPECT_FALSE(MatchHostWithPort("host:22x").has_value());
  EXPECT_FALSE(MatchHostWithPort("host:").has_value());

  EXPECT_EQ(MatchBracketedHost("[a]b]"), "a]b");
  EXPECT_FALSE(MatchBracketedHost("[]").has_value());

  // The leading ":" cannot start the host, and by lines the port stops at the line break.
  auto ep = MatchEndpoint(":gw.example.com:8443\nrest");
  ASSERT_TRUE(ep.has_value());
  EXPECT_EQ(ep->host, "gw.example.com");
  EXPECT_EQ(ep->port, "8443");
  // The text holds only ":" and line breaks, so no byte can start "[^:]+".
  EXPECT_FALSE(MatchEndpoint("::\n:").has_value());
}

}  // namespace
}  // namespace zelvo::hostport
