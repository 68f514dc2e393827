/*
 * Parses DER certificates, fills OpenSSL certificate stores, sets the name or address a peer
 * certificate must cover, and sorts verification results into "no path to an anchor"; these
 * helpers serve the curl transport as well as ConfigureTlsContext. ConfigureTlsContext applies a
 * TlsTrust in a fixed order: the version floor and curves, then the anchor store (or OpenSSL's
 * default paths when no roots are given), then peer verification, then the host check. Any failing
 * step returns at once with a Fail status.
 */
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string>

#include "lib/utils/hostport/hostport.h"
#include "lib/utils/http/https-transport.h"
#include "lib/utils/http/tls_internal.h"

namespace zelvo::http {
namespace tls {

// d2i_X509 moves p past the bytes it consumed, so a p short of the end means trailing data: a
// 900-byte certificate followed by 4 more bytes parses, but p stops 4 bytes early and the call
// fails.
Result<X509Ptr> ParseDer(ByteView der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // Drops whatever the parser queued on this thread's OpenSSL error stack, so it cannot show up in
  // a later, unrelated error report.
  ERR_clear_error();
  if (!cert) return Fail("x509: malformed certificate");
  if (p != der.data() + der.size()) return Fail("x509: trailing data");
  return cert;
}

// The certificate is parsed before the store is checked, so a malformed certificate reports its
// parse error even when there is no store; ConfigureTlsContext passes X509_STORE_new's result
// straight in and relies on the null check here.
Status AddToStore(X509_STORE* store, ByteView der) {
  auto cert = ParseDer(der);
  if (!cert) return Fail(cert.error());
  if (!store) return Fail("cannot make a certificate store");
  if (X509_STORE_add_cert(store, cert->get()) != 1) {
    ERR_clear_error();  // the same certificate twice is no failure
  }
  return {};
}

// Brackets come off first, then any "%zone" suffix: "[fe80::1%eth0]" becomes "fe80::1" and is set
// as an address. A name loses one trailing dot ("example.com." becomes "example.com", while "."
// alone stays) and may match a whole-label wildcard but not a partial one such as
// "w*.example.com".
bool ExpectHost(X509_VERIFY_PARAM* param, std::string_view name) {
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  std::string text(name.substr(0, name.find('%')));  // no zone index in a certificate
  if (hostport::CanonicalIP(text)) {
    return X509_VERIFY_PARAM_set1_ip_asc(param, text.c_str()) == 1;
  }
  if (text.size() > 1 && text.back() == '.') text.pop_back();  // "name." is the name
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return X509_VERIFY_PARAM_set1_host(param, text.c_str(), text.size()) == 1;
}

// True only for a missing or unreachable issuer or an untrusted self-signed certificate; expiry,
// revocation or a host mismatch are other failures and give false.
bool UnknownAuthority(long verify_result) {
  switch (verify_result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return true;
    default:
      return false;
  }
}

}  // namespace tls

// Built on the first call and returned by reference for the rest of the program.
const Error& ErrUnknownAuthority() {
  static const Error err("certificate signed by unknown authority");
  return err;
}

Status ConfigureTlsContext(void* ssl_ctx, const TlsTrust& trust) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (!ctx) return Fail("no TLS context");
  // Both settings must take; either one failing fails the whole set-up, with OpenSSL's queued
  // error dropped.
  if (trust.agent_tls) {
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set1_groups_list(ctx, tls::kAgentCurves) != 1) {
      ERR_clear_error();
      return Fail("cannot set the TLS versions and curves");
    }
  }
  // With no roots, a failure to load the default paths is ignored, and the context keeps whatever
  // store it already had.
  if (trust.roots.empty()) {
    // OpenSSL's default paths follow SSL_CERT_FILE and SSL_CERT_DIR itself.
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) ERR_clear_error();
  } else {
    // A new store replaces the context's own, so only the given anchors verify; until
    // SSL_CTX_set_cert_store takes it over, an early return must free it.
    X509_STORE* store = X509_STORE_new();
    for (const Bytes& der : trust.roots) {
      if (auto ok = tls::AddToStore(store, der); !ok) {
        X509_STORE_free(store);
        return ok;
      }
    }
    SSL_CTX_set_cert_store(ctx, store);  // the context owns it from here
    // A trusted certificate may be the server's own: no chain up to a self-signed root needed.
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
  }
  // Without a verify callback, a chain or host that fails verification aborts the handshake
  // itself.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // An empty host skips only the name check; the chain is still verified.
  if (!trust.host.empty() && !tls::ExpectHost(SSL_CTX_get0_param(ctx), trust.host)) {
    return Fail("invalid host name for the certificate check");
  }
  return {};
}

}  // namespace zelvo::http
