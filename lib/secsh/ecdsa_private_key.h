#pragma once
// The ECDSA signing key on one of the four NIST curves.
//
// EcdsaPrivateKey is a value: copies share one backend key through a holder,
// so Wipe on any copy destroys the private scalar for all of them.

#include <memory>
#include <string>
#include <string_view>

#include "lib/secsh/private_key.h"

namespace zelvo::secsh {

class EcdsaPrivateKey final : public PrivateKey {
 public:
  std::string ID;
  std::string GroupID;
  std::string Type;  // the curve identifier, e.g. "nistp521"
  std::string Comment;

  EcdsaPrivateKey(crypto::Key key, std::string id, std::string group_id, std::string curve, std::string comment);

  // SEC 1 ECPrivateKey DER (version 1, scalar, curve OID, public point).
  Result<Bytes> MarshalASN1() const override;
  NativeKey Public() const override;
  PublicKeyPtr PublicKey() const override;
  // DER ECDSA-Sig-Value of the digest; the options are not consulted.
  Result<Bytes> Sign(RandomSource* rand, ByteView digest, const SignerOpts& opts) const override;
  // Only "SHA2withECDSA"; the digest follows the curve.
  Result<Bytes> SignData(SignatureAlgorithm algorithm, ByteView data) const override;
  // The signature body: r and s, each as a string of one common length
  // (the longer minimal length plus one), left-padded with zero bytes.
  Result<Bytes> SignHash(SignatureAlgorithm algorithm, ByteView digest) const override;
  Result<Bytes> SignSsh(ByteView data) const override;
  void Wipe() override;

  // The private scalar (reads as zero after Wipe); for tests.
  Bytes PrivateScalar() const;

 private:
  struct Holder;
  std::shared_ptr<Holder> holder_;
  std::shared_ptr<const EcdsaPublicKey> public_;
};

// Arguments: id, group id, comment, then the curve identifier.
Result<EcdsaPrivateKey> GenerateEcdsaKey(std::string_view id, std::string_view group_id, std::string_view comment,
                                         std::string_view curve);

// Appends max(width - bytes, 0) zero bytes, then the bytes.
void writeLeftZeroPadded(Bytes& out, size_t width, ByteView bytes);

}  // namespace zelvo::secsh
