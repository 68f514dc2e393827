#pragma once
// PEM conversion of the TLS certificates kept in the configuration file.

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/secsh/crypto/x509.h"

namespace zelvo::util {

// The first certificate of the first PEM block of the text (text around the
// block is ignored). "Invalid pem data" when there is no block or its label is
// not exactly "CERTIFICATE"; "Invalid certificate" when it holds no bytes; the
// parser's error when one of its DER certificates does not parse.
Result<secsh::crypto::X509Certificate> DecodePEMCertificate(std::string_view pem);

// The certificate's DER as one "CERTIFICATE" block: base64 in lines of 64,
// every line ending in a line feed. Empty text for a certificate without DER.
std::string EncodePEMCertificate(const secsh::crypto::X509Certificate& cert);

}  // namespace zelvo::util
