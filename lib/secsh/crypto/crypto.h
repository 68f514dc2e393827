#pragma once
// The crypto backend: every cryptographic operation the key code needs, behind
// types that name no library. One backend (OpenSSL 3, EVP only) implements it
// on Unix; another can implement the same functions without touching callers.
//
// Big integers cross this interface as big-endian magnitudes (leading zero
// bytes allowed on input, none on output). A Key is an opaque, move-only owner
// of one library key object; callers that share a key wrap it in a
// shared_ptr. All functions are thread-safe on keys no thread modifies.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lib/base/bytes.h"
#include "lib/base/error.h"

namespace zelvo::secsh::crypto {

enum class Hash { kSha1, kSha256, kSha384, kSha512 };
enum class Curve { kP224, kP256, kP384, kP521 };
enum class KeyKind { kRsa, kDsa, kEc, kEd25519, kOther };

// Output size of the digest in bytes (20, 32, 48, 64).
size_t DigestSize(Hash h);
// Field element width in bytes (28, 32, 48, 66) and the curve's size in bits.
size_t CurveByteWidth(Curve c);
int CurveBits(Curve c);

Bytes Digest(Hash h, ByteView data);
Bytes HmacSha256(ByteView key, ByteView data);
// Fills `out` from the cryptographic random source.
Status RandomBytes(std::span<uint8_t> out);

class Key {
 public:
  struct Impl;
  Key();
  explicit Key(std::unique_ptr<Impl> impl);
  ~Key();
  Key(Key&&) noexcept;
  Key& operator=(Key&&) noexcept;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  bool Valid() const { return impl_ != nullptr; }
  KeyKind Kind() const;
  bool HasPrivate() const;
  // The library's name of the key type ("RSA", "EC", "ED25519", ...), for messages.
  std::string TypeName() const;
  // A new key holding only the public half.
  Result<Key> PublicOnly() const;

  Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

// ---- RSA ----
struct RsaComponents {
  Bytes n, e;          // public
  Bytes d, p, q;       // private (empty for a public key)
  Bytes dp, dq, qinv;  // CRT values (empty for a public key)
};

// A two-prime key of `bits` bits with the given public exponent.
Result<Key> GenerateRsa(int bits, uint64_t exponent = 65537);
// A public key from modulus and exponent magnitudes.
Result<Key> RsaPublicKey(ByteView n, ByteView e);
// Every number of the key; the caller owns the secret ones it receives.
Result<RsaComponents> RsaComponentsOf(const Key& key);
// N and E only, so that no copy of a secret number is made.
Result<RsaComponents> RsaPublicComponentsOf(const Key& key);
int RsaBits(const Key& key);

// RSASSA-PKCS1-v1_5 over data (hashed here) or over a digest the caller made.
Result<Bytes> RsaSign(const Key& key, Hash h, ByteView data);
Result<Bytes> RsaSignDigest(const Key& key, Hash h, ByteView digest);
Status RsaVerify(const Key& key, Hash h, ByteView data, ByteView sig);
Status RsaVerifyDigest(const Key& key, Hash h, ByteView digest, ByteView sig);
// RSASSA-PSS over a digest; salt_length < 0 means as long as the digest.
Result<Bytes> RsaSignPssDigest(const Key& key, Hash h, ByteView digest, int salt_length);
// RSAES-OAEP decryption with the same hash for OAEP and MGF1.
Result<Bytes> RsaDecryptOaep(const Key& key, Hash h, ByteView ciphertext, ByteView label);

// ---- ECDSA ----
struct EcdsaSignature {
  Bytes r, s;  // minimal big-endian magnitudes
};

Result<Key> GenerateEc(Curve c);
// A public key from an uncompressed SEC 1 point: exactly 1 + 2*width bytes,
// first byte 0x04, both coordinates below the field prime, on the curve.
// Compressed and hybrid forms are refused.
Result<Key> EcPublicKeyFromPoint(Curve c, ByteView point);
// The uncompressed point of the key (0x04 || X || Y, each padded to width).
Result<Bytes> EcPublicPoint(const Key& key);
Result<Curve> EcCurveOf(const Key& key);
// The private scalar (for tests of wiping; never logged).
Result<Bytes> EcPrivateScalar(const Key& key);

// Signs the digest as given; the library truncates it to the order's bit length.
Result<EcdsaSignature> EcdsaSignDigest(const Key& key, ByteView digest);
Status EcdsaVerifyDigest(const Key& key, ByteView digest, ByteView r, ByteView s);
// ECDSA-Sig-Value DER for the standard signer form.
Result<Bytes> EcdsaSignatureDer(const EcdsaSignature& sig);

// ---- DSA (verification only) ----
Result<Key> DsaPublicKey(ByteView p, ByteView q, ByteView g, ByteView y);
Status DsaVerifyDigest(const Key& key, ByteView digest, ByteView r, ByteView s);

// ---- Ed25519 (verification only) ----
// Exactly 32 bytes.
Result<Key> Ed25519PublicKey(ByteView raw);
Status Ed25519Verify(const Key& key, ByteView data, ByteView sig);

// ---- Encodings ----
// PKCS#1 RSAPrivateKey for RSA, SEC 1 ECPrivateKey (with curve OID and public
// point) for EC, in DER.
Result<Bytes> PrivateKeyDer(const Key& key);
// A public key from a DER SubjectPublicKeyInfo, which must be consumed whole.
Result<Key> PublicKeyFromSpki(ByteView der);
Result<Bytes> PublicKeySpki(const Key& key);

}  // namespace zelvo::secsh::crypto
