/*
 * Table tests for splitting off an extender prefix and for joining a host with a port, covering
 * canonical IP forms, brackets and texts that are not addresses.
 */
#include "lib/utils/hostport/hostport.h"

#include <gtest/gtest.h>

namespace zelvo::hostport {
namespace {

TEST(HostportTest, ParseExtenderPrefix) {
  struct Case {
    const char *in, *prefix, *rest;
  };
  // A leading "/", or a ":" before the first "/" as in "[::1]/x", leaves the text whole; otherwise
  // only the first "/" splits.
  const Case cases[] = {
      {"ext1/host", "ext1", "host"},
      {"host", "", "host"},
      {"/host", "", "/host"},
      {"ext1/", "ext1", ""},
      {"a:b/host", "", "a:b/host"},
      {"ext1/host/x", "ext1", "host/x"},
      {"ext1/[::1]:22", "ext1", "[::1]:22"},
      {"", "", ""},
      {"[::1]/x", "", "[::1]/x"},
  };
  for (const auto& c : cases) {
    auto [prefix, rest] = ParseExtenderPrefix(c.in);
    EXPECT_EQ(prefix, c.prefix) << c.in;
    EXPECT_EQ(rest, c.rest) << c.in;
  }
}

TEST(HostportTest, Join) {
  struct Case {
    const char *host, *port, *want;
  };
  const Case cases[] = {
      {"host", "22", "host:22"},
      {"::1", "22", "[::1]:22"},
      {"[::1]", "22", "[::1]:22"},
      {"[::1]", "", "::1"},
      {"ext1/10.0.0.1", "2222", "ext1/10.0.0.1:2222"},
      {"ext1/FE80:0:0:0:0:0:0:1", "22", "ext1/[fe80::1]:22"},
      {"::ffff:10.0.0.1", "22", "10.0.0.1:22"},
      {"2001:db8:0:1:1:1:1:1", "22", "[2001:db8:0:1:1:1:1:1]:22"},
      {"host", "", "host"},
      {"2001:0db8:0000:0000:0001:0000:0000:0001", "", "2001:db8::1:0:0:1"},
      {"0:0:0:0:0:0:0:0", "", "::"},
      {"::1.2.3.4", "", "::102:304"},
      {"010.0.0.1", "22", "010.0.0.1:22"},
      {"fe80::1%eth0", "22", "[fe80::1%eth0]:22"},
      {"[host]", "22", "host:22"},
      {"[]", "22", "[]:22"},
      {"ext/[fe80::1]", "", "ext/fe80::1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Join(c.host, c.port), c.want) << c.host << " " << c.port;
}

}  // namespace
}  // namespace zelvo::hostport
