/*
 * Sets up certificate checking for the websocket's TLS. ConfigureTrust runs once per context and
 * picks either the system anchors or a private store that holds only the given DER roots.
 * ExpectPeerName runs per connection and ties the handshake's check to the URL's host, either as
 * an address or as a name sent with SNI.
 */
#include "lib/secsh/agent/proxyconn/tls-trust.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <string>

namespace zelvo::agent::proxyconn_internal {

Status ConfigureTrust(ssl_ctx_st* ctx, const std::vector<secsh::Bytes>& roots) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return Fail("cannot set the TLS version");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (roots.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) return Fail("cannot load the system trust anchors");
    return {};
  }
  // A fresh store holds exactly the given anchors.
  X509_STORE* store = X509_STORE_new();
  if (!store) return Fail("out of memory");
  // The context takes over the store, so the store is freed with the context even when a later
  // root fails.
  SSL_CTX_set_cert_store(ctx, store);
  for (const secsh::Bytes& der : roots) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // Bytes left over after one certificate also count as malformed.
    if (!cert || p != der.data() + der.size()) {
      X509_free(cert);
      return Fail("x509: malformed certificate");
    }
    const int added = X509_STORE_add_cert(store, cert);
    X509_free(cert);
    if (added != 1) return Fail("cannot add a trust anchor");
  }
  // Lets a chain end at any stored certificate, a leaf or an intermediate included.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
  return {};
}

bool ExpectPeerName(ssl_st* ssl, std::string_view host) {
  const std::string name(host);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  unsigned char addr[16];
  if (inet_pton(AF_INET, name.c_str(), addr) == 1 || inet_pton(AF_INET6, name.c_str(), addr) == 1) {
    return X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1) return false;
  return SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
}

}  // namespace zelvo::agent::proxyconn_internal
