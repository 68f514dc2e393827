// The hand-written matchers against glibc's regcomp on the same texts: the
// same answer and the same groups for every case.
#include <gtest/gtest.h>
#include <regex.h>

#include <string>
#include <vector>

#include "lib/utils/hostport/matchers.h"

namespace zelvo::hostport {
namespace {

// Groups of regexec's match of `pattern` in `text` (unmatched groups empty),
// or nothing. REG_STARTEND unless `cString`, where the text ends at its NUL.
std::optional<std::vector<std::string>> regcompMatch(const char* pattern, int flags, const std::string& text,
                                                     bool cString) {
  // Compiles with REG_EXTENDED plus the caller's flags; a pattern that fails to compile counts as
  // a test failure, but the run goes on.
  regex_t re;
  EXPECT_EQ(regcomp(&re, pattern, REG_EXTENDED | flags), 0);
  // One slot for the whole match and one per group: four for "([^:]+)(:(.+))?", three for
  // "^(.*):([0-9]+)$".
  std::vector<regmatch_t> m(re.re_nsub + 1);
  // With REG_STARTEND, regexec reads the span from slot 0 instead of stopping at the first NUL, so
  // a text such as "h\0st:22" is seen whole; without that flag these values are ignored.
  m[0].rm_so = 0;
  m[0].rm_eo = static_cast<regoff_t>(text.size());
  const int rc = regexec(&re, text.c_str(), m.size(), m.data(), cString ? 0 : REG_STARTEND);
  regfree(&re);
  if (rc != 0) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& g : m) {
    // Offsets count from the start of the text. A group that took no part has rm_so of -1: "host"
    // against the endpoint pattern leaves group 3 unset, read here as "", like MatchEndpoint's
    // empty port.
    out.push_back(g.rm_so < 0 ? std::string() : text.substr(g.rm_so, g.rm_eo - g.rm_so));
  }
  return out;
}

const std::vector<std::string>& texts() {
  // Built once, on first use. Texts holding a NUL need an explicit length, and "host:\0" "22" is
  // split so that the escape does not take the digits as octal.
  static const std::vector<std::string> t = {
      "",
      ":",
      "::",
      "host",
      "host:",
      "host:22",
      ":22",
      "host:22x",
      "host:x22",
      "a:b:2222",
      "a:2222:b",
      "[::1]:22",
      "[::1]",
      "::1",
      "fe80::1:0",
      "[]",
      "[a]",
      "[a]b]",
      "[[]]",
      "[a",
      "a]",
      "[::1]:22]",
      "h\nx:22",
      "host:2\n2",
      "host\n:22",
      "\n",
      ":\n",
      "a:\nb",
      "a:b\nc:d",
      "\na:b",
      "::x",
      ":host:443",
      std::string("h\0st:22", 7),
      std::string("host:\0"
                  "22",
                  8),
      std::string("[a\0b]", 5),
      std::string("\0a:1", 4),
      "gw.example.com:8443",
      "https://gw.example.com",
      "h\xc3\xa9:1",
      "ext/[fe80::1]:2222",
      std::string("a:\0"
                  "b",
                  4),
      std::string(":\0:1", 4),
      std::string("a:b\0c", 5),
  };
  return t;
}

TEST(MatchersTest, HostWithPortEqualsRegcomp) {
  for (const auto& text : texts()) {
    auto want = regcompMatch("^(.*):([0-9]+)$", 0, text, false);
    auto got = MatchHostWithPort(text);
    // ASSERT stops at the first text whose presence differs, before want is dereferenced;
    // PrintToString shows NULs and line breaks escaped.
    ASSERT_EQ(got.has_value(), want.has_value()) << testing::PrintToString(text);
    if (!got) continue;
    EXPECT_EQ(got->host, (*want)[1]) << testing::PrintToString(text);
    EXPECT_EQ(got->port, (*want)[2]) << testing::PrintToString(text);
  }
}

TEST(MatchersTest, BracketedHostEqualsRegcomp) {
  for (const auto& text : texts()) {
    auto want = regcompMatch("^[[](.+)[]]$", 0, text, false);
    auto got = MatchBracketedHost(text);
    ASSERT_EQ(got.has_value(), want.has_value()) << testing::PrintToString(text);
    if (got) {
      EXPECT_EQ(*got, (*want)[1]) << testing::PrintToString(text);
    }
  }
}

TEST(MatchersTest, EndpointEqualsRegcomp) {
  for (const auto& text : texts()) {
    // REG_NEWLINE over the C string mirrors kByLines: "a:b\nc:d" gives host "a" and port "b".
    // Group 3 is compared, not group 2, since group 2 keeps the colon.
    auto want = regcompMatch("([^:]+)(:(.+))?", REG_NEWLINE, text, true);
    auto got = MatchEndpoint(text, EndpointScan::kByLines);
    ASSERT_EQ(got.has_value(), want.has_value()) << testing::PrintToString(text);
    if (!got) continue;
    EXPECT_EQ(got->host, (*want)[1]) << testing::PrintToString(text);
    EXPECT_EQ(got->port, (*want)[3]) << testing::PrintToString(text);
  }
}

TEST(MatchersTest, WholeTextEndpointEqualsRegcomp) {
  for (const auto& text : texts()) {
    // Without REG_NEWLINE, "." crosses line breaks, so "a:b\nc:d" gives port "b\nc:d".
    auto want = regcompMatch("([^:]+)(:(.+))?", 0, text, false);
    auto got = MatchEndpoint(text, EndpointScan::kWhole);
    ASSERT_EQ(got.has_value(), want.has_value()) << testing::PrintToString(text);
    if (!got) continue;
    EXPECT_EQ(got->host, (*want)[1]) << testing::PrintToString(text);
    EXPECT_EQ(got->port, (*want)[3]) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace zelvo::hostport
