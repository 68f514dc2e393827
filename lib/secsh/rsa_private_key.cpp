/*
 * Wraps one backend RSA key as a signing key. The constructor derives a public-key object once,
 * and the secret key sits in a Holder that every copy shares through a shared_ptr. Sign, SignData,
 * SignHash, SignSsh and DecryptOAEP all read holder_->key, so once Wipe swaps in an empty key they
 * fail. Public, PublicKey, String and Components keep working from the cached public half.
 */
#include "lib/secsh/rsa_private_key.h"

#include "lib/base/format.h"
#include "lib/secsh/key_internal.h"

namespace zelvo::secsh {

// Shared by every copy of a key; Wipe empties it.
struct RsaPrivateKey::Holder {
  crypto::Key key;
};

RsaPrivateKey::RsaPrivateKey(crypto::Key key, std::string id, std::string group_id, std::string comment)
    : ID(std::move(id)), GroupID(std::move(group_id)), Comment(std::move(comment)) {
  crypto::RsaComponents parts;
  // If the public numbers cannot be read, parts stays default-constructed and the public key is
  // built from an empty e and n.
  if (auto c = crypto::RsaPublicComponentsOf(key)) parts = std::move(*c);
  // The public key is built with empty labels; PublicKey() later makes a copy carrying this key's
  // ID, GroupID and Comment.
  public_ = MakeRsaPublicKey(parts.e, parts.n, "", "", "");
  holder_ = std::make_shared<Holder>(Holder{std::move(key)});
}

Result<Bytes> RsaPrivateKey::MarshalASN1() const { return crypto::PrivateKeyDer(holder_->key); }

NativeKey RsaPrivateKey::Public() const { return public_->Native(); }

PublicKeyPtr RsaPrivateKey::PublicKey() const {
  return std::make_shared<const RsaPublicKey>(public_->N(), public_->E(), public_->Native(), ID, GroupID, Comment);
}

Result<Bytes> RsaPrivateKey::Sign(RandomSource*, ByteView digest, const SignerOpts& opts) const {
  // The random source is ignored; only opts.hash and opts.pss choose between PSS with the given
  // salt length and PKCS#1 v1.5.
  if (!opts.hash) return Fail("crypto/rsa: unsupported hash function");
  if (opts.pss) return crypto::RsaSignPssDigest(holder_->key, *opts.hash, digest, opts.pss_salt_length);
  return crypto::RsaSignDigest(holder_->key, *opts.hash, digest);
}

Result<Bytes> RsaPrivateKey::SignData(SignatureAlgorithm algorithm, ByteView data) const {
  auto digest = ComputeRsaDigest(algorithm, data);
  if (!digest) return Fail(digest.error());
  return SignHash(algorithm, *digest);
}

Result<Bytes> RsaPrivateKey::SignHash(SignatureAlgorithm algorithm, ByteView digest) const {
  // Non-RSA algorithm names, e.g. SHA2withECDSA, fail here before the key is touched.
  auto hash = resolveHashAlgorithm(algorithm);
  if (!hash) return Fail(hash.error());
  return crypto::RsaSignDigest(holder_->key, *hash, digest);
}

Result<Bytes> RsaPrivateKey::SignSsh(ByteView data) const {
  // Always SHA-1 with PKCS#1 v1.5, and any error is prefixed with "Failed to sign data".
  auto sig = SignData(kSHA1withRSA, data);
  if (!sig) return Fail("Failed to sign data", sig.error());
  return SshSignatureBlob("ssh-rsa", *sig);
}

void RsaPrivateKey::Wipe() {
  // The backend clears the numbers when it frees the key; every copy sees the empty holder.
  holder_->key = crypto::Key();
}

Result<Bytes> RsaPrivateKey::DecryptOAEP(std::string_view hash_algorithm, RandomSource*, ByteView ciphertext,
                                         ByteView label) const {
  crypto::Hash hash;
  // Names are matched exactly and case-sensitively; anything else, e.g. "MD5", fails before
  // decryption.
  if (hash_algorithm == "SHA1") {
    hash = crypto::Hash::kSha1;
  } else if (hash_algorithm == "SHA256") {
    hash = crypto::Hash::kSha256;
  } else if (hash_algorithm == "SHA384") {
    hash = crypto::Hash::kSha384;
  } else if (hash_algorithm == "SHA512") {
    hash = crypto::Hash::kSha512;
  } else {
    return Fail(Format("Invalid hash algorithm %s", hash_algorithm));
  }
  return crypto::RsaDecryptOaep(holder_->key, hash, ciphertext, label);
}

std::string RsaPrivateKey::String() const {
  return Format("%d %s %s", public_->Size(), Fingerprint(*public_), Comment);
}

crypto::RsaComponents RsaPrivateKey::Components() const {
  // After Wipe the key is invalid, so only n and e are filled in, both taken from the public half.
  if (holder_->key.Valid()) {
    if (auto c = crypto::RsaComponentsOf(holder_->key)) return std::move(*c);
  }
  crypto::RsaComponents parts;
  parts.n = public_->N().magnitude;
  if (public_->Native()) {
    if (auto c = crypto::RsaPublicComponentsOf(*public_->Native())) parts.e = std::move(c->e);
  }
  return parts;
}

Result<RsaPrivateKey> GenerateRsaKey(int bits, std::string_view id, std::string_view group_id,
                                     std::string_view comment) {
  auto key = crypto::GenerateRsa(bits, 65537);
  if (!key) return Fail(key.error());
  return RsaPrivateKey(std::move(*key), std::string(id), std::string(group_id), std::string(comment));
}

}  // namespace zelvo::secsh
