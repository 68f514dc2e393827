/*
 * Exercises the crypto backend only through its public functions: fixed-answer checks for digests,
 * HMAC and Ed25519 verification, plus round trips and rejection cases for random fill, EC point
 * import, ECDSA, RSA and public-key DER encoding. Keys are generated fresh in each test, so
 * signatures change from run to run. Those checks therefore rest on sign-then-verify round trips
 * and on which inputs must fail, never on fixed signature bytes.
 */
#include "lib/secsh/crypto/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace zelvo::secsh::crypto {
namespace {

// Reads two hex digits per byte. An odd trailing digit is dropped, because the loop needs both
// characters of a pair. A pair that does not begin with a hex digit makes std::stoi throw.
Bytes Hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Views the characters as bytes without copying. The view lives only as long as the string's
// storage, which the string literals used here always outlive.
ByteView Text(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

TEST(Digest, KnownAnswers) {
  struct Case {
    Hash hash;
    const char* hex;
  };
  // Each expected value is the digest of the three bytes "abc" under one hash.
  const Case cases[] = {
      {Hash::kSha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {Hash::kSha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {Hash::kSha384,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {Hash::kSha512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce8"
       "0e2a9ac94fa54ca49f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Digest(c.hash, Text("abc")), Hex(c.hex));
    // Ties DigestSize to the real output length: 40 hex characters give 20 bytes for SHA-1.
    EXPECT_EQ(DigestSize(c.hash), Hex(c.hex).size());
  }
}

TEST(HmacSha256, Rfc4231AndEmptyKey) {
  EXPECT_EQ(HmacSha256(Bytes(20, 0x0b), Text("Hi There")),
            Hex("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"));
  EXPECT_EQ(HmacSha256(Text("Jefe"), Text("what do ya want for nothing?")),
            Hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
  // Empty key and empty data reach the backend's path that substitutes a valid pointer for an
  // empty key view.
  EXPECT_EQ(HmacSha256({}, {}), Hex("b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"));
}

TEST(RandomBytes, FillsAndDiffers) {
  Bytes a(32), b(32);
  ASSERT_TRUE(RandomBytes(a).has_value());
  ASSERT_TRUE(RandomBytes(b).has_value());
  // Two independent 32-byte draws coming out equal is treated as impossible in practice.
  EXPECT_NE(a, b);
  // An empty span succeeds because the fill loop never runs.
  EXPECT_TRUE(RandomBytes({}).has_value());
}

TEST(EcPublicKeyFromPoint, StrictUncompressedPoints) {
  for (Curve c : {Curve::kP224, Curve::kP256, Curve::kP384, Curve::kP521}) {
    SCOPED_TRACE(CurveBits(c));
    auto key = GenerateEc(c);
    ASSERT_TRUE(key.has_value());
    auto point = EcPublicPoint(*key);
    ASSERT_TRUE(point.has_value());
    // Uncompressed form is one prefix byte plus x and y at full width each, e.g. P-521 gives 1 + 2
    // * 66 = 133 bytes.
    ASSERT_EQ(point->size(), 1 + 2 * CurveByteWidth(c));
    auto pub = EcPublicKeyFromPoint(c, *point);
    ASSERT_TRUE(pub.has_value()) << pub.error().Message();
    EXPECT_FALSE(pub->HasPrivate());
    EXPECT_TRUE(key->HasPrivate());
    EXPECT_EQ(*EcCurveOf(*pub), c);

    const size_t w = CurveByteWidth(c);
    // Compressed form keeps the prefix and x only, with prefix 0x02 or 0x03 chosen by the parity
    // of y.
    Bytes compressed(point->begin(), point->begin() + static_cast<long>(1 + w));
    compressed[0] = static_cast<uint8_t>(0x02 | (point->back() & 1));
    Bytes hybrid = *point;
    // Hybrid form keeps both coordinates but uses prefix 0x06 or 0x07, which the importer must
    // refuse.
    hybrid[0] = static_cast<uint8_t>(0x06 | (point->back() & 1));
    Bytes off = *point;
    // Flipping the low bit of y keeps the length and prefix valid, so only the on-curve check can
    // reject it.
    off.back() ^= 1;
    Bytes longer = *point;
    longer.push_back(0);
    // A lone byte and an empty input fail the exact-length check.
    for (const Bytes& bad : {compressed, hybrid, off, longer, Bytes{0x00}, Bytes{}}) {
      EXPECT_FALSE(EcPublicKeyFromPoint(c, bad).has_value());
    }
  }
}

TEST(Ecdsa, SignVerifyDigest) {
  auto key = GenerateEc(Curve::kP256);
  ASSERT_TRUE(key.has_value());
  Bytes digest = Digest(Hash::kSha256, Text("m"));
  auto sig = EcdsaSignDigest(*key, digest);
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(EcdsaVerifyDigest(*key, digest, sig->r, sig->s).has_value());
  auto pub = key->PublicOnly();
  ASSERT_TRUE(pub.has_value());
  EXPECT_TRUE(EcdsaVerifyDigest(*pub, digest, sig->r, sig->s).has_value());
  // Swapping r and s must report the fixed message that EcdsaVerifyDigest uses for every failure.
  EXPECT_EQ(EcdsaVerifyDigest(*pub, digest, sig->s, sig->r).error().Message(), "Invalid signature");
  EXPECT_FALSE(EcdsaVerifyDigest(*pub, digest, {}, sig->s).has_value());
  // A public-only key can neither sign nor export private DER.
  EXPECT_FALSE(EcdsaSignDigest(*pub, digest).has_value());
  EXPECT_FALSE(PrivateKeyDer(*pub).has_value());
}

TEST(Rsa, SignVerifyAndComponents) {
  auto key = GenerateRsa(1024);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(RsaBits(*key), 1024);
  auto parts = RsaComponentsOf(*key);
  ASSERT_TRUE(parts.has_value());
  // The default exponent comes back in minimal big-endian form, with no leading zero bytes.
  EXPECT_EQ(parts->e, (Bytes{0x01, 0x00, 0x01}));
  EXPECT_FALSE(parts->d.empty() || parts->p.empty() || parts->qinv.empty());
  auto pub = RsaPublicKey(parts->n, parts->e);
  ASSERT_TRUE(pub.has_value());
  EXPECT_TRUE(RsaComponentsOf(*pub)->d.empty());
  auto public_parts = RsaPublicComponentsOf(*key);
  ASSERT_TRUE(public_parts.has_value());
  EXPECT_EQ(public_parts->n, parts->n);
  EXPECT_EQ(public_parts->e, parts->e);
  EXPECT_TRUE(public_parts->d.empty() && public_parts->p.empty() && public_parts->dp.empty());

  auto sig = RsaSign(*key, Hash::kSha256, Text("m"));
  ASSERT_TRUE(sig.has_value());
  // A PKCS#1 v1.5 signature is as long as the modulus: 1024 / 8 = 128 bytes.
  EXPECT_EQ(sig->size(), 128u);
  EXPECT_TRUE(RsaVerify(*pub, Hash::kSha256, Text("m"), *sig).has_value());
  EXPECT_TRUE(RsaVerifyDigest(*pub, Hash::kSha256, Digest(Hash::kSha256, Text("m")), *sig).has_value());
  EXPECT_FALSE(RsaVerify(*pub, Hash::kSha512, Text("m"), *sig).has_value());
  EXPECT_FALSE(RsaVerify(*pub, Hash::kSha256, Text("n"), *sig).has_value());
  // A 20-byte digest declared as SHA-256 is refused because its length does not match the hash.
  EXPECT_FALSE(RsaSignDigest(*key, Hash::kSha256, Bytes(20)).has_value());
}

TEST(Ed25519, Rfc8032VectorOne) {
  auto key = Ed25519PublicKey(Hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  ASSERT_TRUE(key.has_value());
  Bytes sig = Hex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
      "24655141438e7a100b");
  // The vector signs the empty message, so verifying over empty data must succeed.
  EXPECT_TRUE(Ed25519Verify(*key, {}, sig).has_value());
  EXPECT_EQ(Ed25519Verify(*key, Text("x"), sig).error().Message(), "Data verification failed");
  // A signature cut to 63 bytes must fail.
  sig.resize(63);
  EXPECT_FALSE(Ed25519Verify(*key, {}, sig).has_value());
  EXPECT_FALSE(Ed25519PublicKey(Bytes(31)).has_value());
}

TEST(Spki, RoundTripAndTrailingBytes) {
  auto key = GenerateEc(Curve::kP384);
  auto der = PublicKeySpki(*key);
  ASSERT_TRUE(der.has_value());
  auto back = PublicKeyFromSpki(*der);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Kind(), KeyKind::kEc);
  EXPECT_EQ(back->TypeName(), "EC");
  EXPECT_EQ(*EcPublicPoint(*back), *EcPublicPoint(*key));
  // One byte appended after valid DER must be rejected, because decoding has to consume the whole
  // input.
  der->push_back(0);
  EXPECT_FALSE(PublicKeyFromSpki(*der).has_value());
  EXPECT_FALSE(PublicKeyFromSpki({}).has_value());
}

}  // namespace
}  // namespace zelvo::secsh::crypto
