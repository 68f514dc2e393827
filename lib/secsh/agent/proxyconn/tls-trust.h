#pragma once
// The websocket's TLS trust: the anchors of the server HTTPS client (a
// stored anchor may be the server's own certificate) and the URL's host name.

#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/secsh/wire/wire.h"

struct ssl_ctx_st;
struct ssl_st;

namespace zelvo::agent::proxyconn_internal {

// Verification on, TLS 1.2 at least, and `roots` (DER) as the only anchors,
// a leaf among them accepted as such; no roots: the system's anchors (which
// follow SSL_CERT_FILE and SSL_CERT_DIR). Fails when a root does not parse.
Status ConfigureTrust(ssl_ctx_st* ctx, const std::vector<secsh::Bytes>& roots);

// Sends the host name as SNI (not for an address) and makes the handshake
// check that the certificate covers it. False when the name cannot be set.
bool ExpectPeerName(ssl_st* ssl, std::string_view host);

}  // namespace zelvo::agent::proxyconn_internal
