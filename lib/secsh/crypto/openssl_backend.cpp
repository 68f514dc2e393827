// The crypto backend on OpenSSL 3 (EVP interfaces only).
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "lib/secsh/crypto/crypto.h"
#include "lib/secsh/crypto/openssl_key.h"
#include "lib/secsh/crypto/openssl_ptr.h"

namespace zelvo::secsh::crypto {

namespace {

// Every entry point reaches the library key through this, so an invalid Key turns into null here
// and into a "no key" or fixed failure further on.
EVP_PKEY* pkeyOf(const Key& key) { return key.Valid() ? key.impl()->pkey : nullptr; }

Error errNoKey() { return Error("no key"); }

// Fetched once; the library keeps them for the life of the process.
const EVP_MD* mdFor(Hash h) {
  // Function-local statics are initialised once, thread-safely, on the first call and never freed.
  static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static EVP_MD* const sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  static EVP_MD* const sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  switch (h) {
    case Hash::kSha1:
      return sha1;
    case Hash::kSha256:
      return sha256;
    case Hash::kSha384:
      return sha384;
    case Hash::kSha512:
      return sha512;
  }
  // A value outside the enum falls back to SHA-256. The other switch helpers below fall back the
  // same way, to 32 bytes or P-256.
  return sha256;
}

// The names must stay in step with curveNid and CurveByteWidth for each curve. Key generation and
// parameter import both use them.
const char* groupName(Curve c) {
  switch (c) {
    case Curve::kP224:
      return "P-224";
    case Curve::kP256:
      return "P-256";
    case Curve::kP384:
      return "P-384";
    case Curve::kP521:
      return "P-521";
  }
  return "P-256";
}

int curveNid(Curve c) {
  switch (c) {
    case Curve::kP224:
      return NID_secp224r1;
    case Curve::kP256:
      return NID_X9_62_prime256v1;
    case Curve::kP384:
      return NID_secp384r1;
    case Curve::kP521:
      return NID_secp521r1;
  }
  return NID_X9_62_prime256v1;
}

// Interprets the bytes as an unsigned big-endian number. Returns null for inputs too long for the
// library's int length, and an empty view gives zero.
BnPtr toBn(ByteView v) {
  if (v.size() > static_cast<size_t>(INT_MAX)) return nullptr;
  return BnPtr(BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr));
}

// Produces minimal big-endian bytes without leading zeros, e.g. 65537 becomes 01 00 01. Zero gives
// an empty vector.
Bytes fromBn(const BIGNUM* bn) {
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  if (!out.empty()) BN_bn2bin(bn, out.data());
  return out;
}

bool fitsInt(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

// Reads a big-number parameter; empty when the key has none. The library's
// copy is cleared on release, since the parameter may be a secret number.
Bytes bnParam(EVP_PKEY* pkey, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) {
    // Clears the queued error so that an absent parameter does not show up in a later LibraryError
    // message.
    ERR_clear_error();
    return {};
  }
  SecretBnPtr bn(raw);
  return fromBn(bn.get());
}

// Whether the key holds a non-zero value of the parameter, without copying it out.
bool hasBnParam(EVP_PKEY* pkey, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) {
    ERR_clear_error();
    return false;
  }
  SecretBnPtr bn(raw);
  // A zero value counts as absent, so a zeroed private field reads as no private key.
  return !BN_is_zero(bn.get());
}

// Turns the built parameters into a key of the named type. selection decides which parts are
// imported, e.g. public only.
Result<Key> fromData(const char* type, OSSL_PARAM_BLD* bld, int selection) {
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld));
  if (!params) return Fail(LibraryError("key parameters"));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return Fail(LibraryError("key import"));
  EVP_PKEY* pkey = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &pkey, selection, params.get()) != 1 || pkey == nullptr) {
    return Fail(LibraryError("key import"));
  }
  return WrapKey(pkey);
}

Status pushBn(OSSL_PARAM_BLD* bld, const char* name, ByteView v, std::vector<BnPtr>& keep) {
  BnPtr bn = toBn(v);
  if (!bn) return Fail(LibraryError("big number"));
  if (OSSL_PARAM_BLD_push_BN(bld, name, bn.get()) != 1) return Fail(LibraryError("key parameters"));
  // The builder refers to the number until OSSL_PARAM_BLD_to_param runs, so ownership moves into
  // keep. Callers hold keep until fromData has built the parameters.
  keep.push_back(std::move(bn));
  return {};
}

// A context for one operation on the key.
Result<PkeyCtxPtr> opCtx(const Key& key) {
  EVP_PKEY* pkey = pkeyOf(key);
  if (!pkey) return Fail(errNoKey());
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx) return Fail(LibraryError("key context"));
  return ctx;
}

// Two passes: the first call only asks for the maximum size, the second writes. The final resize
// matters because DER ECDSA signatures are often shorter than that maximum.
Result<Bytes> signWith(EVP_PKEY_CTX* ctx, ByteView digest) {
  size_t len = 0;
  if (EVP_PKEY_sign(ctx, nullptr, &len, digest.data(), digest.size()) != 1) {
    return Fail(LibraryError("sign"));
  }
  Bytes sig(len);
  if (EVP_PKEY_sign(ctx, sig.data(), &len, digest.data(), digest.size()) != 1) {
    return Fail(LibraryError("sign"));
  }
  sig.resize(len);
  return sig;
}

// Padding and digest can be set only after the sign or verify init, so the order of calls in the
// condition matters. A missing key fails before the kind check.
Result<PkeyCtxPtr> rsaCtx(const Key& key, Hash h, bool sign, int padding) {
  auto ctx = opCtx(key);
  if (!ctx) return Fail(ctx.error());
  if (key.Kind() != KeyKind::kRsa) return Fail("not an RSA key");
  int rc = sign ? EVP_PKEY_sign_init(ctx->get()) : EVP_PKEY_verify_init(ctx->get());
  if (rc != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx->get(), padding) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx->get(), mdFor(h)) != 1) {
    return Fail(LibraryError(sign ? "sign" : "verify"));
  }
  return ctx;
}

// Works on copies of r and s because set0 takes ownership only on success. On failure the copies
// are freed here, and an empty result means encoding failed.
Bytes derSignature(const BIGNUM* r, const BIGNUM* s, bool dsa) {
  unsigned char* der = nullptr;
  int len = -1;
  if (dsa) {
    DsaSigPtr sig(DSA_SIG_new());
    BIGNUM* rc = BN_dup(r);
    BIGNUM* sc = BN_dup(s);
    if (sig && rc && sc && DSA_SIG_set0(sig.get(), rc, sc) == 1) {
      len = i2d_DSA_SIG(sig.get(), &der);
    } else {
      BN_free(rc);
      BN_free(sc);
    }
  } else {
    EcdsaSigPtr sig(ECDSA_SIG_new());
    BIGNUM* rc = BN_dup(r);
    BIGNUM* sc = BN_dup(s);
    if (sig && rc && sc && ECDSA_SIG_set0(sig.get(), rc, sc) == 1) {
      len = i2d_ECDSA_SIG(sig.get(), &der);
    } else {
      BN_free(rc);
      BN_free(sc);
    }
  }
  // Takes ownership of the buffer i2d allocated, so it is freed on every return path.
  OpenSslBytesPtr owned(der);
  if (len <= 0) {
    ERR_clear_error();
    return {};
  }
  return Bytes(der, der + len);
}

// Verifies r and s over the digest with a DSA or EC key; any failure is `failure`.
Status verifyPair(const Key& key, ByteView digest, ByteView r, ByteView s, bool dsa, const char* failure) {
  // The library verifies DER signatures, so raw r and s are re-encoded first. Every failure
  // returns the same caller-supplied message, with no library detail.
  BnPtr rb = toBn(r), sb = toBn(s);
  if (!rb || !sb) return Fail(failure);
  Bytes der = derSignature(rb.get(), sb.get(), dsa);
  if (der.empty()) return Fail(failure);
  auto ctx = opCtx(key);
  if (!ctx) return Fail(failure);
  if (EVP_PKEY_verify_init(ctx->get()) != 1 ||
      EVP_PKEY_verify(ctx->get(), der.data(), der.size(), digest.data(), digest.size()) != 1) {
    ERR_clear_error();
    return Fail(failure);
  }
  return {};
}

}  // namespace

// ERR_get_error takes the oldest queued error, and only that one is quoted, e.g. "sign: error:..."
// or "sign failed" when the queue is empty. Clearing afterwards keeps stale errors out of later
// messages.
Error LibraryError(std::string_view what) {
  unsigned long code = ERR_get_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  } else {
    text += " failed";
  }
  ERR_clear_error();
  return Error(std::move(text));
}

// ---- Key ----

Key::Key() = default;
// A Key is move-only. A default-constructed or moved-from Key has no impl and reports as invalid
// through pkeyOf.
Key::Key(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Key::~Key() = default;
Key::Key(Key&&) noexcept = default;
Key& Key::operator=(Key&&) noexcept = default;

// Asks the library by algorithm name. Keys of any other type, and missing keys, report kOther.
KeyKind Key::Kind() const {
  EVP_PKEY* pkey = pkeyOf(*this);
  if (!pkey) return KeyKind::kOther;
  if (EVP_PKEY_is_a(pkey, "RSA")) return KeyKind::kRsa;
  if (EVP_PKEY_is_a(pkey, "EC")) return KeyKind::kEc;
  if (EVP_PKEY_is_a(pkey, "DSA")) return KeyKind::kDsa;
  if (EVP_PKEY_is_a(pkey, "ED25519")) return KeyKind::kEd25519;
  return KeyKind::kOther;
}

// Decides by the private field for each type: d for RSA, the private scalar for EC and DSA. For
// Ed25519 it asks whether a raw private key length query succeeds.
bool Key::HasPrivate() const {
  EVP_PKEY* pkey = pkeyOf(*this);
  if (!pkey) return false;
  switch (Kind()) {
    case KeyKind::kRsa:
      return hasBnParam(pkey, OSSL_PKEY_PARAM_RSA_D);
    case KeyKind::kEc:
    case KeyKind::kDsa:
      return hasBnParam(pkey, OSSL_PKEY_PARAM_PRIV_KEY);
    case KeyKind::kEd25519: {
      size_t len = 0;
      bool ok = EVP_PKEY_get_raw_private_key(pkey, nullptr, &len) == 1;
      ERR_clear_error();
      return ok;
    }
    case KeyKind::kOther:
      return false;
  }
  return false;
}

std::string Key::TypeName() const {
  EVP_PKEY* pkey = pkeyOf(*this);
  if (!pkey) return "none";
  const char* name = EVP_PKEY_get0_type_name(pkey);
  return name ? name : "unknown";
}

// Encoding to public-key DER and decoding again drops every private part and gives an independent
// key.
Result<Key> Key::PublicOnly() const {
  auto spki = PublicKeySpki(*this);
  if (!spki) return Fail(spki.error());
  return PublicKeyFromSpki(*spki);
}

// ---- Digests, MAC, random ----

size_t DigestSize(Hash h) {
  switch (h) {
    case Hash::kSha1:
      return 20;
    case Hash::kSha256:
      return 32;
    case Hash::kSha384:
      return 48;
    case Hash::kSha512:
      return 64;
  }
  return 32;
}

// Bytes per coordinate, rounded up from the bit size: 521 bits take 66 bytes.
size_t CurveByteWidth(Curve c) {
  switch (c) {
    case Curve::kP224:
      return 28;
    case Curve::kP256:
      return 32;
    case Curve::kP384:
      return 48;
    case Curve::kP521:
      return 66;
  }
  return 32;
}

int CurveBits(Curve c) {
  switch (c) {
    case Curve::kP224:
      return 224;
    case Curve::kP256:
      return 256;
    case Curve::kP384:
      return 384;
    case Curve::kP521:
      return 521;
  }
  return 256;
}

// Never reports an error. On failure the output keeps the right length but is all zeros.
Bytes Digest(Hash h, ByteView data) {
  Bytes out(DigestSize(h));
  unsigned int len = 0;
  // Digesting in memory with a fetched algorithm cannot fail short of memory exhaustion.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, mdFor(h), nullptr) != 1) {
    ERR_clear_error();
    std::fill(out.begin(), out.end(), uint8_t{0});
  }
  return out;
}

Bytes HmacSha256(ByteView key, ByteView data) {
  static const uint8_t kEmpty = 0;
  Bytes out(32);
  size_t len = 0;
  // An empty view may carry a null data pointer, so a pointer to a static byte is passed with
  // length zero.
  const uint8_t* key_ptr = key.empty() ? &kEmpty : key.data();
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key_ptr, key.size(), data.data(), data.size(), out.data(),
                out.size(), &len) == nullptr) {
    ERR_clear_error();
    std::fill(out.begin(), out.end(), uint8_t{0});
  }
  return out;
}

// Fills in chunks of at most 2^20 bytes so each length fits RAND_bytes's int. For example, 3 MiB
// plus one byte takes four calls.
Status RandomBytes(std::span<uint8_t> out) {
  while (!out.empty()) {
    size_t n = std::min(out.size(), static_cast<size_t>(1) << 20);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return Fail(LibraryError("random"));
    out = out.subspan(n);
  }
  return {};
}

// ---- RSA ----

Result<Key> GenerateRsa(int bits, uint64_t exponent) {
  // Generation order: init, then set bit size and public exponent, then generate. The settings
  // have effect only after keygen init.
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return Fail(LibraryError("RSA key generation"));
  BnPtr e(BN_new());
  if (!e || BN_set_word(e.get(), exponent) != 1) return Fail(LibraryError("RSA key generation"));
  if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1) {
    return Fail(LibraryError("RSA key generation"));
  }
  EVP_PKEY* pkey = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &pkey) != 1 || pkey == nullptr) {
    return Fail(LibraryError("RSA key generation"));
  }
  return WrapKey(pkey);
}

// n and e are unsigned big-endian numbers. Only the public selection is imported, so the key has
// no private part.
Result<Key> RsaPublicKey(ByteView n, ByteView e) {
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld) return Fail(LibraryError("key parameters"));
  std::vector<BnPtr> keep;
  if (auto st = pushBn(bld.get(), OSSL_PKEY_PARAM_RSA_N, n, keep); !st) return Fail(st.error());
  if (auto st = pushBn(bld.get(), OSSL_PKEY_PARAM_RSA_E, e, keep); !st) return Fail(st.error());
  return fromData("RSA", bld.get(), EVP_PKEY_PUBLIC_KEY);
}

// A parameter the key lacks comes back as an empty field instead of an error.
Result<RsaComponents> RsaPublicComponentsOf(const Key& key) {
  EVP_PKEY* pkey = pkeyOf(key);
  if (!pkey) return Fail(errNoKey());
  if (key.Kind() != KeyKind::kRsa) return Fail("not an RSA key");
  RsaComponents c;
  c.n = bnParam(pkey, OSSL_PKEY_PARAM_RSA_N);
  c.e = bnParam(pkey, OSSL_PKEY_PARAM_RSA_E);
  return c;
}

// The private fields stay empty for a public-only key, because bnParam returns empty for absent
// parameters. pkey is non-null once the public read has succeeded.
Result<RsaComponents> RsaComponentsOf(const Key& key) {
  auto pub = RsaPublicComponentsOf(key);
  if (!pub) return Fail(pub.error());
  EVP_PKEY* pkey = pkeyOf(key);
  RsaComponents c = std::move(*pub);
  c.d = bnParam(pkey, OSSL_PKEY_PARAM_RSA_D);
  c.p = bnParam(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1);
  c.q = bnParam(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2);
  c.dp = bnParam(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1);
  c.dq = bnParam(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2);
  c.qinv = bnParam(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  return c;
}

// Reports the library's bit size for a key of any kind, and 0 when there is no key.
int RsaBits(const Key& key) {
  EVP_PKEY* pkey = pkeyOf(key);
  return pkey ? EVP_PKEY_get_bits(pkey) : 0;
}

// The digest must already be computed with h. The library checks that its length matches the hash,
// so a 20-byte digest under SHA-256 fails.
Result<Bytes> RsaSignDigest(const Key& key, Hash h, ByteView digest) {
  auto ctx = rsaCtx(key, h, true, RSA_PKCS1_PADDING);
  if (!ctx) return Fail(ctx.error());
  return signWith(ctx->get(), digest);
}

Result<Bytes> RsaSign(const Key& key, Hash h, ByteView data) {
  Bytes digest = Digest(h, data);
  return RsaSignDigest(key, h, digest);
}

Status RsaVerifyDigest(const Key& key, Hash h, ByteView digest, ByteView sig) {
  auto ctx = rsaCtx(key, h, false, RSA_PKCS1_PADDING);
  if (!ctx) return Fail(ctx.error());
  if (EVP_PKEY_verify(ctx->get(), sig.data(), sig.size(), digest.data(), digest.size()) != 1) {
    ERR_clear_error();
    // Every verification failure gives the same message and clears the library's error queue.
    return Fail("rsa: verification error");
  }
  return {};
}

Status RsaVerify(const Key& key, Hash h, ByteView data, ByteView sig) {
  Bytes digest = Digest(h, data);
  return RsaVerifyDigest(key, h, digest, sig);
}

Result<Bytes> RsaSignPssDigest(const Key& key, Hash h, ByteView digest, int salt_length) {
  auto ctx = rsaCtx(key, h, true, RSA_PKCS1_PSS_PADDING);
  if (!ctx) return Fail(ctx.error());
  // A negative salt_length asks for a salt as long as the digest. MGF1 uses the same hash as the
  // signature.
  if (EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx->get(), salt_length < 0 ? RSA_PSS_SALTLEN_DIGEST : salt_length) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx->get(), mdFor(h)) != 1) {
    return Fail(LibraryError("sign"));
  }
  return signWith(ctx->get(), digest);
}

// OAEP uses h for both the label hash and MGF1.
Result<Bytes> RsaDecryptOaep(const Key& key, Hash h, ByteView ciphertext, ByteView label) {
  auto ctx = opCtx(key);
  if (!ctx) return Fail(ctx.error());
  if (key.Kind() != KeyKind::kRsa) return Fail("not an RSA key");
  if (!fitsInt(label.size())) return Fail("label too long");
  if (EVP_PKEY_decrypt_init(ctx->get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx->get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx->get(), mdFor(h)) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx->get(), mdFor(h)) != 1) {
    return Fail(LibraryError("decrypt"));
  }
  if (!label.empty()) {
    // The set0 call takes ownership of the label only on success, so the label is copied with the
    // library's allocator and freed here only when that call fails.
    auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(label.data(), label.size()));
    if (!copy) return Fail(LibraryError("decrypt"));
    if (EVP_PKEY_CTX_set0_rsa_oaep_label(ctx->get(), copy, static_cast<int>(label.size())) != 1) {
      OPENSSL_free(copy);
      return Fail(LibraryError("decrypt"));
    }
  }
  size_t len = 0;
  // The first pass only gives an upper bound for the plaintext size. The second pass sets the real
  // length used by the resize.
  if (EVP_PKEY_decrypt(ctx->get(), nullptr, &len, ciphertext.data(), ciphertext.size()) != 1) {
    return Fail(LibraryError("decrypt"));
  }
  Bytes out(len);
  if (EVP_PKEY_decrypt(ctx->get(), out.data(), &len, ciphertext.data(), ciphertext.size()) != 1) {
    ERR_clear_error();
    // The final decryption failure returns a fixed message with no library detail.
    return Fail("decryption error");
  }
  out.resize(len);
  return out;
}

// ---- ECDSA ----

Result<Key> GenerateEc(Curve c) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_group_name(ctx.get(), groupName(c)) != 1) {
    return Fail(LibraryError("EC key generation"));
  }
  EVP_PKEY* pkey = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &pkey) != 1 || pkey == nullptr) {
    return Fail(LibraryError("EC key generation"));
  }
  return WrapKey(pkey);
}

// Checks run from cheapest to strictest: exact length (65 bytes for P-256), the 0x04 prefix,
// coordinates below the field prime, then on-curve. Only then is the point imported under the
// group name.
Result<Key> EcPublicKeyFromPoint(Curve c, ByteView point) {
  const size_t width = CurveByteWidth(c);
  if (point.size() != 1 + 2 * width) return Fail("invalid point length");
  if (point[0] != 0x04) return Fail("point not in uncompressed form");
  EcGroupPtr group(EC_GROUP_new_by_curve_name(curveNid(c)));
  BnCtxPtr bnctx(BN_CTX_new());
  BnPtr p(BN_new()), x = toBn(point.subspan(1, width)), y = toBn(point.subspan(1 + width, width));
  if (!group || !bnctx || !p || !x || !y ||
      EC_GROUP_get_curve(group.get(), p.get(), nullptr, nullptr, bnctx.get()) != 1) {
    return Fail(LibraryError("EC point"));
  }
  // Coordinates must be below p. Otherwise x + p would name the same field element and be accepted
  // as a different encoding.
  if (BN_cmp(x.get(), p.get()) >= 0 || BN_cmp(y.get(), p.get()) >= 0) {
    return Fail("point coordinate out of range");
  }
  EcPointPtr pt(EC_POINT_new(group.get()));
  if (!pt || EC_POINT_set_affine_coordinates(group.get(), pt.get(), x.get(), y.get(), bnctx.get()) != 1 ||
      EC_POINT_is_on_curve(group.get(), pt.get(), bnctx.get()) != 1) {
    ERR_clear_error();
    return Fail("point not on curve");
  }
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, groupName(c), 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return Fail(LibraryError("key parameters"));
  }
  return fromData("EC", bld.get(), EVP_PKEY_PUBLIC_KEY);
}

Result<Curve> EcCurveOf(const Key& key) {
  EVP_PKEY* pkey = pkeyOf(key);
  if (!pkey) return Fail(errNoKey());
  // The name buffer starts zeroed, so the text is terminated even if the library writes nothing.
  char name[64] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1) {
    return Fail(LibraryError("EC curve"));
  }
  int nid = OBJ_sn2nid(name);
  // Falls back to NIST-style names such as "P-256" when the short-name lookup finds nothing.
  if (nid == NID_undef) nid = EC_curve_nist2nid(name);
  switch (nid) {
    case NID_secp224r1:
      return Curve::kP224;
    case NID_X9_62_prime256v1:
      return Curve::kP256;
    case NID_secp384r1:
      return Curve::kP384;
    case NID_secp521r1:
      return Curve::kP521;
    default:
      return Fail(std::string("unsupported curve ") + name);
  }
}

// x and y are read separately and each is left-padded with zeros to the curve width, since
// big-number form drops leading zeros. A P-256 x that fits in 31 bytes gets one zero byte in
// front.
Result<Bytes> EcPublicPoint(const Key& key) {
  EVP_PKEY* pkey = pkeyOf(key);
  if (!pkey) return Fail(errNoKey());
  auto curve = EcCurveOf(key);
  if (!curve) return Fail(curve.error());
  BnPtr x, y;
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_X, &raw) != 1) return Fail(LibraryError("EC point"));
  x.reset(raw);
  raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_Y, &raw) != 1) return Fail(LibraryError("EC point"));
  y.reset(raw);
  const size_t width = CurveByteWidth(*curve);
  Bytes out(1 + 2 * width);
  out[0] = 0x04;
  if (BN_bn2binpad(x.get(), out.data() + 1, static_cast<int>(width)) < 0 ||
      BN_bn2binpad(y.get(), out.data() + 1 + width, static_cast<int>(width)) < 0) {
    return Fail(LibraryError("EC point"));
  }
  return out;
}

Result<Bytes> EcPrivateScalar(const Key& key) {
  EVP_PKEY* pkey = pkeyOf(key);
  if (!pkey) return Fail(errNoKey());
  // Minimal big-endian, not padded to the curve width, and empty when the key holds no private
  // scalar.
  return bnParam(pkey, OSSL_PKEY_PARAM_PRIV_KEY);
}

Result<EcdsaSignature> EcdsaSignDigest(const Key& key, ByteView digest) {
  auto ctx = opCtx(key);
  if (!ctx) return Fail(ctx.error());
  if (key.Kind() != KeyKind::kEc) return Fail("not an EC key");
  if (EVP_PKEY_sign_init(ctx->get()) != 1) return Fail(LibraryError("sign"));
  auto der = signWith(ctx->get(), digest);
  if (!der) return Fail(der.error());
  const unsigned char* p = der->data();
  // The library returns DER, which is decoded so that r and s come back as minimal big-endian
  // numbers.
  EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der->size())));
  if (!sig) return Fail(LibraryError("sign"));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  return EcdsaSignature{fromBn(r), fromBn(s)};
}

Status EcdsaVerifyDigest(const Key& key, ByteView digest, ByteView r, ByteView s) {
  // The key kind is checked first, so any non-EC key gets the same fixed message as a bad
  // signature.
  if (key.Kind() != KeyKind::kEc) return Fail("Invalid signature");
  return verifyPair(key, digest, r, s, false, "Invalid signature");
}

Result<Bytes> EcdsaSignatureDer(const EcdsaSignature& sig) {
  // Builds a DER ECDSA signature from the minimal big-endian r and s, the reverse of the decoding
  // in EcdsaSignDigest.
  BnPtr r = toBn(sig.r), s = toBn(sig.s);
  if (!r || !s) return Fail(LibraryError("signature encoding"));
  Bytes der = derSignature(r.get(), s.get(), false);
  if (der.empty()) return Fail("signature encoding failed");
  return der;
}

// ---- DSA ----

Result<Key> DsaPublicKey(ByteView p, ByteView q, ByteView g, ByteView y) {
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld) return Fail(LibraryError("key parameters"));
  std::vector<BnPtr> keep;
  // The four numbers are pushed in the order p, q, g, then the public value y. The first one that
  // fails stops the import.
  for (auto [name, v] : {std::pair{OSSL_PKEY_PARAM_FFC_P, p}, std::pair{OSSL_PKEY_PARAM_FFC_Q, q},
                         std::pair{OSSL_PKEY_PARAM_FFC_G, g}, std::pair{OSSL_PKEY_PARAM_PUB_KEY, y}}) {
    if (auto st = pushBn(bld.get(), name, v, keep); !st) return Fail(st.error());
  }
  return fromData("DSA", bld.get(), EVP_PKEY_PUBLIC_KEY);
}

Status DsaVerifyDigest(const Key& key, ByteView digest, ByteView r, ByteView s) {
  if (key.Kind() != KeyKind::kDsa) return Fail("Invalid signature");
  return verifyPair(key, digest, r, s, true, "Invalid signature");
}

// ---- Ed25519 ----

Result<Key> Ed25519PublicKey(ByteView raw) {
  // The raw public key must be exactly 32 bytes, and the length is checked before calling the
  // library.
  if (raw.size() != 32) return Fail("invalid Ed25519 key length");
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, raw.data(), raw.size());
  if (!pkey) return Fail(LibraryError("Ed25519 key"));
  return WrapKey(pkey);
}

Status Ed25519Verify(const Key& key, ByteView data, ByteView sig) {
  EVP_PKEY* pkey = pkeyOf(key);
  if (!pkey || key.Kind() != KeyKind::kEd25519) return Fail("Data verification failed");
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // Ed25519 is one-shot: no digest is named, and the whole message goes to EVP_DigestVerify at
  // once.
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, pkey, nullptr) != 1 ||
      EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) != 1) {
    ERR_clear_error();
    return Fail("Data verification failed");
  }
  return {};
}

// ---- Encodings ----

Result<Bytes> PrivateKeyDer(const Key& key) {
  EVP_PKEY* pkey = pkeyOf(key);
  if (!pkey) return Fail(errNoKey());
  // Asks for the type-specific DER of the full key pair. When no encoder is available, for example
  // for a public-only key, the call fails.
  EncoderCtxPtr ctx(OSSL_ENCODER_CTX_new_for_pkey(pkey, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr));
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0) {
    return Fail(LibraryError("private key encoding"));
  }
  unsigned char* data = nullptr;
  size_t len = 0;
  if (OSSL_ENCODER_to_data(ctx.get(), &data, &len) != 1) return Fail(LibraryError("private key encoding"));
  // The buffer held the secret: clear it before handing it back to the library.
  Bytes out(data, data + len);
  OPENSSL_clear_free(data, len);
  return out;
}

Result<Key> PublicKeyFromSpki(ByteView der) {
  const unsigned char* p = der.data();
  // d2i takes a long length, so longer inputs are refused before the cast.
  if (der.size() > static_cast<size_t>(LONG_MAX)) return Fail("public key too long");
  EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (!pkey) return Fail(LibraryError("public key"));
  PkeyPtr owned(pkey);
  // The parser advances p past what it consumed, so anything left over marks trailing data and the
  // key is released by owned.
  if (p != der.data() + der.size()) return Fail("public key: trailing data");
  return WrapKey(owned.release());
}

Result<Bytes> PublicKeySpki(const Key& key) {
  EVP_PKEY* pkey = pkeyOf(key);
  if (!pkey) return Fail(errNoKey());
  unsigned char* der = nullptr;
  // On success i2d allocates the buffer and writes the length. owned frees it once the bytes have
  // been copied.
  int len = i2d_PUBKEY(pkey, &der);
  OpenSslBytesPtr owned(der);
  if (len <= 0) return Fail(LibraryError("public key encoding"));
  return Bytes(der, der + len);
}

}  // namespace zelvo::secsh::crypto
