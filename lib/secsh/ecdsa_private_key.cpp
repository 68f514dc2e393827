/*
 * Implements the ECDSA private key over a backend crypto::Key kept in a shared Holder, so copies
 * of one key sign with, and wipe, the same object. The constructor derives an EcdsaPublicKey from
 * the key's public point once, and PublicKey later copies it with this key's labels. Signing runs
 * SignSsh, then SignData, which checks the algorithm and hashes by curve, then SignHash, which
 * lays out r and s in the padded body; Sign returns DER instead. Wipe empties the shared key but
 * leaves the public half.
 */
#include "lib/secsh/ecdsa_private_key.h"

#include <algorithm>

#include "lib/base/format.h"
#include "lib/secsh/key_internal.h"

namespace zelvo::secsh {

// Shared by every copy of a key; Wipe empties it.
struct EcdsaPrivateKey::Holder {
  crypto::Key key;
};

// If the point cannot be read or the public key cannot be built, public_ stays null, and Public
// and PublicKey then return null.
EcdsaPrivateKey::EcdsaPrivateKey(crypto::Key key, std::string id, std::string group_id, std::string curve,
                                 std::string comment)
    : ID(std::move(id)), GroupID(std::move(group_id)), Type(std::move(curve)), Comment(std::move(comment)) {
  if (auto point = crypto::EcPublicPoint(key)) {
    // The cached public half carries empty labels; PublicKey attaches this key's own.
    if (auto pub = makeEcdsaPublicKey(Type, *point, "", "", "")) public_ = std::move(*pub);
  }
  // Built last, because key is read for its point above and only then moved into the holder.
  holder_ = std::make_shared<Holder>(Holder{std::move(key)});
}

Result<Bytes> EcdsaPrivateKey::MarshalASN1() const { return crypto::PrivateKeyDer(holder_->key); }

NativeKey EcdsaPrivateKey::Public() const { return public_ ? public_->Native() : nullptr; }

PublicKeyPtr EcdsaPrivateKey::PublicKey() const {
  if (!public_) return nullptr;
  // Built fresh on each call, so labels changed on this key after construction appear in the
  // returned public key.
  return std::make_shared<const EcdsaPublicKey>(Type, public_->Curve(), public_->Point(), public_->Native(), ID,
                                                GroupID, Comment);
}

// rand and opts are ignored. The digest is signed as given, and the backend encodes (r, s) as DER.
Result<Bytes> EcdsaPrivateKey::Sign(RandomSource*, ByteView digest, const SignerOpts&) const {
  auto sig = crypto::EcdsaSignDigest(holder_->key, digest);
  if (!sig) return Fail(sig.error());
  return crypto::EcdsaSignatureDer(*sig);
}

Result<Bytes> EcdsaPrivateKey::SignData(SignatureAlgorithm algorithm, ByteView data) const {
  // Only kSHA2withECDSA is accepted. computeEcdsaDigest picks the hash from Type, so the caller
  // never names it.
  if (algorithm != kSHA2withECDSA) return Fail(Format("Invalid signature algorithm %s for ECDSA key", algorithm));
  auto digest = computeEcdsaDigest(Type, data);
  if (!digest) return Fail(digest.error());
  return SignHash(algorithm, *digest);
}

// Input longer than width is appended whole, never cut: width 1 with {1,2} gives {1,2}.
void writeLeftZeroPadded(Bytes& out, size_t width, ByteView bytes) {
  if (bytes.size() < width) out.insert(out.end(), width - bytes.size(), uint8_t{0});
  out.insert(out.end(), bytes.begin(), bytes.end());
}

Result<Bytes> EcdsaPrivateKey::SignHash(SignatureAlgorithm, ByteView digest) const {
  auto sig = crypto::EcdsaSignDigest(holder_->key, digest);
  if (!sig) return Fail(sig.error());
  // Both numbers get one common length with at least one leading zero byte.
  const size_t width = std::max(sig->r.size(), sig->s.size()) + 1;
  Bytes body;
  // Room for two 4-byte length prefixes plus the two padded numbers.
  body.reserve(8 + 2 * width);
  AppendUint32(body, static_cast<uint32_t>(width));
  writeLeftZeroPadded(body, width, sig->r);
  AppendUint32(body, static_cast<uint32_t>(width));
  writeLeftZeroPadded(body, width, sig->s);
  return body;
}

Result<Bytes> EcdsaPrivateKey::SignSsh(ByteView data) const {
  auto sig = SignData(kSHA2withECDSA, data);
  // A failure keeps the cause and adds the context "Failed to sign data".
  if (!sig) return Fail("Failed to sign data", sig.error());
  // The blob names the type as "ecdsa-sha2-" followed by the curve, e.g. "ecdsa-sha2-nistp256".
  return SshSignatureBlob(Format("ecdsa-sha2-%s", Type), *sig);
}

// Copies share holder_, so replacing the key here empties it for all of them. public_ is
// untouched, so the public half and its fingerprint survive.
void EcdsaPrivateKey::Wipe() {
  // The backend clears the scalar when it frees the key; every copy sees the empty holder.
  holder_->key = crypto::Key();
}

Bytes EcdsaPrivateKey::PrivateScalar() const {
  // A wiped key gives empty bytes, and so does a failed read.
  if (!holder_->key.Valid()) return {};
  auto scalar = crypto::EcPrivateScalar(holder_->key);
  return scalar ? std::move(*scalar) : Bytes{};
}

Result<EcdsaPrivateKey> GenerateEcdsaKey(std::string_view id, std::string_view group_id, std::string_view comment,
                                         std::string_view curve) {
  // Only names CurveForEcdsaType knows pass, and the error text repeats the rejected name.
  auto c = CurveForEcdsaType(curve);
  if (!c) return Fail(Format("Invalid ECDSA key type %s", curve));
  auto key = crypto::GenerateEc(*c);
  if (!key) return Fail(key.error());
  return EcdsaPrivateKey(std::move(*key), std::string(id), std::string(group_id), std::string(curve),
                         std::string(comment));
}

}  // namespace zelvo::secsh
