/*
 * Table tests of Parse on target texts, and a check that Parse takes back what Join writes.
 */
#include "lib/utils/hostport/parse.h"

#include <gtest/gtest.h>

#include "lib/utils/hostport/hostport.h"

namespace zelvo::hostport {
namespace {

struct ParseCase {
  const char* text;
  const char* host;
  const char* port;
};

// Each row is the text, then the expected host, then the expected port. "host:" and "host:ssh"
// keep their colon, since a port needs digits after it. "fe80::1:22" is read as one address, so
// its ":22" is no port.
constexpr ParseCase kParseCases[] = {
    {"host", "host", ""},
    {"host:22", "host", "22"},
    {"host:022", "host", "022"},
    {"host:99999", "host", "99999"},
    {"host:", "host:", ""},
    {"host:ssh", "host:ssh", ""},
    {"a:b:22", "a:b", "22"},
    {"[host]:22", "host", "22"},
    {"10.0.0.1:22", "10.0.0.1", "22"},
    {"[::1]:22", "::1", "22"},
    {"[::1]", "::1", ""},
    {"::1", "::1", ""},
    {"fe80::1:22", "fe80::1:22", ""},
    {"[FE80:0:0:0:0:0:0:1]:22", "fe80::1", "22"},
    {"[::ffff:10.0.0.1]:22", "10.0.0.1", "22"},
    {"ext1/host:2222", "ext1/host", "2222"},
    {"ext1/[fe80::1]:22", "ext1/fe80::1", "22"},
    {"ext1/10.0.0.1", "ext1/10.0.0.1", ""},
    {"a:b/host:22", "a:b/host", "22"},
    {"", "", ""},
    // Beyond the usual forms: an unbracketed address is canonical too, and a
    // prefix with nothing after it keeps its "/".
    {"FE80:0:0:0:0:0:0:1", "fe80::1", ""},
    {"ext1/", "ext1/", ""},
    {"ext1/:22", "ext1/", "22"},
};

TEST(ParseTest, HostTexts) {
  for (const ParseCase& c : kParseCases) {
    auto [host, port] = Parse(c.text);
    EXPECT_EQ(host, c.host) << "text " << c.text;
    EXPECT_EQ(port, c.port) << "text " << c.text;
  }
}

TEST(ParseTest, UndoesJoin) {
  const std::pair<const char*, const char*> joined[] = {
      {"host", "22"}, {"::1", "22"}, {"ext1/fe80::1", "2222"}, {"10.0.0.1", ""}, {"ext1/host", ""},
  };
  for (const auto& [host, port] : joined) {
    // Each pair goes through Join and back through Parse and must come out unchanged, e.g. host
    // "::1" with port "22".
    EXPECT_EQ(Parse(Join(host, port)), std::make_pair(std::string(host), std::string(port))) << host;
  }
}

}  // namespace
}  // namespace zelvo::hostport
