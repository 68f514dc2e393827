/*
 * Tests each authorizer's header value and the SignedAuthorization signature. The helpers sign a
 * fresh request and split a "Bearer " value back into the statement's keys, in order, so the tests
 * check both content and key order. The MAC test compares against the openssl command-line HMAC.
 * The SSO tests run a probe program whose output and exit status come from environment variables.
 */
#include "authorizer/api/authorizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "authorizer/api/errors.h"
#include "authorizer/api/signed-authorization.h"
#include "lib/utils/json/json.h"
#include "lib/utils/encoding/base64.h"
#include "tests/support/env.h"
#include "tests/support/fake_token.h"

namespace zelvo::api {
namespace {

using ::testing::ElementsAre;
using testing::FakeTokenProvider;
using testing::ScopedEnv;
using ::testing::StartsWith;

// Two lowercase hex digits per byte, high nibble first, matching openssl's digest output.
std::string hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {digits[c >> 4], digits[c & 15]};
  return s;
}

// Signs a fresh request and returns its one "Authorization" value.
std::string authorization(const Authorizer& a) {
  // The request starts with one header, so after signing the Authorization value must sit at index
  // 1.
  http::Request req{"POST", "https://127.0.0.1/x", {{"Content-Type", "application/json"}}, "{}"};
  auto st = a.Sign(req);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(req.headers.size(), 2u);
  // A missing or misnamed header yields "", so the caller's comparison fails too.
  return req.headers.size() == 2 && req.headers[1].name == "Authorization" ? req.headers[1].value : "";
}

// The keys of the statement carried in a "Bearer " value, in order.
std::vector<std::string> statementKeys(const std::string& value, json::Value* out = nullptr) {
  EXPECT_THAT(value, StartsWith("Bearer "));
  // 7 is the length of "Bearer ".
  auto text = misc::RawStdEncoding.DecodeToText(value.substr(7));
  EXPECT_TRUE(text.has_value());
  auto parsed = json::Parse(*text);
  EXPECT_TRUE(parsed.has_value());
  std::vector<std::string> keys;
  // Keys are gathered in document order, which lets ElementsAre check the order the statement
  // writes.
  for (auto it = parsed->begin(); it != parsed->end(); ++it) keys.push_back(it.key());
  if (out) *out = *parsed;
  return keys;
}

TEST(PasswordAuthorizerTest, BasicValue) {
  struct Case {
    std::string user, password, want;
  };
  // Raw base64 drops padding: "ab:c" is 4 bytes and encodes to 6 characters where the padded form
  // needs 8.
  const Case cases[] = {
      {"alice", "secret", "Basic YWxpY2U6c2VjcmV0"},
      {"a", "b", "Basic YTpi"},            // 3 bytes: no padding needed anyway
      {"ab", "c", "Basic YWI6Yw"},         // would end in "=="
      {"ab", "cd", "Basic YWI6Y2Q"},       // would end in "="
      {"u", "p:w:d", "Basic dTpwOnc6ZA"},  // a colon in the password is encoded whole
      {"", "", "Basic Og"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(authorization(PasswordAuthorizer(c.user, c.password)), c.want) << c.user << ":" << c.password;
  }
  // The setters are used before the value is shared, as the header requires.
  auto a = NewPasswordAuthorizer("x", "y");
  a->SetUsername("alice");
  a->SetPassword("secret");
  EXPECT_EQ(authorization(*a), "Basic YWxpY2U6c2VjcmV0");
}

TEST(SignedAuthorizationTest, MacMatchesOpenssl) {
  SignedAuthorization s;
  s.UID = -1;
  s.Created = 1700000000123;
  s.Username = "alice";
  s.UsernameSource = "ldap";
  s.SignerID = "gw-1";
  s.Addresses = {"10.0.0.1", "::1"};
  const std::string secret = "gateway secret";
  // The bytes the MAC covers; they are written to a file so openssl can hash the same input.
  auto data = s.serialize();
  ASSERT_TRUE(data.has_value());

  namespace fs = std::filesystem;
  // The process id keeps parallel test runs from sharing one file.
  const fs::path file = fs::temp_directory_path() / ("zelvo-mac-" + std::to_string(::getpid()));
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data->data()), static_cast<std::streamsize>(data->size()));
  }
  // HMAC-SHA256 keyed with the secret; -r puts the hex digest first on the line.
  const std::string cmd = "openssl dgst -sha256 -mac HMAC -macopt 'key:" + secret + "' -r " + file.string();
  std::string printed;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) printed.append(buf, n);
    EXPECT_EQ(::pclose(p), 0);
  }
  fs::remove(file);
  // 64 hex characters are the 32 bytes of a SHA-256 MAC.
  ASSERT_GE(printed.size(), 64u) << printed;

  auto mac = s.computeSignature(secsh::AsBytes(secret));
  ASSERT_TRUE(mac.has_value());
  EXPECT_EQ(hex(*mac), printed.substr(0, 64));

  ASSERT_TRUE(s.Sign(secsh::AsBytes(secret)).has_value());
  EXPECT_EQ(s.Signature, misc::RawStdEncoding.EncodeToString(*mac));
  // 32 bytes in unpadded base64 take 43 characters: 32 × 4 / 3 = 42.67, rounded up.
  EXPECT_EQ(s.Signature.size(), 43u);
  // The signature is not covered by itself: signing again changes nothing.
  const std::string first = s.Signature;
  ASSERT_TRUE(s.Sign(secsh::AsBytes(secret)).has_value());
  EXPECT_EQ(s.Signature, first);
  EXPECT_TRUE(s.Verify(secsh::AsBytes(secret)).has_value());
}

TEST(SignedAuthorizationTest, VerifyFailures) {
  SignedAuthorization s;
  s.UID = -1;
  s.Created = 5;
  s.SignerID = "gw";
  ASSERT_TRUE(s.Sign(secsh::AsBytes("k1")).has_value());

  // A wrong key and a changed field both fail with the same message.
  EXPECT_EQ(s.Verify(secsh::AsBytes("k2")).error().Message(), "Signature verification failed");
  SignedAuthorization changed = s;
  changed.Username = "mallory";
  EXPECT_EQ(changed.Verify(secsh::AsBytes("k1")).error().Message(), "Signature verification failed");
  SignedAuthorization padded = s;
  // An appended "=" fails base64 decoding, so the decoder's error comes back instead of the
  // mismatch message.
  padded.Signature += "=";
  auto err = padded.Verify(secsh::AsBytes("k1"));
  ASSERT_FALSE(err.has_value());
  EXPECT_THAT(err.error().Message(), StartsWith("illegal base64 data"));
  SignedAuthorization shorter = s;
  shorter.Signature.resize(40);
  EXPECT_FALSE(shorter.Verify(secsh::AsBytes("k1")).has_value());
}

TEST(GatewayAuthorizerTest, HealthCheckAndAccountStatements) {
  // 17 bytes leave 2 over a multiple of 3, so the encoding ends in one "=", which the factory must
  // accept.
  const std::string secret_b64 = misc::StdEncoding.EncodeToString(std::string_view("0123456789abcdef0"));
  ASSERT_TRUE(secret_b64.ends_with("="));
  auto health = NewGatewayAuthorizer("gw-1", secret_b64, "", "", "", "", "");
  ASSERT_TRUE(health.has_value()) << health.error().Message();

  const uint64_t before = NowMillis();
  json::Value j;
  // Empty account fields are omitted, leaving only these four keys.
  EXPECT_THAT(statementKeys(authorization(**health), &j), ElementsAre("uid", "created", "signerId", "signature"));
  EXPECT_EQ(j["uid"], -1);
  // created must lie between the clocks read before and after signing.
  EXPECT_GE(j["created"].get<uint64_t>(), before);
  EXPECT_LE(j["created"].get<uint64_t>(), NowMillis());

  // Parsing the statement back and verifying it checks that the JSON round trip keeps the signed
  // bytes.
  auto statement = SignedAuthorization::FromJSON(j.dump());
  ASSERT_TRUE(statement.has_value());
  EXPECT_EQ(statement->serialize()->size(), 8u + 4 + 4 + 4);
  EXPECT_TRUE(statement->Verify(secsh::AsBytes("0123456789abcdef0")).has_value());

  auto account = NewGatewayAuthorizer("gw-1", secret_b64, "bob", "ad", "S-1", "root", "db.example");
  ASSERT_TRUE(account.has_value());
  EXPECT_THAT(statementKeys(authorization(**account), &j),
              ElementsAre("uid", "created", "username", "usernameSource", "usernameSourceId", "targetUsername",
                          "targetHostname", "signerId", "signature"));
  EXPECT_EQ(j["username"], "bob");
  EXPECT_EQ(j["usernameSourceId"], "S-1");
  EXPECT_EQ(j["targetHostname"], "db.example");
  statement = SignedAuthorization::FromJSON(j.dump());
  ASSERT_TRUE(statement.has_value());
  EXPECT_TRUE(statement->Verify(secsh::AsBytes("0123456789abcdef0")).has_value());
  // A key differing only in its last byte must fail.
  EXPECT_FALSE(statement->Verify(secsh::AsBytes("0123456789abcdef1")).has_value());
}

TEST(GatewayAuthorizerTest, SecretMustBePaddedBase64) {
  for (std::string_view bad : {"MDEy", "MA", "M!==", "MA="}) {
    // "MDEy" decodes; the others do not.
    auto a = NewGatewayAuthorizer("gw", bad, "", "", "", "", "");
    if (bad == "MDEy") {
      EXPECT_TRUE(a.has_value());
      continue;
    }
    ASSERT_FALSE(a.has_value()) << bad;
    // Each rejected secret reports the decoder's own message unchanged.
    EXPECT_THAT(a.error().Message(), StartsWith("illegal base64 data at input byte")) << bad;
  }
}

TEST(AgentAuthorizerTest, UnsignedStatementWithToken) {
  json::Value j;
  auto with_token = NewAgentAuthorizer(std::make_shared<FakeTokenProvider>(std::string("access-token")));
  EXPECT_THAT(statementKeys(authorization(*with_token), &j), ElementsAre("uid", "created", "token"));
  EXPECT_EQ(j["uid"], -1);
  EXPECT_EQ(j["token"], "access-token");

  // An empty token leaves the token key out of the statement.
  auto empty = NewAgentAuthorizer(std::make_shared<FakeTokenProvider>(std::string()));
  EXPECT_THAT(statementKeys(authorization(*empty)), ElementsAre("uid", "created"));

  auto logged_out = NewAgentAuthorizer(std::make_shared<FakeTokenProvider>(std::unexpected(ErrNoAccessToken())));
  http::Request req;
  auto st = logged_out->Sign(req);
  ASSERT_FALSE(st.has_value());
  // The provider's error passes through unchanged and no header is added.
  EXPECT_TRUE(st.error() == ErrNoAccessToken());
  EXPECT_TRUE(req.headers.empty());
}

TEST(SsoAgentAuthorizerTest, Tokens) {
  // Puts the probe program in token mode; each case then sets the text it prints.
  const std::string probe = ZELVO_SSO_PROBE;
  ScopedEnv mode("ZELVO_SSO_PROBE", "token");
  struct Case {
    std::string printed;
    std::string want;  // header value, or the error text
    bool ok;
  };
  // Leading and trailing blanks and line ends are trimmed, while a line break or control byte
  // inside the token fails. "a\x01" and "b" are split because "\x01b" would be read as the single
  // hex escape 0x1b.
  const Case cases[] = {
      {"tok-123\n", "Bearer tok-123", true},
      {" \t tok-123 \r\n\n", "Bearer tok-123", true},
      {"", "Bearer ", true},
      {"a\nb\n", "Failed to call SSO Agent: token holds a control character", false},
      {"a\x01"
       "b",
       "Failed to call SSO Agent: token holds a control character", false},
  };
  for (const auto& c : cases) {
    ScopedEnv token("ZELVO_SSO_TOKEN", c.printed);
    SsoAgentAuthorizer a({probe, "cfg"});
    http::Request req;
    auto st = a.Sign(req);
    if (c.ok) {
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      ASSERT_EQ(req.headers.size(), 1u);
      EXPECT_EQ(req.headers[0].value, c.want);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.want);
      EXPECT_TRUE(req.headers.empty());
    }
  }
}

TEST(SsoAgentAuthorizerTest, Failures) {
  const std::string probe = ZELVO_SSO_PROBE;
  // Exit mode: the probe ends with status 7 and prints nothing.
  ScopedEnv mode("ZELVO_SSO_PROBE", "exit");
  ScopedEnv code("ZELVO_SSO_EXIT", "7");
  struct Case {
    std::vector<std::string> parts;
    std::string want;
  };
  // One, three and zero parts fail the count check before anything runs. A missing program fails
  // at start.
  const Case cases[] = {
      {{probe}, "Invalid SSO agent argument"},
      {{probe, "a", "b"}, "Invalid SSO agent argument"},
      {{}, "Invalid SSO agent argument"},
      {{probe, "cfg"}, "Failed to call SSO Agent: exit status 7"},
      {{"/nonexistent/sso", "cfg"}, "Failed to call SSO Agent: exec: \"/nonexistent/sso\": not an executable file"},
  };
  for (const auto& c : cases) {
    auto a = NewSsoAgentAuthorizer(c.parts);
    for (int round = 0; round < 2; round++) {  // every request runs the check again
      http::Request req;
      auto st = a->Sign(req);
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.want);
      EXPECT_TRUE(req.headers.empty());
    }
  }
}

}  // namespace
}  // namespace zelvo::api
