#include "lib/utils/http/http.h"

#include <gtest/gtest.h>

namespace zelvo::http {
namespace {

TEST(Escape, QueryAndPathTables) {
  struct Case {
    std::string in, query, path;
  };
  const Case cases[] = {
      {"abcXYZ019-_.~", "abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"a b", "a+b", "a%20b"},
      {"openssh-cert,ssh-public-key", "openssh-cert%2Cssh-public-key", "openssh-cert%2Cssh-public-key"},
      {"a/b?c;d", "a%2Fb%3Fc%3Bd", "a%2Fb%3Fc%3Bd"},
      {"$&+:=@", "%24%26%2B%3A%3D%40", "$&+:=@"},
      {"\xc3\xa9\n", "%C3%A9%0A", "%C3%A9%0A"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryUnescape(c.query).value(), c.in);
    EXPECT_EQ(PathUnescape(c.path).value(), c.in);
  }
  EXPECT_EQ(PathUnescape("a+b").value(), "a+b");
  for (std::string_view bad : {"%", "%4", "%zz", "a%g1"}) {
    ASSERT_FALSE(QueryUnescape(bad).has_value()) << bad;
    EXPECT_EQ(PathUnescape(bad).error().Message().rfind("invalid URL escape ", 0), 0u);
  }
  EXPECT_EQ(QueryUnescape("%zz").error().Message(), "invalid URL escape \"%zz\"");
}

TEST(Values, EncodedInKeyByteOrder) {
  Values v;
  v["state"] = {"s t"};
  v["client_id"] = {"zelvo-ui"};
  v["Z"] = {"upper before lower"};
  v["redirect_uri"] = {"/oauth-callback"};
  v["multi"] = {"2", "1"};
  v["\xff"] = {"high byte last"};
  EXPECT_EQ(EncodeValues(v),
            "Z=upper+before+lower&client_id=zelvo-ui&multi=2&multi=1&redirect_uri=%2Foauth-callback&state=s+t&"
            "%FF=high+byte+last");
  auto parsed = ParseQuery(EncodeValues(v));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, v);
  EXPECT_FALSE(ParseQuery("a=%zz").has_value());
  EXPECT_EQ(ParseQuery("token=a&token=b&x").value().at("token").size(), 2u);
}

TEST(Basic, Credentials) {
  EXPECT_EQ(BasicCredentials("zelvo-ui", ""), "Basic emVsdm8tdWk6");
  EXPECT_EQ(BasicCredentials("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(BasicCredentials("", ""), "Basic Og==");
}

// The password is hidden whatever it holds, also the characters that would end
// the authority of a well-formed URL.
TEST(Urls, WithoutUserInfoHidesAnyPassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://proxy:3128", "http://proxy:3128"},
      {"http://user:secret@proxy:3128", "http://proxy:3128"},
      {"socks5://user:p%40ss@proxy:1080/", "socks5://proxy:1080/"},
      {"http://user:se/cret@proxy:3128", "http://proxy:3128"},
      {"http://user:se#cret@proxy:3128", "http://proxy:3128"},
      {"http://user:se?cret@proxy:3128", "http://proxy:3128"},
      {"http://user:a@b/c?d#e@proxy:3128", "http://proxy:3128"},
      {"user:se/cret@proxy:3128", "proxy:3128"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(WithoutUserInfo(text), shown) << text;
}

TEST(Headers, ValuesAndNames) {
  for (std::string_view ok : {"", "Bearer abc", "a\tb", "\xc3\xa9 high bytes"}) {
    EXPECT_TRUE(ValidHeaderValue(ok)) << ok;
  }
  for (std::string_view bad : {std::string_view("a\r\nX-Injected: 1"), std::string_view("a\nb"),
                               std::string_view("a\0b", 3), std::string_view("\x01"), std::string_view("\x7f")}) {
    EXPECT_FALSE(ValidHeaderValue(bad)) << bad;
  }
  EXPECT_TRUE(ValidHeaderName("Content-Type"));
  EXPECT_FALSE(ValidHeaderName(""));
  EXPECT_FALSE(ValidHeaderName("Bad Name"));
  EXPECT_FALSE(ValidHeaderName("X:Y"));

  Headers h{{"Content-type", "application/json"}, {"X-A", "1"}, {"x-a", "2"}};
  EXPECT_EQ(HeaderValue(h, "content-TYPE"), "application/json");
  EXPECT_EQ(HeaderValue(h, "X-A"), "1");
  EXPECT_EQ(FindHeader(h, "missing"), nullptr);
  SetHeader(h, "X-a", "3");
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(HeaderValue(h, "x-A"), "3");
}

TEST(RequestErrors, NameMethodAndUrlAndKeepCause) {
  Error cause("connection refused");
  Error err = RequestError("POST", "https://h/x", cause);
  EXPECT_EQ(err.Message(), "Post \"https://h/x\": connection refused");
  ASSERT_NE(RequestErrorCause(err), nullptr);
  EXPECT_TRUE(*RequestErrorCause(err) == cause);
  EXPECT_EQ(RequestError("GET", "u", cause).Text(), "Get \"u\"");
  EXPECT_EQ(RequestErrorCause(cause), nullptr);
  EXPECT_EQ(RequestErrorCause(Error("Login failed", cause)), nullptr);
}

TEST(Urls, Parse) {
  struct Case {
    std::string text, scheme, host, hostname, port, path, query;
  };
  const Case cases[] = {
      {"https://h.example:8443/api/authorizer/v1", "https", "h.example:8443", "h.example", "8443", "/api/authorizer/v1",
       ""},
      {"HTTP://H", "http", "H", "H", "", "", ""},
      {"https://[::1]:443/x?a=1", "https", "[::1]:443", "::1", "443", "/x", "a=1"},
      {"https://u:p@h/a%20b?t=1#f", "https", "h", "h", "", "/a b", "t=1"},
      {"/login?token=abc&x=y", "", "", "", "", "/login", "token=abc&x=y"},
      {"?token=1", "", "", "", "", "", "token=1"},
  };
  for (const Case& c : cases) {
    auto url = ParseUrl(c.text);
    ASSERT_TRUE(url.has_value()) << c.text << ": " << url.error().Message();
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->Hostname(), c.hostname) << c.text;
    EXPECT_EQ(url->Port(), c.port) << c.text;
    EXPECT_EQ(url->path, c.path) << c.text;
    EXPECT_EQ(url->raw_query, c.query) << c.text;
  }
  EXPECT_EQ(ParseUrl("/login?token=a&token=b").value().Query().at("token").size(), 2u);
  EXPECT_EQ(ParseUrl("https://h:8443/p?q=1#f").value().String(), "https://h:8443/p?q=1#f");

  const std::pair<std::string, std::string> bad[] = {
      {"https://h:port/", "parse \"https://h:port/\": invalid port \":port\" after host"},
      {"https://a b/", "parse \"https://a b/\": invalid character \" \" in host name"},
      {"http://h/\n", "parse \"http://h/\\n\": net/url: invalid control character in URL"},
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"https://h/%zz", "parse \"https://h/%zz\": invalid URL escape \"%zz\""},
      {"https://[::1/", "parse \"https://[::1/\": missing ']' in host"},
  };
  for (const auto& [text, message] : bad) {
    auto url = ParseUrl(text);
    ASSERT_FALSE(url.has_value()) << text;
    EXPECT_EQ(url.error().Message(), message);
  }
}

}  // namespace
}  // namespace zelvo::http
