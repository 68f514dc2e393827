#pragma once
// Certificates offered to SSH clients as identities: OpenSSH certificates and
// X.509 certificate chains behind one interface.

#include <memory>
#include <string>

#include "lib/base/error.h"
#include "lib/secsh/public_key.h"
#include "lib/secsh/wire/wire.h"

namespace zelvo::secsh {

class Certificate {
 public:
  virtual ~Certificate() = default;
  // A short identity for messages.
  virtual std::string IdString() const = 0;
  // The subject key: the key that the certificate certifies.
  virtual Result<PublicKeyPtr> PublicKey() const = 0;
  // The certificate blob, as the key blob of an identities answer.
  virtual Result<Bytes> Serialize() const = 0;
  // A description of several lines for the log.
  virtual std::string String() const = 0;
  // The SSH key type name of the blob.
  virtual std::string Type() const = 0;
};

using CertificatePtr = std::shared_ptr<const Certificate>;

}  // namespace zelvo::secsh
