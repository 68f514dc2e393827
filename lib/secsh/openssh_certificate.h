#pragma once
// OpenSSH certificates (the v01 format of OpenSSH's certificate protocol):
// decoding, serialisation, signing, verification and the log text.
//
// A decoded certificate is a plain record and is never changed afterwards,
// so it may be read from any number of threads; only Sign writes to one.
// Nothing here checks a certificate against a policy: the agent passes on
// what the server issued.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/secsh/certificate.h"
#include "lib/secsh/private_key.h"

namespace zelvo::secsh {

struct CertificateOption {
  std::string Name;
  std::vector<std::string> Data;
  bool operator==(const CertificateOption&) const = default;
};

class OpenSshCertificate final : public Certificate {
 public:
  std::string KeyType;  // the certificate type name as read
  Bytes Nonce;
  PublicKeyPtr Key;  // the subject key, with the labels the decoder was given
  int64_t Serial = 0;
  int32_t CertType = 0;  // 1 user, 2 host; not interpreted
  std::string KeyId;
  std::vector<std::string> ValidPrincipals;
  // Seconds since 1970-01-01 UTC; the wire's all-ones "no end" reads as -1.
  std::chrono::sys_seconds ValidAfter{};
  std::chrono::sys_seconds ValidBefore{};
  std::vector<CertificateOption> CriticalOptions;
  std::vector<CertificateOption> Extensions;
  PublicKeyPtr SignatureKey;  // the CA key, labelled "CA", no group id, "CA Public Key"
  Bytes Signature;            // the CA's signature blob; empty when not signed

  // "<key id> (serial <serial>)".
  std::string IdString() const override;
  Result<PublicKeyPtr> PublicKey() const override;
  // The blob; the reserved field is written empty and an empty Signature is left out.
  Result<Bytes> Serialize() const override;
  std::string String() const override;
  std::string Type() const override { return KeyType; }

  // One text per option: the name, or "name=item,item" when it has data.
  std::vector<std::string> CriticalOptionsStringArray() const;
  std::vector<std::string> ExtensionsStringArray() const;

  // Makes `ca` the signing CA, draws a fresh 32-byte nonce and stores the
  // CA's SSH signature over the serialisation without a signature.
  Status Sign(const PrivateKey& ca);
  // Checks Signature with SignatureKey over the serialisation without it.
  Status Verify() const;

 private:
  Result<Bytes> serialize(bool with_signature) const;
};

// Decodes a certificate blob of the DSA, RSA or ECDSA (P-256, P-384, P-521)
// v01 certificate types; the labels go to the subject key.
Result<std::shared_ptr<OpenSshCertificate>> DecodeOpenSshCertificate(ByteView blob, std::string_view id,
                                                                     std::string_view group_id,
                                                                     std::string_view comment);

// RFC 3339 to the second in the local time zone, "Z" for a zero offset.
// Defined for every 64-bit second count (proleptic Gregorian calendar).
std::string FormatCertificateTime(std::chrono::sys_seconds t);

}  // namespace zelvo::secsh
