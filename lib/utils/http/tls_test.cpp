// A TLS context set up by ConfigureTlsContext, driven by a plain OpenSSL
// client against the fake server's certificate chain.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/utils/http/https-transport.h"
#include "tests/fake-server/fake_server_suite.h"
#include "tests/support/status.h"

namespace zelvo::http {
namespace {

// Connects to the fake server with a fresh context set up by `trust`; true when the handshake verified.
bool handshake(int port, const TlsTrust& trust) {
  // A fresh context for every call keeps one case's anchors and host out of the next.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (!ctx || !ConfigureTlsContext(ctx.get(), trust)) return false;
  // The connect BIO opens the TCP connection lazily, during SSL_connect; the one BIO serves both
  // directions, and SSL_set_bio hands it to ssl, which frees it.
  BIO* bio = BIO_new_connect(("127.0.0.1:" + std::to_string(port)).c_str());
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
  SSL_set_bio(ssl.get(), bio, bio);
  // The SNI name only tells the server which certificate to send; the certificate is checked
  // against trust.host.
  SSL_set_tlsext_host_name(ssl.get(), "localhost");
  // Both the handshake and the stored verify result must succeed for a case to count as verified.
  const bool ok = SSL_connect(ssl.get()) == 1 && SSL_get_verify_result(ssl.get()) == X509_V_OK;
  ERR_clear_error();
  return ok;
}

class TlsContextTest : public testing::FakeServerSuite {};

TEST_F(TlsContextTest, TrustsTheGivenAnchorsForTheHostOnly) {
  const Bytes ca = server_->ReadDer("ca.der");
  const Bytes leaf = server_->ReadDer("server.der");
  struct Case {
    const char* name;
    TlsTrust trust;
    bool verified;
  };
  // Each trust is {roots, host, agent_tls}. The last case fails because the run's CA is not among
  // the system's anchors, and "other.example" fails because the server's certificate does not
  // cover it.
  const Case cases[] = {
      {"the run's CA", {{ca}, "127.0.0.1", true}, true},
      {"the server's own certificate as a leaf anchor", {{leaf}, "127.0.0.1", true}, true},
      {"library defaults for versions and curves", {{ca}, "127.0.0.1", false}, true},
      {"another host", {{ca}, "other.example", true}, false},
      {"the system's anchors", {{}, "127.0.0.1", true}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(handshake(server_->Port(), c.trust), c.verified) << c.name;
}

TEST(TlsContext, RefusesWhatCannotBeSetUp) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  // Three bytes do not parse as a certificate and a null context is refused, while a default
  // TlsTrust (system anchors, no host) sets up.
  EXPECT_FALSE(ConfigureTlsContext(ctx.get(), TlsTrust{{Bytes{1, 2, 3}}, "", true}).has_value());
  EXPECT_FALSE(ConfigureTlsContext(nullptr, TlsTrust{}).has_value());
  EXPECT_OK(ConfigureTlsContext(ctx.get(), TlsTrust{}));
}

}  // namespace
}  // namespace zelvo::http
