#pragma once
// Helpers that the key library's own files share; not part of its interface.
//
// The certificate branches of DecodePublicKey each decode a certificate blob
// and return its subject key. The decoders live with the certificate code
// (certificate_keys.cpp), the two type predicates with the dispatcher
// (public_key.cpp), which calls them by type name.

#include <string_view>

#include "lib/secsh/public_key.h"

namespace zelvo::secsh {

// "x509v3-ssh-dss", "x509v3-ssh-rsa", "x509v3-sign-rsa", "x509v3-rsa2048-sha256".
bool IsX509CertificateType(std::string_view type);
// The five OpenSSH v01 certificate types for DSA, RSA and ECDSA P-256/384/521.
bool IsOpenSshCertificateType(std::string_view type);

// The key of the chain's first certificate, with the id, an empty group id and the comment.
Result<PublicKeyPtr> DecodeX509CertificateKey(ByteView blob, std::string_view id, std::string_view comment);
// The certificate's subject key carrying the three labels.
Result<PublicKeyPtr> DecodeOpenSshCertificateKey(ByteView blob, std::string_view id, std::string_view group_id,
                                                 std::string_view comment);

// Checks an uncompressed point strictly for the identifier's curve (logging a
// point that does not decode) and makes the key; sshType is "ecdsa-sha2-" + identifier.
Result<std::shared_ptr<const EcdsaPublicKey>> makeEcdsaPublicKey(std::string_view identifier, ByteView point,
                                                                 std::string_view id, std::string_view group_id,
                                                                 std::string_view comment);

// The digest that a signature under `algorithm` covers, for each key kind.
Result<crypto::Hash> resolveHashAlgorithm(SignatureAlgorithm algorithm);
Result<Bytes> computeDsaDigest(SignatureAlgorithm algorithm, ByteView data);
Result<Bytes> computeEcdsaDigest(std::string_view identifier, ByteView data);

}  // namespace zelvo::secsh
