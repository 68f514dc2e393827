/*
 * Drives the authorizer Client against CannedClient, an in-process HTTP client that returns one
 * fixed reply and records every request. Each test builds a Client with NewClient over that
 * transport, makes one call per case and checks both the result and what reached the transport:
 * method, URL, body and headers. Cases cover how endpoints are settled, the identity query mask,
 * how replies and their size and record bounds are turned into results, signing with principal
 * keys, health checks, authorizer failures, cancellation, the client clock and the Client's own
 * trust anchors. Key and certificate fixtures are read from testdata relative to the working
 * directory.
 */
#include "authorizer/api/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <regex>
#include <sstream>

#include "authorizer/api/authorizer.h"
#include "lib/base/format.h"
#include "lib/utils/encoding/base64.h"
#include "lib/utils/json/json.h"

namespace zelvo::api {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// An HTTP client that answers every request with one canned reply and keeps what it was sent.
class CannedClient final : public http::Client {
 public:
  explicit CannedClient(http::Response reply) : reply_(std::move(reply)) {}
  // The lock is needed because Do is const and a Client may call it from many threads at once, so
  // the mutable log is guarded. Each request is logged before the reply is returned, so any
  // request that reached the transport shows up in Seen, whatever the reply says.
  Result<http::Response> Do(const http::Request& request) const override {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(request);
    return reply_;
  }
  // Returns a copy taken under the lock, so a test can inspect it while other calls keep
  // appending.
  std::vector<http::Request> Seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  http::Response reply_;
  mutable std::mutex mu_;
  mutable std::vector<http::Request> seen_;
};

// Code and status text are set separately because the client's error texts quote the status line,
// for example "403 Forbidden", and not the number.
http::Response reply(int code, std::string status, std::string body) {
  http::Response r;
  r.status_code = code;
  r.status = std::move(status);
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// Takes the second whitespace-separated field of an OpenSSH public-key line and decodes it as
// padded standard base64. Expected wire bodies are built from this blob re-encoded without
// padding.
Bytes agentBlob() {
  std::ifstream in("testdata/agent_rsa.pub");
  std::string type, b64;
  in >> type >> b64;
  return *misc::StdEncoding.DecodeString(b64);
}

// The id, group and comment passed here belong to this fixture only; principal keys decoded from
// replies take theirs from the reply record instead.
secsh::PublicKeyPtr agentKey() {
  auto key = secsh::DecodePublicKey(agentBlob(), "eph-id", "eph-group", "agent key");
  EXPECT_TRUE(key.has_value());
  return key ? *key : nullptr;
}

// A client over a canned reply, with caApi https://ca.test.
struct Fixture {
  std::shared_ptr<CannedClient> http;
  std::shared_ptr<Client> client;
  explicit Fixture(http::Response r) : http(std::make_shared<CannedClient>(std::move(r))) {
    auto c = NewClient("https://ca.test/api/authorizer/v1", http, nullptr);
    EXPECT_TRUE(c.has_value());
    client = *c;
  }
};

// Its Basic Authorization header is what the identities test expects to see.
const PasswordAuthorizer kBasic("alice", "pw");

// With no scheme, a port ending in 443 selects https ("H:8443", "H:1443", "H:443"), any other port
// selects http ("H:8080"), and a bare host selects https. "+8443" is accepted and kept as written.
// An upper-case scheme is not taken as a URL, so the text fails as a port. A bare IPv6 address
// fails the same way, and so does a port too large for its type. Empty or colon-only text is
// malformed.
TEST(NewClientTest, Endpoints) {
  struct Case {
    std::string endpoint;
    std::string want;  // caApi, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"https://H:8443/api/authorizer/v1", "https://H:8443", true},
      {"https://h.example/api/authorizer/v1?x=1#f", "https://h.example", true},
      {"http://H:8080/api/authorizer/v1", "http://H:8080", true},
      {"https://[::1]:8443/x", "https://[::1]:8443", true},
      {"H:8443", "https://H:8443", true},
      {"H:1443", "https://H:1443", true},
      {"H:443", "https://H:443", true},
      {"H:8080", "http://H:8080", true},
      {"H:+8443", "https://H:+8443", true},
      {"H", "https://H", true},
      {"HTTPS://H:8443/x", "Invalid port number", false},
      {"[::1]:443", "Invalid port number", false},
      {"H:80a", "Invalid port number", false},
      {"H:99999999999999999999", "Invalid port number", false},
      {":", "Malformed API endpoint", false},
      {"::::", "Malformed API endpoint", false},
      {"", "Malformed API endpoint", false},
  };
  // A fresh transport per case; `ok` decides whether CaApi or the error text is compared with
  // `want`.
  for (const auto& c : cases) {
    auto got = NewClient(c.endpoint, std::make_shared<CannedClient>(http::Response{}), nullptr);
    ASSERT_EQ(got.has_value(), c.ok) << c.endpoint;
    EXPECT_EQ(c.ok ? (*got)->CaApi() : got.error().Message(), c.want) << c.endpoint;
  }
  // An unparsable URL fails with the parser's error.
  auto bad = NewClient("https://h\x01/x", nullptr, nullptr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), StartsWith("parse "));
}

// Mask 5 is kOpenSshCert | kSshPublicKey, giving two names joined by an escaped comma (%2C). Mask
// 0 and mask 0x100, which has no known bit, both drop the query entirely. Mask 0x1FF lists all
// eight names in bit order and ignores the unknown 0x100.
TEST(GetIdentitiesTest, RequestPathQueryAndBody) {
  struct Case {
    uint32_t mask;
    std::string url;
  };
  const std::string base = "https://ca.test/authorizer/api/v1/ca/authorize";
  const Case cases[] = {
      {5, base + "?type=openssh-cert%2Cssh-public-key"},
      {0, base},
      {0x100, base},
      {0x1FF, base + "?type=openssh-cert%2Cx509-cert%2Cssh-public-key%2Crdp-x509-cert%2Cpassphrase%2C"
                     "rdp-passphrase%2Copenssh-cert-proxy%2Copenssh-cert-mitm"},
  };
  for (const auto& c : cases) {
    Fixture f(reply(200, "200 OK", "{}"));
    IdentitiesRequest req{agentKey(), "", "", "", "", ""};
    ASSERT_TRUE(f.client->GetIdentities(req, c.mask, kBasic).has_value());
    auto seen = f.http->Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].url, c.url);
  }

  // Body fields come in a fixed order, with the key as unpadded standard base64. No User-Agent
  // header is added.
  Fixture f(reply(200, "200 OK", "{}"));
  IdentitiesRequest req{agentKey(), "h-1", "db.example", "root", "SSH", "r-9"};
  ASSERT_TRUE(f.client->GetIdentities(req, 5, kBasic).has_value());
  auto seen = f.http->Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "{\"public_key\":\"" + misc::RawStdEncoding.EncodeToString(agentBlob()) +
                              "\",\"hostid\":\"h-1\",\"hostname\":\"db.example\",\"username\":\"root\","
                              "\"service\":\"SSH\",\"roleid\":\"r-9\"}");
  EXPECT_EQ(http::HeaderValue(seen[0].headers, "Content-Type"), "application/json");
  EXPECT_EQ(http::HeaderValue(seen[0].headers, "Authorization"), "Basic YWxpY2U6cHc");
  EXPECT_EQ(http::FindHeader(seen[0].headers, "User-Agent"), nullptr);

  // Empty texts are left out of the body rather than sent as "".
  Fixture bare(reply(200, "200 OK", "{}"));
  ASSERT_TRUE(bare.client->GetIdentities(IdentitiesRequest{agentKey(), "", "", "", "", ""}, 5, kBasic).has_value());
  EXPECT_EQ(bare.http->Seen()[0].body, "{\"public_key\":\"" + misc::RawStdEncoding.EncodeToString(agentBlob()) + "\"}");
}

// A valid principal key does not save a reply whose certificate fails: there is no partial result.
// Error records render as "code: message" or the code alone, while an empty or non-JSON body falls
// back to the status line. Principal keys must be unpadded base64, so a trailing "=" fails at
// offset key_b64.size().
TEST(GetIdentitiesTest, ReplyFailures) {
  const std::string key_b64 = misc::RawStdEncoding.EncodeToString(agentBlob());
  Bytes truncated = agentBlob();
  truncated.resize(truncated.size() - 10);
  struct Case {
    const char* name;
    http::Response r;
    std::string want;
  };
  const std::string principal = "{\"type\":\"ssh-rsa\",\"id\":\"p\",\"group_id\":\"g\",\"public_key\":\"";
  const Case cases[] = {
      {"lower-case type",
       reply(200, "200 OK",
             "{\"certificates\":[{\"type\":\"openssh\",\"data\":\"\"}],"
             "\"principal_keys\":[" +
                 principal + key_b64 + "\"}]}"),
       "Unknown certificate type: openssh"},
      {"code and message", reply(403, "403 Forbidden", "{\"error_code\":\"E1\",\"error_message\":\"denied\"}"),
       "E1: denied"},
      {"code only", reply(403, "403 Forbidden", "{\"error_code\":\"E1\"}"), "E1"},
      {"empty body", reply(403, "403 Forbidden", ""), "403 Forbidden"},
      {"not JSON", reply(500, "500 Internal Server Error", "<html>"), "500 Internal Server Error"},
      {"padded key", reply(200, "200 OK", "{\"principal_keys\":[" + principal + key_b64 + "=\"}]}"),
       "illegal base64 data at input byte " + std::to_string(key_b64.size())},
  };
  for (const auto& c : cases) {
    Fixture f(c.r);
    auto got = f.client->GetIdentities(IdentitiesRequest{agentKey(), "", "", "", "", ""}, 5, kBasic);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }

  // A truncated principal key fails the whole call with the key decoder's error.
  Fixture f(reply(200, "200 OK",
                  "{\"principal_keys\":[" + principal + key_b64 + "\"}," + principal +
                      misc::RawStdEncoding.EncodeToString(truncated) + "\"}]}"));
  auto got = f.client->GetIdentities(IdentitiesRequest{agentKey(), "", "", "", "", ""}, 5, kBasic);
  ASSERT_FALSE(got.has_value());
  auto direct = secsh::DecodePublicKey(truncated, "p", "g", "");
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(got.error().Message(), direct.error().Message());
}

// Unknown fields ("size", "unknown", "response_code") are tolerated. The key's ID, group and
// comment come from the reply record, not from the request key.
TEST(GetIdentitiesTest, PrincipalKeysAndPassphrase) {
  const std::string key_b64 = misc::RawStdEncoding.EncodeToString(agentBlob());
  Fixture f(reply(200, "200 OK",
                  "{\"certificates\":[],\"principal_keys\":[{\"type\":\"ssh-rsa\",\"id\":\"pk-1\","
                  "\"group_id\":\"grp\",\"comment\":\"the comment\",\"public_key\":\"" +
                      key_b64 + "\",\"size\":2048,\"unknown\":true}],\"passphrase\":\"pp\",\"response_code\":0}"));
  auto got = f.client->GetIdentities(IdentitiesRequest{agentKey(), "", "", "", "", ""}, 5, kBasic);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->PrincipalKeys.size(), 1u);
  EXPECT_EQ(got->PrincipalKeys[0].ID, "pk-1");
  EXPECT_EQ(got->PrincipalKeys[0].GroupID, "grp");
  EXPECT_EQ(got->PrincipalKeys[0].PublicKey->ID(), "pk-1");
  EXPECT_EQ(got->PrincipalKeys[0].PublicKey->GroupID(), "grp");
  EXPECT_EQ(got->PrincipalKeys[0].PublicKey->Comment(), "the comment");
  EXPECT_EQ(*got->PrincipalKeys[0].PublicKey->Serialize(), agentBlob());
  EXPECT_EQ(got->Passphrase, "pp");
}

// Bounds are 8 MiB (8,388,608 bytes), R = 16,384 records and 64 bytes per record. One key plus R-1
// empty certificates is exactly R records: it decodes, then fails on the empty certificate type,
// while one more record is refused unbuilt. R empty certificates at 3 bytes each earn only
// kFreeRecords + size/64 records, fewer than R. 2<<20 empty keys take about 6 MB, under the byte
// bound, yet far exceed R records. 3<<20 keys already exceed 9<<20 bytes, so the byte bound
// refuses them.
TEST(GetIdentitiesTest, RepliesBeyondTheLimitsAreRefusedUndecoded) {
  const std::string key_b64 = misc::RawStdEncoding.EncodeToString(agentBlob());
  const std::string key = "{\"id\":\"pk\",\"public_key\":\"" + key_b64 + "\"}";
  const std::string good = "{\"principal_keys\":[" + key + "]}";
  // Pads a one-key reply with spaces to exactly `size` bytes, so the byte bound is probed at its
  // edge.
  const auto padded = [&](size_t size) { return good + std::string(size - good.size(), ' '); };
  // `keys` principal keys `item`, then `certs` empty certificates (which fail to convert), padded to `size` bytes.
  const auto records = [&](size_t keys, size_t certs, const std::string& item, size_t size = 0) {
    std::string body = "{\"principal_keys\":[";
    for (size_t i = 0; i < keys; ++i) body += (i ? "," : "") + item;
    body += "],\"certificates\":[";
    for (size_t i = 0; i < certs; ++i) body += i ? ",{}" : "{}";
    body += "]}";
    // Padding only grows a body; one already longer than `size` is left as it is.
    if (body.size() < size) body.append(size - body.size(), ' ');
    return body;
  };
  const std::string bytesText = "Identities response too large: %d bytes";
  const json::Bounds& bounds = kIdentitiesReplyBounds;
  const std::string recordsText = Format("Identities response too large: more than %d records", bounds.records);
  const size_t R = bounds.records;
  // R empty certificates in a short reply: three bytes each, where a record takes 64.
  const size_t shortSize = records(0, R, "{}").size();
  const std::string shortText = Format("Identities response too large: more than %d records",
                                       json::Bounds::kFreeRecords + shortSize / bounds.textPerRecord);
  struct Case {
    const char* name;
    std::string body;
    size_t keys;       // listed when it decodes
    std::string want;  // the refusal ("%d" for the reply's size), else empty
  };
  const Case cases[] = {
      {"at the byte limit", padded(bounds.bytes), 1, ""},
      {"one byte over", padded(bounds.bytes + 1), 0, bytesText},
      {"2,000 keys", records(2000, 0, key), 2000, ""},
      // Junk within the record bound is decoded and fails to convert; past it, it is not built.
      {"records at the limit", records(1, R - 1, key, R * bounds.textPerRecord), 0, "Unknown certificate type: "},
      {"one record over", records(1, R, key, R * bounds.textPerRecord), 0, recordsText},
      {"records at the limit, bytes up to it", records(1, R - 1, key, bounds.bytes), 0,
       "Unknown certificate type: "},
      // A short reply of empty records pays for no more records than its size.
      {"empty records up to the record bound, in a short reply", records(0, R, "{}"), 0, shortText},
      {"6 MB of empty keys", records(2 << 20, 0, "{}"), 0, recordsText},
      {"9 MB of empty keys", records(3 << 20, 0, "{}", 9 << 20), 0, bytesText},
  };
  for (const auto& c : cases) {
    Fixture f(reply(200, "200 OK", c.body));
    auto got = f.client->GetIdentities(IdentitiesRequest{agentKey(), "", "", "", "", ""}, 5, kBasic);
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->PrincipalKeys.size(), c.keys) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      // The byte refusal quotes the reply's actual size, so the expected text is formatted per
      // case.
      const std::string want = c.want == bytesText ? Format(bytesText, c.body.size()) : c.want;
      EXPECT_EQ(got.error().Message(), want) << c.name;
    }
  }
}

TEST(SignWithPrincipalKeyTest, RequestAndReplies) {
  // Two length-prefixed fields, four-byte length then content; the client returns the blob without
  // parsing it.
  const Bytes sig = {0, 0, 0, 1, 'x', 0, 0, 0, 1, 0xff};
  struct Case {
    const char* name;
    http::Response r;
    bool ok;
    std::string want;
  };
  // Ten signature bytes give 14 unpadded base64 characters, so the padded form fails at byte 14.
  // Unlike identities, a message alone is the error text, and a code without a message falls back
  // to "CA operation failed: " plus the status line.
  const Case cases[] = {
      {"signature", reply(200, "200 OK", "{\"signature\":\"" + misc::RawStdEncoding.EncodeToString(sig) + "\"}"), true,
       ""},
      {"empty signature", reply(200, "200 OK", "{\"signature\":\"\"}"), false, "CA didn't return signature"},
      {"padded signature", reply(200, "200 OK", "{\"signature\":\"" + misc::StdEncoding.EncodeToString(sig) + "\"}"),
       false, "illegal base64 data at input byte 14"},
      {"message only", reply(500, "500 Internal Server Error", "{\"error_code\":\"E9\",\"error_message\":\"x\"}"),
       false, "x"},
      {"code only", reply(500, "500 Internal Server Error", "{\"error_code\":\"E9\"}"), false,
       "CA operation failed: 500 Internal Server Error"},
      {"empty body", reply(500, "500 Internal Server Error", ""), false,
       "CA operation failed: 500 Internal Server Error"},
  };
  const Bytes data = {'d', 'a', 't', 'a'};
  for (const auto& c : cases) {
    Fixture f(c.r);
    auto key = agentKey();
    auto got = f.client->SignWithPrincipalKey("key/1 &x", "grp/one?", *key, "rsa-sha2-256", data, kBasic);
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*got, sig);
    } else {
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
    // Even failed replies come from exactly one request, so the request checks run for every case.
    auto seen = f.http->Seen();
    ASSERT_EQ(seen.size(), 1u);
    // The group id goes into the path as URL-safe base64, which has no "/".
    EXPECT_EQ(seen[0].url, "https://ca.test/authorizer/api/v1/principals/" +
                               misc::RawURLEncoding.EncodeToString(std::string_view("grp/one?")) +
                               "/sign?key_id=key%2F1+%26x");
    EXPECT_EQ(misc::RawURLEncoding.EncodeToString(std::string_view("grp/one?")), "Z3JwL29uZT8");
    EXPECT_EQ(seen[0].body, "{\"id\":\"key/1 \\u0026x\",\"group_id\":\"grp/one?\",\"publicKey\":\"" +
                                misc::RawStdEncoding.EncodeToString(agentBlob()) +
                                "\",\"type\":\"rsa-sha2-256\",\"data\":\"ZGF0YQ\"}");
  }
}

// A 200 reply passes only if "errors" is absent or empty; otherwise the entries are joined with ",
// " after "Error: ". A non-JSON body is malformed even with status 200, and an empty 500 is also
// malformed rather than reported by status, unlike identities. Error records get the "HTTP error:
// " prefix.
TEST(HealthCheckTest, Replies) {
  struct Case {
    const char* name;
    http::Response r;
    bool ok;
    std::string want;  // the error text, or a prefix of it when it names a decoder error
  };
  const Case cases[] = {
      {"empty object", reply(200, "200 OK", "{}"), true, ""},
      {"empty list", reply(200, "200 OK", "{\"errors\":[]}"), true, ""},
      {"errors", reply(200, "200 OK", "{\"errors\":[\"a\",\"b\"]}"), false, "Error: a, b"},
      {"not JSON", reply(200, "200 OK", "nope"), false, "Malformed response from the server: "},
      {"empty 500", reply(500, "500 Internal Server Error", ""), false, "Malformed response from the server: "},
      {"error record", reply(403, "403 Forbidden", "{\"error_code\":\"E1\",\"error_message\":\"denied\"}"), false,
       "HTTP error: E1: denied"},
      {"empty record", reply(403, "403 Forbidden", "{}"), false, "HTTP error: 403 Forbidden"},
  };
  for (const auto& c : cases) {
    Fixture f(c.r);
    auto st = f.client->HealthCheck(kBasic);
    ASSERT_EQ(st.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_THAT(st.error().Message(), StartsWith(c.want)) << c.name;
      // A prefix ending in ": " must be followed by the decoder's detail, not stand alone.
      if (c.want.ends_with(": ")) {
        EXPECT_GT(st.error().Message().size(), c.want.size()) << c.name;
      }
    }
    auto seen = f.http->Seen();
    ASSERT_EQ(seen.size(), 1u);
    // Every request carries a "client_time" field, whose format ClientTimeForm checks.
    EXPECT_EQ(seen[0].url, "https://ca.test/authorizer/api/v1/trusted-clients/health-check");
    EXPECT_THAT(seen[0].body, StartsWith("{\"client_time\":\""));
  }
}

TEST(ClientTest, AuthorizerFailureSendsNothing) {
  Fixture f(reply(200, "200 OK", "{}"));
  // A single-part argument makes signing fail. HealthCheck wraps that failure in "HTTP request
  // failed: ", while the other calls return the authorizer's text bare.
  SsoAgentAuthorizer broken({"only-one-part"});
  auto key = agentKey();
  EXPECT_EQ(f.client->HealthCheck(broken).error().Message(), "HTTP request failed: Invalid SSO agent argument");
  EXPECT_EQ(f.client->GetIdentities(IdentitiesRequest{key, "", "", "", "", ""}, 5, broken).error().Message(),
            "Invalid SSO agent argument");
  EXPECT_EQ(f.client->SignWithPrincipalKey("k", "g", *key, "rsa-sha2-256", {}, broken).error().Message(),
            "Invalid SSO agent argument");
  EXPECT_TRUE(f.http->Seen().empty());
}

TEST(ClientTest, UnparsableRequestUrlIsNeitherSignedNorSent) {
  auto http = std::make_shared<CannedClient>(reply(200, "200 OK", "{}"));
  // NewClient does not check host characters, so the space only fails when each request URL is
  // parsed.
  auto client = NewClient("bad host:8443", http, nullptr);
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  ASSERT_EQ((*client)->CaApi(), "https://bad host:8443");
  const std::string parse_error =
      "parse \"https://bad host:8443/authorizer/api/v1/trusted-clients/health-check\": invalid character \" \" in host "
      "name";
  SsoAgentAuthorizer broken({"only-one-part"});  // would fail if it were asked to sign
  // The parse error wins over the authorizer's error, which shows the URL is built before signing
  // is tried.
  EXPECT_EQ((*client)->HealthCheck(broken).error().Message(), "Failed to create health check request: " + parse_error);
  auto key = agentKey();
  EXPECT_THAT((*client)->GetIdentities(IdentitiesRequest{key, "", "", "", "", ""}, 5, broken).error().Message(),
              StartsWith("parse \"https://bad host:8443/authorizer/api/v1/ca/authorize?type="));
  EXPECT_THAT((*client)->SignWithPrincipalKey("k", "g", *key, "rsa-sha2-256", {}, broken).error().Message(),
              StartsWith("parse \"https://bad host:8443/authorizer/api/v1/principals/"));
  EXPECT_TRUE(http->Seen().empty());
}

// An always-true check yields ErrRequestCancelled rather than the authorizer's error, so
// cancellation is tested before signing and nothing is sent.
TEST(ClientTest, CallForACallerThatHasGoneIsNeitherSignedNorSent) {
  Fixture f(reply(200, "200 OK", R"({"certificates":[],"principal_keys":[]})"));
  SsoAgentAuthorizer broken({"only-one-part"});  // would fail if it were asked to sign
  auto key = agentKey();
  const http::CancelCheck gone = [] { return true; };
  auto health = f.client->HealthCheck(broken, gone);
  ASSERT_FALSE(health.has_value());
  EXPECT_TRUE(health.error().Is(http::ErrRequestCancelled())) << health.error().Message();
  auto ids = f.client->GetIdentities(IdentitiesRequest{key, "", "", "", "", ""}, 5, broken, gone);
  ASSERT_FALSE(ids.has_value());
  EXPECT_TRUE(ids.error().Is(http::ErrRequestCancelled())) << ids.error().Message();
  EXPECT_TRUE(f.http->Seen().empty());

  // A caller still there hands its check on to the transport.
  int asked = 0;
  ASSERT_TRUE(f.client->GetIdentities(IdentitiesRequest{key, "", "", "", "", ""}, 5, kBasic, [&] {
    ++asked;
    return false;
  }));
  const auto seen = f.http->Seen();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(seen[0].cancelled);
  EXPECT_FALSE(seen[0].cancelled());
  EXPECT_EQ(asked, 2);  // once before signing, once by the transport here
}

TEST(ClientTest, ClientTimeForm) {
  // RFC 3339 with a fraction without trailing zeros and "Z" or an offset.
  const std::string t = ClientTime();
  // std::regex: GoogleTest's own matcher knows no classes or counts on Windows.
  const std::regex form(
      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*[1-9])?(Z|[+-][0-9]{2}:[0-9]{2})");
  EXPECT_TRUE(std::regex_match(t, form)) << t;
}

}  // namespace
}  // namespace zelvo::api

namespace zelvo::api {
namespace {

// A missing file yields empty Bytes rather than an error, so callers assert non-emptiness.
Bytes fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Each case uses a fresh Client made with neither an HTTP client nor a factory, so it keeps its
// own trust anchors. `roots` counts the anchors after the call, and the first anchor always equals
// root.der. A PEM block of another type is still accepted. A file is read as DER only, so a PEM
// file fails. The directory scan keeps anchors added before its first failure: "cas-bad" leaves
// one.
TEST(ClientTest, OwnTrustAnchors) {
  const Bytes root = fileBytes("testdata/root.der");
  ASSERT_FALSE(root.empty());
  auto b64 = [](const std::string& path) { return misc::StdEncoding.EncodeToString(fileBytes(path)); };
  struct Case {
    const char* name;
    std::function<Status(Client&)> add;
    std::string want;  // "" for success, else the error text or its start
    size_t roots;
  };
  const Case cases[] = {
      {"DER", [&](Client& c) { return c.AddRootCA(root); }, "", 1},
      {"not DER", [](Client& c) { return c.AddRootCA(secsh::AsBytes("junk")); }, "x509: ", 0},
      {"data PEM", [&](Client& c) { return c.AddRootCAFromData(b64("testdata/root.pem")); }, "", 1},
      {"data PEM of another type", [&](Client& c) { return c.AddRootCAFromData(b64("testdata/root-other-type.pem")); },
       "", 1},
      {"data without PEM",
       [](Client& c) { return c.AddRootCAFromData(misc::StdEncoding.EncodeToString(std::string_view("plain"))); },
       "Invalid PEM data", 0},
      {"data not base64", [](Client& c) { return c.AddRootCAFromData("%%%"); }, "illegal base64 data at input byte 0",
       0},
      {"file DER", [](Client& c) { return c.AddRootCAFromFile("testdata/root.der"); }, "", 1},
      {"file PEM is not DER", [](Client& c) { return c.AddRootCAFromFile("testdata/root.pem"); }, "x509: ", 0},
      {"file missing", [](Client& c) { return c.AddRootCAFromFile("testdata/nope.der"); },
       "open testdata/nope.der: ", 0},
      {"directory", [](Client& c) { return c.AddRootCAsFromDirectory("testdata/cas"); }, "", 2},
      {"directory stops at the first failure", [](Client& c) { return c.AddRootCAsFromDirectory("testdata/cas-bad"); },
       "x509: ", 1},
      {"directory missing", [](Client& c) { return c.AddRootCAsFromDirectory("testdata/nope"); },
       "open testdata/nope: ", 0},
  };
  for (const auto& c : cases) {
    auto client = NewClient("https://ca.test", nullptr, nullptr);
    ASSERT_TRUE(client.has_value());
    auto st = c.add(**client);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_THAT(st.error().Message(), StartsWith(c.want)) << c.name;
    }
    ASSERT_EQ((*client)->RootCAs().size(), c.roots) << c.name;
    if (c.roots > 0) {
      EXPECT_EQ((*client)->RootCAs()[0], root) << c.name;
    }
  }
  // A Client over a caller's HTTP client has no trust anchors of its own to change.
  Fixture shared(reply(200, "200 OK", "{}"));
  // A Client built over a caller's transport has no TLS settings of its own, so adding an anchor
  // fails.
  EXPECT_FALSE(shared.client->AddRootCA(root).has_value());
  // Without a transport the request fails, and nothing is sent.
  auto own = NewClient("https://ca.test", nullptr, nullptr);
  // Without a factory no transport can be made; the request fails with the health check's "HTTP
  // request failed: " wrapper.
  EXPECT_EQ((*own)->HealthCheck(kBasic).error().Message(), "HTTP request failed: No HTTP transport available");
}

}  // namespace
}  // namespace zelvo::api
