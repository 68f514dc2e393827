#pragma once
// The RSA signing key (the agent's ephemeral key).
//
// RsaPrivateKey is a value: copies share one backend key through a holder,
// so Wipe on any copy destroys the secret numbers for all of them. Signing
// may run on several threads at once; Wipe must not overlap it.

#include <memory>
#include <string>
#include <string_view>

#include "lib/secsh/private_key.h"

namespace zelvo::secsh {

class RsaPrivateKey final : public PrivateKey {
 public:
  std::string ID;
  std::string GroupID;
  std::string Type = "ssh-rsa";
  std::string Comment;

  RsaPrivateKey(crypto::Key key, std::string id, std::string group_id, std::string comment);

  // PKCS#1 RSAPrivateKey DER; fails only after Wipe.
  Result<Bytes> MarshalASN1() const override;
  NativeKey Public() const override;
  PublicKeyPtr PublicKey() const override;
  Result<Bytes> Sign(RandomSource* rand, ByteView digest, const SignerOpts& opts) const override;
  Result<Bytes> SignData(SignatureAlgorithm algorithm, ByteView data) const override;
  Result<Bytes> SignHash(SignatureAlgorithm algorithm, ByteView digest) const override;
  // SHA-1 PKCS#1 v1.5, framed as "ssh-rsa".
  Result<Bytes> SignSsh(ByteView data) const override;
  void Wipe() override;

  // RSAES-OAEP decryption with hash "SHA1", "SHA256", "SHA384" or "SHA512".
  Result<Bytes> DecryptOAEP(std::string_view hash_algorithm, RandomSource* rand, ByteView ciphertext,
                            ByteView label) const;

  // "bits fingerprint comment".
  std::string String() const;
  // The key's numbers (the secret ones read as zero after Wipe).
  crypto::RsaComponents Components() const;

 private:
  struct Holder;
  std::shared_ptr<Holder> holder_;
  std::shared_ptr<const RsaPublicKey> public_;
};

// A two-prime key of `bits` bits with public exponent 65537.
Result<RsaPrivateKey> GenerateRsaKey(int bits, std::string_view id, std::string_view group_id,
                                     std::string_view comment);

}  // namespace zelvo::secsh
