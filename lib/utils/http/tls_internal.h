#pragma once
// OpenSSL pieces shared by the curl transport and the TLS context set-up.

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string_view>

#include "lib/base/bytes.h"
#include "lib/base/error.h"

namespace zelvo::http::tls {

// TLS 1.2 and up offer these curves in this order.
inline constexpr const char* kAgentCurves = "P-521:X25519:P-384:P-256";

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// One whole DER certificate; trailing bytes fail.
Result<X509Ptr> ParseDer(ByteView der);

// Adds a DER certificate to `store`; the same certificate twice is no failure.
Status AddToStore(X509_STORE* store, ByteView der);

// Makes `host` (a URL host: brackets and an IPv6 zone allowed, a trailing "."
// ignored) the name or address that the peer's certificate must cover.
bool ExpectHost(X509_VERIFY_PARAM* param, std::string_view host);

// Verification results that mean "no path to a trust anchor".
bool UnknownAuthority(long verify_result);

// Points a curl easy handle at the platform's own trust anchors: the system's
// bundle and directory on Unix (moved by SSL_CERT_FILE and SSL_CERT_DIR), the
// certificate store on Windows.
void UseSystemRoots(void* curl_handle);

}  // namespace zelvo::http::tls
