#pragma once
// X.509 certificate chains offered as SSH certificates of the x509v3 key
// types (RFC 6187): made from the DER chain a server sends, or decoded from
// the blob an SSH client names.
//
// A value holds at least one parsed certificate, the user's own first, and
// never changes after it is made; it may be read from any number of threads.
// Certificates are parsed, never verified.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/secsh/certificate.h"
#include "lib/secsh/crypto/x509.h"

namespace zelvo::secsh {

class SshX509Certificate final : public Certificate {
 public:
  std::string KeyType;                         // the x509v3 key type the chain is offered under
  std::vector<crypto::X509Certificate> Chain;  // in the order received, each with its DER
  std::string ID;                              // handed to the chain's public key
  std::string Comment;                         // shown beside the certificate in an identities answer

  // The comment.
  std::string IdString() const override;
  // The RSA key of the first certificate with ID, no group id and Comment;
  // any other kind of key fails with "Unsupported public key type <type>".
  Result<PublicKeyPtr> PublicKey() const override;
  // Always the counted form: string type, uint32 count, the DER strings, uint32 0.
  Result<Bytes> Serialize() const override;
  std::string String() const override;
  std::string Type() const override { return KeyType; }
};

// Builds a chain from DER certificates; the key type follows from the
// algorithm that signed the first one.
Result<std::shared_ptr<const SshX509Certificate>> MakeX509Certificate(std::span<const Bytes> chain, std::string_view id,
                                                                      std::string_view comment);
// Decodes an x509v3 blob of the single ("x509v3-sign-rsa") or counted form;
// the group id is accepted and not used.
Result<std::shared_ptr<const SshX509Certificate>> DecodeX509Certificate(ByteView blob, std::string_view id,
                                                                        std::string_view group_id,
                                                                        std::string_view comment);

}  // namespace zelvo::secsh
