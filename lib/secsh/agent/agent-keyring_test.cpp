// The keyring and the server-backed key. The authorizer service is replaced
// at the HTTP seam by a transport that records the request and answers with
// a canned reply, so each case shows the exact request and the answer's
// decoding.

#include "lib/secsh/agent/agent-keyring.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "authorizer/api/api-records.h"
#include "authorizer/api/authorizer.h"
#include "authorizer/api/client.h"
#include "authorizer/api/errors.h"
#include "lib/base/diaglog.h"
#include "lib/secsh/ecdsa_private_key.h"
#include "lib/secsh/rsa_private_key.h"
#include "lib/utils/encoding/base64.h"
#include "lib/utils/json/json.h"
#include "tests/support/fake_token.h"
#include "tests/support/files.h"
#include "tests/support/wire.h"

namespace zelvo::agent {
namespace {

using misc::RawStdEncoding;

// Records each request under a lock and returns the same reply every time. The requests vector is
// public so that a test can inspect it after the call.
class CannedTransport final : public http::Client {
 public:
  explicit CannedTransport(http::Response reply) : reply_(std::move(reply)) {}
  Result<http::Response> Do(const http::Request& request) const override {
    // Do is const and may be shared, so the mutable vector is guarded by the mutable mutex.
    std::lock_guard lock(mu_);
    requests.push_back(request);
    return reply_;
  }
  mutable std::vector<http::Request> requests;

 private:
  mutable std::mutex mu_;
  http::Response reply_;
};

// The status text is "OK" only for 200; every other code, 403 included, gets "Internal Server
// Error". The assertions rest on the code and the JSON body.
http::Response jsonReply(int code, const std::string& body) {
  http::Response r;
  r.status_code = code;
  r.status = std::to_string(code) + (code == 200 ? " OK" : " Internal Server Error");
  r.headers = {{"Content-Type", "application/json"}};
  r.body = body;
  return r;
}

// Generates a fresh 2048-bit RSA key with the given comment and wraps it as a shared PrivateKey.
secsh::PrivateKeyPtr newRsa(const char* comment) {
  auto k = secsh::GenerateRsaKey(2048, "", "", comment);
  return std::make_shared<secsh::RsaPrivateKey>(std::move(*k));
}

// A login source holding a token whose login state is `s`.
std::shared_ptr<testing::FakeTokenProvider> statusProvider(zelvo::Status s) {
  auto provider = std::make_shared<testing::FakeTokenProvider>(std::string("token-abc"));
  // status_result is what this provider reports as its login state. The authorizer built on it
  // passes that state to SignData's status check.
  provider->status_result = std::move(s);
  return provider;
}

// Two proxy keys for one public key, filed through two copies, leave one entry that holds the
// second. A real key filed under the same fingerprint then replaces the proxy. An unrelated key
// finds nothing.
TEST(Context, FilingUnderAnExistingFingerprintReplaces) {
  const auto rsa = newRsa("ephemeral");
  auto pub = rsa->PublicKey();
  Context ring = NewContext();
  Context alias = ring;  // copies share one keyring
  ring.AddPrivateKey(std::make_shared<SshProxyKey>(nullptr, nullptr, nullptr, "first", "g", pub));
  alias.AddPrivateKey(std::make_shared<SshProxyKey>(nullptr, nullptr, nullptr, "second", "g", pub));
  EXPECT_EQ(ring.Size(), 1u);
  auto found = std::dynamic_pointer_cast<SshProxyKey>(ring.LookupKey(*pub));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->ID(), "second");

  ring.AddPrivateKey(rsa);
  EXPECT_EQ(ring.LookupKey(*pub), rsa);
  EXPECT_EQ(ring.LookupKey(*newRsa("other")->PublicKey()), nullptr);
}

// A certificate that ssh-keygen issues for the keyring's key finds that key.
TEST(Context, CertificateSubjectFindsItsKey) {
  const auto rsa = newRsa("ephemeral");
  Context ring = NewContext();
  ring.AddPrivateKey(rsa);

  // Writes the key in one-line public-key form and has ssh-keygen make an ed25519 CA that
  // certifies it for principal root. The key filed under the certified key's fingerprint must then
  // be found through the decoded certificate.
  const testing::TempDir tmp;
  const std::string& dir = tmp.Path();
  ASSERT_FALSE(dir.empty());
  const Bytes blob = *rsa->PublicKey()->Serialize();
  std::string b64 = misc::RawStdEncoding.EncodeToString(blob);
  while (b64.size() % 4) b64.push_back('=');
  std::ofstream(dir + "/user.pub") << "ssh-rsa " << b64 << " user\n";
  const std::string cmd = "ssh-keygen -q -t ed25519 -N '' -f " + dir + "/ca && ssh-keygen -q -s " + dir +
                          "/ca -I id -n root " + dir + "/user.pub";
  const int rc = std::system(cmd.c_str());
  std::stringstream cert_text;
  cert_text << std::ifstream(dir + "/user-cert.pub").rdbuf();
  // The exit code is checked only after the read; if the command failed, the test stops here
  // before the empty text is parsed.
  ASSERT_EQ(rc, 0);

  std::string type, cert_b64;
  cert_text >> type >> cert_b64;
  EXPECT_EQ(type, "ssh-rsa-cert-v01@openssh.com");
  auto cert_blob = misc::StdEncoding.DecodeString(cert_b64);
  ASSERT_TRUE(cert_blob.has_value());
  auto subject = secsh::DecodePublicKey(*cert_blob, "", "", "");
  ASSERT_TRUE(subject.has_value()) << subject.error().Message();
  EXPECT_EQ(ring.LookupKey(**subject), rsa);
}

// Each string is a 4-byte big-endian length and then its bytes. Three bytes give 0,0,0,3,1,2,3,
// and the 21-character comment gives 0,0,0,21 and its text. Two empty strings give eight zero
// bytes.
TEST(EncodeIdentityEntry, IsTwoSshStrings) {
  const Bytes entry = secsh::EncodeIdentityEntry(Bytes{1, 2, 3}, "Zelvo SSH certificate");
  Bytes want = {0, 0, 0, 3, 1, 2, 3, 0, 0, 0, 21};
  const std::string_view c = "Zelvo SSH certificate";
  want.insert(want.end(), c.begin(), c.end());
  EXPECT_EQ(entry, want);
  EXPECT_EQ(secsh::EncodeIdentityEntry({}, ""), Bytes(8, 0));
}

// The client, authorizer and callback are null, which shows that the failing calls never touch
// them. Wipe does nothing, so the public key is still there afterwards.
TEST(SshProxyKey, OperationsThatStayOnTheServerFail) {
  auto pub = newRsa("principal")->PublicKey();
  SshProxyKey key(nullptr, nullptr, nullptr, "id", "group", pub);
  EXPECT_EQ(key.Sign(nullptr, Bytes{1}, {}).error().Message(), "Sign not supported");
  EXPECT_EQ(key.SignHash(secsh::kSHA256withRSA, Bytes{1}).error().Message(), "SignHash not supported");
  EXPECT_EQ(key.SignSsh(Bytes{1}).error().Message(), "SignSsh not supported");
  EXPECT_EQ(key.MarshalASN1().error().Message(), "MarshalASN1 not supported");
  key.Wipe();
  EXPECT_EQ(key.PublicKey(), pub);
  EXPECT_EQ(key.Public(), pub->Native());
}

// ecdsa selects the ECDSA public key instead of the RSA one. sent_type is the Type expected in the
// request body.
struct SignCase {
  std::string name;
  secsh::SignatureAlgorithm algorithm;
  bool ecdsa;
  std::string sent_type;
};

TEST(SshProxyKey, SignDataSendsTheSignatureTypeAndUnwrapsTheAnswer) {
  diag::SetDiscard(true);
  const auto rsa_pub = newRsa("principal")->PublicKey();
  auto ec = secsh::GenerateEcdsaKey("", "", "", "nistp384");
  ASSERT_TRUE(ec.has_value());
  const auto ec_pub = ec->PublicKey();
  const Bytes server_sig = {0xca, 0xfe, 0xba, 0xbe};
  // One answer blob, a type string and then the signature, serves every case. SignData returns
  // only the second string, so the ECDSA case gets the same bytes back.
  Bytes blob = testing::SshString("rsa-sha2-256");
  secsh::EncodeData(blob, server_sig);

  const std::vector<SignCase> cases = {
      {"SHA-256", secsh::kSHA256withRSA, false, "rsa-sha2-256"},
      {"SHA-512", secsh::kSHA512withRSA, false, "rsa-sha2-512"},
      {"SHA-1 gives the key's own type", secsh::kSHA1withRSA, false, "ssh-rsa"},
      {"ECDSA", secsh::kSHA2withECDSA, true, "ecdsa-sha2-nistp384"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh transport per case means requests holds exactly this case's single call.
    auto transport = std::make_shared<CannedTransport>(
        jsonReply(200, "{\"signature\":\"" + RawStdEncoding.EncodeToString(blob) + "\"}"));
    auto client = api::NewClient("https://ca.example:8443/api/authorizer/v1", transport, nullptr);
    ASSERT_TRUE(client.has_value());
    const api::AuthorizerPtr auth = api::NewPasswordAuthorizer("u", "p");
    SshProxyKey key(*client, auth, nullptr, "key 1", "grp", c.ecdsa ? ec_pub : rsa_pub);
    auto sig = key.SignData(c.algorithm, Bytes{'d', 'a', 't', 'a'});
    ASSERT_TRUE(sig.has_value()) << sig.error().Message();
    EXPECT_EQ(*sig, server_sig);
    ASSERT_EQ(transport->requests.size(), 1u);
    const http::Request& req = transport->requests[0];
    // These are the exact URL and Basic credential header the client builds from this base
    // address, key ID, group ID and password authorizer.
    EXPECT_EQ(req.url, "https://ca.example:8443/authorizer/api/v1/principals/Z3Jw/sign?key_id=key+1");
    EXPECT_EQ(http::HeaderValue(req.headers, "Authorization"), "Basic dTpw");
    auto sent = json::Decode<api::ApiSignRequest>(req.body);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->Type, c.sent_type);
    EXPECT_EQ(sent->ID, "key 1");
    EXPECT_EQ(sent->GroupID, "grp");
    // Data is the encoding that the request body carries for the four data bytes.
    EXPECT_EQ(sent->Data, "ZGF0YQ");
  }
}

TEST(SshProxyKey, BadAnswersFail) {
  diag::SetDiscard(true);
  const auto pub = newRsa("principal")->PublicKey();
  struct Case {
    std::string name;
    http::Response reply;
    std::string error;
  };
  // A lone string leaves nothing for the second read, so it fails with "EOF". A second string that
  // claims nine bytes but has one also fails with "EOF". A 403 surfaces the server's
  // error_message.
  const std::vector<Case> cases = {
      {"answer with one string only",
       jsonReply(200, "{\"signature\":\"" + RawStdEncoding.EncodeToString(testing::SshString("ssh-rsa")) + "\"}"),
       "EOF"},
      {"second string cut short",
       jsonReply(200,
                 "{\"signature\":\"" + RawStdEncoding.EncodeToString(Bytes{0, 0, 0, 1, 'x', 0, 0, 0, 9, 1}) + "\"}"),
       "EOF"},
      {"server refusal", jsonReply(403, "{\"error_code\":\"denied\",\"error_message\":\"Access denied\"}"),
       "Access denied"},
  };
  for (const auto& c : cases) {
    auto transport = std::make_shared<CannedTransport>(c.reply);
    auto client = api::NewClient("https://ca.example", transport, nullptr);
    ASSERT_TRUE(client.has_value());
    // The null authorizer takes the NoAuthorizer path in SignData.
    SshProxyKey key(*client, nullptr, nullptr, "id", "g", pub);
    auto sig = key.SignData(secsh::kSHA256withRSA, Bytes{1});
    ASSERT_FALSE(sig.has_value()) << c.name;
    EXPECT_EQ(sig.error().Message(), c.error) << c.name;
    // Without an authorizer the request goes out without credentials.
    ASSERT_EQ(transport->requests.size(), 1u);
    EXPECT_EQ(http::FindHeader(transport->requests[0].headers, "Authorization"), nullptr);
  }
}

// A lapsed OAuth login is told to the callback and the request still goes out.
TEST(SshProxyKey, LapsedLoginIsReportedAndSigningGoesOn) {
  diag::SetDiscard(true);
  const auto pub = newRsa("principal")->PublicKey();
  struct Case {
    std::string name;
    api::AuthorizerPtr authorizer;
    std::vector<std::string> reported;
  };
  const std::vector<Case> cases = {
      {"expired OAuth login",
       api::NewAgentAuthorizer(statusProvider(Fail(api::ErrAccessTokenExpired()))),
       {"Access token has expired"}},
      {"good OAuth login", api::NewAgentAuthorizer(statusProvider(zelvo::Status{})), {}},
      {"password authorizer", api::NewPasswordAuthorizer("u", "p"), {}},
  };
  for (const auto& c : cases) {
    // The 500 reply makes every sign fail, so each case checks only what was reported and that
    // exactly one request still went out.
    auto transport = std::make_shared<CannedTransport>(jsonReply(500, "{}"));
    auto client = api::NewClient("https://ca.example", transport, nullptr);
    ASSERT_TRUE(client.has_value());
    std::vector<std::string> reported;
    // The callback collects messages into the per-case vector by reference, and only the expired
    // OAuth login adds one.
    auto callback = std::make_shared<const std::function<void(const Error&)>>(
        [&reported](const Error& e) { reported.push_back(e.Message()); });
    SshProxyKey key(*client, c.authorizer, callback, "id", "g", pub);
    EXPECT_FALSE(key.SignData(secsh::kSHA1withRSA, Bytes{1}).has_value()) << c.name;
    EXPECT_EQ(reported, c.reported) << c.name;
    EXPECT_EQ(transport->requests.size(), 1u) << c.name;
  }
}

}  // namespace
}  // namespace zelvo::agent
