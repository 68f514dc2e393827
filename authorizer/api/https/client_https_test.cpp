// The authorizer client against the fake server over HTTPS, trusting only the run's CA.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "authorizer/api/authorizer.h"
#include "authorizer/api/client.h"
#include "lib/secsh/agent/agent-https-client.h"
#include "lib/secsh/openssh_certificate.h"
#include "lib/secsh/x509_certificate.h"
#include "lib/utils/json/json.h"
#include "lib/utils/encoding/base64.h"
#include "tests/fake-server/fake_server_suite.h"
#include "tests/support/env.h"
#include "tests/support/fake_token.h"

namespace zelvo::api {
namespace {

using testing::FakeTokenProvider;
using ::testing::HasSubstr;
using testing::ScopedEnv;
using ::testing::StartsWith;

// Base64 of a fixed text, used as the gateway signer secret the fake server checks; a gateway
// authorizer built with any other secret gets E401 below.
const std::string kSignerSecret = misc::StdEncoding.EncodeToString(std::string_view("fake gateway signer secret!"));

// The error text of a failed call, or "<success>".
template <typename R>
std::string errText(const R& r) {
  // Works for any result type with has_value() and error(), so whole messages can be compared with
  // EXPECT_EQ.
  return r.has_value() ? "<success>" : r.error().Message();
}

Bytes agentBlob() {
  // The path is relative to the test's working directory; the file's first two fields are the key
  // type and the base64 blob.
  std::ifstream in("../testdata/agent_rsa.pub");
  std::string type, b64;
  in >> type >> b64;
  return *misc::StdEncoding.DecodeString(b64);
}

// Each test starts with an HTTPS client that trusts the run's CA, a Client rooted at the
// authorizer path, a reset fake service and the agent key from the test data.
class AuthorizerHttpsTest : public testing::FakeServerSuite {
 protected:
  void SetUp() override {
    https_ = agent::NewAgentHttpsClient(server_->BaseURL(), "");
    // Without this root the fake server's certificate would fail verification, as
    // RefusalsAndUntrustedServer shows.
    ASSERT_TRUE(https_->AddRootCA(server_->ReadDer("ca.der")).has_value());
    auto c = NewClient(server_->BaseURL() + "/api/authorizer/v1", https_->HttpsClient(), nullptr);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    client_ = *c;
    // Reset before each test so the recorded "seen" list counts only this test's requests.
    control(R"({"reset": true})");
    // The "eph" id and "agent key" comment given here reappear in the converted certificates' keys
    // and comments.
    auto key = secsh::DecodePublicKey(agentBlob(), "eph", "", "agent key");
    ASSERT_TRUE(key.has_value());
    key_ = *key;
  }

  // Posts knobs to the fake's authorizer service, or reads its state when `knobs` is empty.
  json::Value control(const std::string& knobs = "") {
    // An empty body means a GET that reads state; anything else is POSTed as knobs.
    http::Request req{knobs.empty() ? "GET" : "POST", server_->BaseURL() + "/_test/authorizer", {}, knobs};
    auto resp = https_->HttpsClient()->Do(req);
    EXPECT_TRUE(resp.has_value());
    // On a transport failure this parses "null", so callers get an empty value instead of
    // dereferencing a missing reply; the EXPECT above has already recorded the failure.
    auto parsed = json::Parse(resp ? resp->body : "null");
    return parsed ? *parsed : json::Value();
  }

  std::shared_ptr<agent::AgentHttpsClient> https_;
  std::shared_ptr<Client> client_;
  secsh::PublicKeyPtr key_;
};

TEST_F(AuthorizerHttpsTest, HealthCheck) {
  // Only the principal and signer secret are set; the empty fields are left out of the statement's
  // JSON.
  auto gateway = NewGatewayAuthorizer("gw-1", kSignerSecret, "", "", "", "", "");
  ASSERT_TRUE(gateway.has_value());
  auto st = client_->HealthCheck(**gateway);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  auto seen = control()["seen"];
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["kind"], "gateway");
  EXPECT_EQ(seen[0]["principal"], "gw-1");
  std::vector<std::string> keys;
  // Collects the statement's keys in the order the server received them.
  for (auto it = seen[0]["statement"].begin(); it != seen[0]["statement"].end(); ++it) keys.push_back(it.key());
  // Keys follow JSON field order, not the MAC's sorted tag order, which would put "signerId"
  // between "created" and "uid"; the empty optional fields are absent.
  EXPECT_EQ(keys, (std::vector<std::string>{"uid", "created", "signerId", "signature"}));

  // Same principal, different secret: the MAC no longer matches, so the server answers E401.
  auto wrong =
      NewGatewayAuthorizer("gw-1", misc::StdEncoding.EncodeToString(std::string_view("other")), "", "", "", "", "");
  EXPECT_EQ(errText(client_->HealthCheck(**wrong)), "HTTP error: E401: signature does not verify");
  // The health check accepts only a signed gateway statement, so a password authorizer is refused
  // with E403.
  EXPECT_EQ(errText(client_->HealthCheck(PasswordAuthorizer("alice", "alice-password"))),
            "HTTP error: E403: a signed gateway statement is required");
  // This knob makes the service report errors, which the client joins with ", " after "Error: ".
  control(R"({"health_errors": ["a", "b"]})");
  EXPECT_EQ(errText(client_->HealthCheck(**gateway)), "Error: a, b");
}

TEST_F(AuthorizerHttpsTest, CAs) {
  // The CA list uses the platform's default client; here it trusts the run's CA only.
  const Bytes ca_der = server_->ReadDer("ca.der");
  // Stands in for the platform default client: when system roots are requested it trusts only the
  // run's CA, otherwise exactly the given roots.
  const HttpClientFactory factory = [ca_der](const std::vector<Bytes>& roots,
                                             bool system_roots) -> Result<std::shared_ptr<const http::Client>> {
    auto transport = std::make_shared<http::CurlTransport>();
    for (const auto& r : system_roots ? std::vector<Bytes>{ca_der} : roots) {
      // A root that fails to load aborts the factory with that error.
      if (auto st = transport->AddRootCA(r); !st) return Fail(st.error());
    }
    return std::make_shared<http::CurlClient>(transport, http::ClientOptions{true, 10, std::chrono::milliseconds(0)});
  };
  auto client = NewClient(server_->BaseURL() + "/api/authorizer/v1", https_->HttpsClient(), factory);
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  auto cas = (*client)->GetCAs();
  ASSERT_TRUE(cas.has_value()) << cas.error().Message();
  // Two CAs: an SSH CA with no X.509 certificate, and one whose certificate is the run's CA.
  ASSERT_EQ(cas->size(), 2u);
  EXPECT_EQ((*cas)[0].ID, "ssh-ca");
  EXPECT_EQ((*cas)[0].Type, "ecdsa-sha2-nistp256");
  EXPECT_EQ((*cas)[0].Size, 256);
  // The fake reports the SSH CA key it signs with, so the listed key can be checked against it.
  EXPECT_EQ((*cas)[0].PublicKeyString, control()["ca_public_key"].get<std::string>());
  EXPECT_FALSE((*cas)[0].X509Certificate.has_value());
  ASSERT_TRUE((*cas)[1].X509Certificate.has_value());
  EXPECT_EQ((*cas)[1].X509Certificate->der, ca_der);

  // A Client made without an HTTP client trusts only what is added to it.
  auto own = NewClient(server_->BaseURL(), nullptr, factory);
  ASSERT_TRUE(own.has_value());
  auto gateway = *NewGatewayAuthorizer("gw-1", kSignerSecret, "", "", "", "", "");
  auto refused = (*own)->HealthCheck(*gateway);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(http::ErrUnknownAuthority())) << refused.error().Message();
  ASSERT_TRUE((*own)->AddRootCA(ca_der).has_value());
  EXPECT_TRUE((*own)->HealthCheck(*gateway).has_value());
}

TEST_F(AuthorizerHttpsTest, IdentitiesUnderEveryAuthorizer) {
  // Set for the duration of this test for the SSO agent authorizer case below.
  ScopedEnv probe_mode("ZELVO_SSO_PROBE", "token");
  ScopedEnv probe_token("ZELVO_SSO_TOKEN", "sso-token-1\n");
  // The gateway statement names "bob" as the user, so the server sees principal "bob" rather than
  // the gateway "gw-1".
  auto gateway = NewGatewayAuthorizer("gw-1", kSignerSecret, "bob", "ldap", "S-1", "root", "db.example");
  ASSERT_TRUE(gateway.has_value());
  struct Case {
    std::shared_ptr<const Authorizer> authorizer;
    std::string kind, principal;
  };
  // Each case names the kind and principal the server should record; every authorizer other than
  // the gateway resolves to "alice".
  const Case cases[] = {
      {NewPasswordAuthorizer("alice", "alice-password"), "basic", "alice"},
      {NewSsoAgentAuthorizer({ZELVO_SSO_PROBE, "a config; with blanks"}), "sso", "alice"},
      {NewAgentAuthorizer(std::make_shared<FakeTokenProvider>("agent-token-1")), "agent", "alice"},
      {*gateway, "gateway", "bob"},
  };
  const std::string ca_line = control()["ca_public_key"].get<std::string>();
  // The CA line reads "type base64 comment"; b64_at points just past the first space, and the
  // substring runs to the next space, or to the end when there is none.
  const size_t b64_at = ca_line.find(' ') + 1;
  auto ca_blob = misc::StdEncoding.DecodeString(ca_line.substr(b64_at, ca_line.find(' ', b64_at) - b64_at));
  ASSERT_TRUE(ca_blob.has_value());

  for (const auto& c : cases) {
    // Reset per case so "seen" holds exactly this case's single request.
    control(R"({"reset": true})");
    IdentitiesRequest req{key_, "h-1", "db.example", "", "SSH", ""};
    // Two types are requested, and the server records them in the order asserted below.
    auto got = client_->GetIdentities(req, kOpenSshCert | kSshPublicKey, *c.authorizer);
    ASSERT_TRUE(got.has_value()) << c.kind << ": " << got.error().Message();
    auto seen = control()["seen"];
    ASSERT_EQ(seen.size(), 1u) << c.kind;
    EXPECT_EQ(seen[0]["kind"], c.kind);
    EXPECT_EQ(seen[0]["principal"], c.principal);
    EXPECT_EQ(seen[0]["types"], json::Parse(R"(["openssh-cert", "ssh-public-key"])").value());
    EXPECT_EQ(seen[0]["request"]["hostid"], "h-1");

    ASSERT_EQ(got->Certificates.size(), 1u) << c.kind;
    // The cast fails, and the next assertion stops the case, if the converted certificate is not
    // an OpenSSH one.
    auto cert = std::dynamic_pointer_cast<const secsh::OpenSshCertificate>(got->Certificates[0]);
    ASSERT_NE(cert, nullptr);
    EXPECT_TRUE(cert->Verify().has_value());
    // The certificate must be signed by the fake's CA and certify the agent's own key.
    EXPECT_EQ(*cert->SignatureKey->Serialize(), *ca_blob);
    EXPECT_EQ(*cert->Key->Serialize(), agentBlob());
    // The fake builds the key id from the principal, e.g. "zelvo-alice" for the password case.
    EXPECT_EQ(cert->KeyId, "zelvo-" + c.principal);
    EXPECT_EQ(cert->ValidPrincipals, std::vector<std::string>{c.principal});
    // Comment and ID come from the requested key, carried into the certificate's public key.
    EXPECT_EQ((*cert->PublicKey())->Comment(), "OpenSSH certificate for public key 'agent key'");
    EXPECT_EQ((*cert->PublicKey())->ID(), "eph");

    // The fake serves one RSA and one ECDSA principal key, in that order.
    ASSERT_EQ(got->PrincipalKeys.size(), 2u);
    EXPECT_EQ(got->PrincipalKeys[0].ID, "principal-rsa");
    EXPECT_EQ(got->PrincipalKeys[0].GroupID, "grp/one");
    EXPECT_EQ(got->PrincipalKeys[0].PublicKey->Type(), "ssh-rsa");
    EXPECT_EQ(got->PrincipalKeys[1].PublicKey->Type(), "ecdsa-sha2-nistp256");
  }
}

TEST_F(AuthorizerHttpsTest, CertificateReadsWithSshKeygen) {
  auto got = client_->GetIdentities(IdentitiesRequest{key_, "", "", "", "", ""}, kOpenSshCert,
                                    PasswordAuthorizer("alice", "alice-password"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->Certificates.size(), 1u);
  EXPECT_TRUE(got->PrincipalKeys.empty());
  // Written in OpenSSH's one-line public key format, "type base64", so ssh-keygen can read it; the
  // test needs ssh-keygen on the PATH.
  auto blob = got->Certificates[0]->Serialize();
  ASSERT_TRUE(blob.has_value());
  const std::string file = server_->Dir() + "/client-cert.pub";
  {
    std::ofstream out(file);
    out << got->Certificates[0]->Type() << " " << misc::StdEncoding.EncodeToString(*blob) << "\n";
  }
  std::string printed;
  // Standard error is merged into the output so any ssh-keygen complaint shows in the failure
  // message.
  FILE* p = ::popen(("ssh-keygen -L -f " + file + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) printed.append(buf, n);
  int status = ::pclose(p);
  // WIFEXITED first, so a run killed by a signal also fails the check.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << printed;
  EXPECT_THAT(printed, HasSubstr("Type: ssh-rsa-cert-v01@openssh.com user certificate"));
  EXPECT_THAT(printed, HasSubstr("Key ID: \"zelvo-alice\""));
  EXPECT_THAT(printed, HasSubstr("Signing CA: ECDSA"));
}

TEST_F(AuthorizerHttpsTest, X509Chain) {
  // Asking only for X.509 yields one certificate holding a two-element chain.
  auto got = client_->GetIdentities(IdentitiesRequest{key_, "", "", "", "", ""}, kX509Cert,
                                    PasswordAuthorizer("alice", "alice-password"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->Certificates.size(), 1u);
  auto chain = std::dynamic_pointer_cast<const secsh::SshX509Certificate>(got->Certificates[0]);
  ASSERT_NE(chain, nullptr);
  ASSERT_EQ(chain->Chain.size(), 2u);
  EXPECT_EQ(chain->Comment, "X.509 certificate for public key 'agent key'");
  auto subject = chain->PublicKey();
  ASSERT_TRUE(subject.has_value()) << subject.error().Message();
  EXPECT_EQ(*(*subject)->Serialize(), agentBlob());
  EXPECT_EQ((*subject)->ID(), "eph");
  // The fixture's reset makes index 0 this test's only request.
  EXPECT_EQ(control()["seen"][0]["types"], json::Parse(R"(["x509-cert"])").value());
}

TEST_F(AuthorizerHttpsTest, PrincipalKeySignatures) {
  PasswordAuthorizer basic("alice", "alice-password");
  auto got = client_->GetIdentities(IdentitiesRequest{key_, "", "", "", "", ""}, kSshPublicKey, basic);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->PrincipalKeys.size(), 2u);
  // The payload holds a NUL byte, so signing must cover binary data, not text.
  const Bytes data = {'s', 'e', 's', 's', 'i', 'o', 'n', 0, 1, 2};
  struct Case {
    size_t key;
    std::string type;
  };
  // The RSA key is tried with both SHA-2 signature types, the ECDSA key with its own.
  const Case cases[] = {{0, "rsa-sha2-256"}, {0, "rsa-sha2-512"}, {1, "ecdsa-sha2-nistp256"}};
  for (const auto& c : cases) {
    const auto& pk = got->PrincipalKeys[c.key];
    auto sig = client_->SignWithPrincipalKey(pk.ID, pk.GroupID, *pk.PublicKey, c.type, data, basic);
    ASSERT_TRUE(sig.has_value()) << c.type << ": " << sig.error().Message();
    EXPECT_TRUE(pk.PublicKey->VerifySsh(data, *sig).has_value()) << c.type;
    Bytes other = data;
    // Flipping one bit of the data must make the signature fail to verify.
    other[0] ^= 1;
    EXPECT_FALSE(pk.PublicKey->VerifySsh(other, *sig).has_value()) << c.type;
  }
  // The group id "grp/one" travelled as URL-safe base64 in the path.
  auto seen = control()["seen"];
  // Index 0 is the identities request, so index 1 is the first sign call; the server decoded the
  // group id back, slash included.
  EXPECT_EQ(seen[1]["request"]["group_id"], "grp/one");

  const auto& pk = got->PrincipalKeys[0];
  EXPECT_EQ(errText(client_->SignWithPrincipalKey(pk.ID, pk.GroupID, *pk.PublicKey, "rsa-sha1-nope", data, basic)),
            "unsupported signature type");
  // Forces the sign endpoint to answer 502 with an empty body; the client's message is built from
  // status and reason.
  control(R"({"force": {"sign": {"status": 502, "reason": "Bad Gateway", "body": ""}}})");
  EXPECT_EQ(errText(client_->SignWithPrincipalKey(pk.ID, pk.GroupID, *pk.PublicKey, "rsa-sha2-256", data, basic)),
            "CA operation failed: 502 Bad Gateway");
}

TEST_F(AuthorizerHttpsTest, PaddedBase64YieldsNoIdentities) {
  // With padded base64 from the server, the client's unpadded decoder rejects the reply and the
  // whole call fails, returning no partial identities.
  control(R"({"padded": true})");
  auto got = client_->GetIdentities(IdentitiesRequest{key_, "", "", "", "", ""}, kOpenSshCert | kSshPublicKey,
                                    PasswordAuthorizer("alice", "alice-password"));
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), StartsWith("illegal base64 data at input byte"));
}

TEST_F(AuthorizerHttpsTest, RefusalsAndUntrustedServer) {
  auto denied =
      client_->GetIdentities(IdentitiesRequest{key_, "", "", "", "", ""}, 5, PasswordAuthorizer("alice", "wrong"));
  // Unlike the health check's refusals, this message carries no "HTTP error:" prefix.
  EXPECT_EQ(errText(denied), "E401: wrong user name or password");

  // Without the run's CA among its anchors the client refuses the server.
  auto system_only = agent::NewAgentHttpsClient(server_->BaseURL(), "");
  auto c = NewClient(server_->BaseURL(), system_only->HttpsClient(), nullptr);
  ASSERT_TRUE(c.has_value());
  auto refused = (*c)->GetIdentities(IdentitiesRequest{key_, "", "", "", "", ""}, 5,
                                     PasswordAuthorizer("alice", "alice-password"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(http::ErrUnknownAuthority())) << refused.error().Message();
}

}  // namespace
}  // namespace zelvo::api
