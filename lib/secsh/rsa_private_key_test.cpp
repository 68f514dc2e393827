/*
 * Exercises RsaPrivateKey and the free SignSsh function, which picks an SSH signature type for a
 * key. Most tests reuse the one 2048-bit key from SharedKey. Fake keys check SignSsh's type table
 * and its error wrapping without real crypto. Interop tests write keys and signatures into a
 * TempDir and run the openssl and ssh-keygen commands on them, so those commands must be
 * available.
 */
#include "lib/secsh/rsa_private_key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/secsh/ecdsa_private_key.h"
#include "lib/secsh/key_test_util.h"

namespace zelvo::secsh {
namespace {

using namespace testutil;

// One 2048-bit key for the whole binary: generation is the slow part.
const RsaPrivateKey& SharedKey() {
  // The function-local static is built on the first call; dereferencing the result assumes
  // generation succeeded.
  static const RsaPrivateKey key = *GenerateRsaKey(2048, "key-id", "key-group", "key comment");
  return key;
}

TEST(GenerateRsaKey, KeepsLabelsAndTextForm) {
  const RsaPrivateKey& key = SharedKey();
  EXPECT_EQ(key.ID, "key-id");
  EXPECT_EQ(key.GroupID, "key-group");
  EXPECT_EQ(key.Comment, "key comment");
  EXPECT_EQ(key.Type, "ssh-rsa");
  auto pub = key.PublicKey();
  EXPECT_EQ(pub->ID(), "key-id");
  EXPECT_EQ(pub->GroupID(), "key-group");
  EXPECT_EQ(pub->Comment(), "key comment");
  EXPECT_EQ(pub->Size(), 2048);
  EXPECT_EQ(static_cast<const RsaPublicKey&>(*pub).E(), 65537);
  EXPECT_EQ(key.String(), "2048 " + Fingerprint(*pub) + " key comment");
  // The private exponent is below the 2048-bit modulus; its magnitude has no
  // leading zero byte, so now and then it is shorter than 256 bytes.
  const size_t d_size = key.Components().d.size();
  EXPECT_GE(d_size, 200u);
  EXPECT_LE(d_size, 256u);
}

TEST(SignSsh, RsaSignatureTypes) {
  const RsaPrivateKey& key = SharedKey();
  auto pub = key.PublicKey();
  struct Case {
    std::string requested;
    std::string name;
    crypto::Hash hash;
  };
  // An empty request falls back to the key's default "ssh-rsa", which hashes with SHA-1.
  const Case cases[] = {
      {"", "ssh-rsa", crypto::Hash::kSha1},
      {"ssh-rsa", "ssh-rsa", crypto::Hash::kSha1},
      {"rsa-sha2-256", "rsa-sha2-256", crypto::Hash::kSha256},
      {"rsa-sha2-512", "rsa-sha2-512", crypto::Hash::kSha512},
  };
  const Bytes data = Bytes{'d', 'a', 't', 'a'};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    auto blob = SignSsh(key, c.requested, data);
    ASSERT_TRUE(blob.has_value()) << blob.error().Message();
    // The blob is two length-prefixed strings, the type name and a 256-byte signature for the
    // 2048-bit modulus; for rsa-sha2-256 that is 4 + 12 + 4 + 256 = 276, checked again below.
    EXPECT_EQ(blob->size(), 4 + c.name.size() + 4 + 256);
    Reader in(*blob);
    EXPECT_EQ(AsText(*DecodeDataView(in)), c.name);
    auto sig = DecodeDataView(in);
    ASSERT_TRUE(sig.has_value());
    EXPECT_TRUE(in.Empty());
    EXPECT_TRUE(pub->VerifySsh(data, *blob).has_value());
    // Checks the raw signature with the backend directly, which ties each type name to its hash.
    EXPECT_TRUE(crypto::RsaVerify(*pub->Native(), c.hash, data, *sig).has_value());
  }
  EXPECT_EQ(SignSsh(key, "rsa-sha2-256", data)->size(), 276u);
  // PKCS#1 v1.5 is deterministic, so the member SignSsh and the default request give identical
  // blobs.
  EXPECT_EQ(*key.SignSsh(data), *SignSsh(key, "", data));

  // Types outside the table, including rsa-sha2-384 and the algorithm name SHA256withRSA, are
  // rejected with the key's own type in the message.
  for (std::string other : {"rsa-sha2-384", "ssh-ed25519", "ecdsa-sha2-nistp256", "SHA256withRSA"}) {
    EXPECT_EQ(SignSsh(key, other, data).error().Message(), "Key ssh-rsa does not support signature type " + other);
  }
}

TEST(SignSsh, EcdsaKeyTypes) {
  auto key = GenerateEcdsaKey("", "", "", "nistp256");
  ASSERT_TRUE(key.has_value());
  const Bytes data{1, 2, 3};
  // An ECDSA key refuses RSA signature types, while an empty request or its own curve name both
  // yield an ecdsa-sha2-nistp256 blob.
  EXPECT_EQ(SignSsh(*key, "rsa-sha2-256", data).error().Message(),
            "Key ecdsa-sha2-nistp256 does not support signature type rsa-sha2-256");
  for (std::string requested : {"", "ecdsa-sha2-nistp256"}) {
    auto blob = SignSsh(*key, requested, data);
    ASSERT_TRUE(blob.has_value());
    Reader in(*blob);
    EXPECT_EQ(AsText(*DecodeDataView(in)), "ecdsa-sha2-nistp256");
    EXPECT_TRUE(key->PublicKey()->VerifySsh(data, *blob).has_value());
  }
}

// A key of a kind the package does not sign for, or whose signing fails.
class FakePublicKey final : public PublicKey {
 public:
  explicit FakePublicKey(std::string type) : type_(std::move(type)) {}
  const std::string& Comment() const override { return empty_; }
  const std::string& GroupID() const override { return empty_; }
  const std::string& ID() const override { return empty_; }
  NativeKey Native() const override { return nullptr; }
  Result<Bytes> Serialize() const override { return SshString(type_); }
  Status SerializeOpenSshCert(Bytes&) const override { return {}; }
  int Size() const override { return 0; }
  // The type string, returned by both Type and Serialize, is what the expected error messages
  // quote.
  std::string Type() const override { return type_; }
  Status VerifyData(SignatureAlgorithm, ByteView, ByteView) const override { return Fail("no"); }
  Status VerifySsh(ByteView, ByteView) const override { return Fail("no"); }

 private:
  std::string type_, empty_;
};

class FakePrivateKey final : public PrivateKey {
 public:
  explicit FakePrivateKey(std::string type) : pub_(std::make_shared<FakePublicKey>(std::move(type))) {}
  Result<Bytes> MarshalASN1() const override { return Fail("no"); }
  NativeKey Public() const override { return nullptr; }
  PublicKeyPtr PublicKey() const override { return pub_; }
  Result<Bytes> Sign(RandomSource*, ByteView, const SignerOpts&) const override { return Fail("no"); }
  // Records which algorithm SignSsh chose, then fails so the test can check the error wrapping;
  // last_algorithm is mutable because this method is const.
  Result<Bytes> SignData(SignatureAlgorithm algorithm, ByteView) const override {
    last_algorithm = std::string(algorithm);
    return Fail("server refused");
  }
  Result<Bytes> SignHash(SignatureAlgorithm, ByteView) const override { return Fail("no"); }
  Result<Bytes> SignSsh(ByteView) const override { return Fail("no"); }
  void Wipe() override {}
  mutable std::string last_algorithm;

 private:
  PublicKeyPtr pub_;
};

TEST(SignSsh, KeyTypeTableAndFailures) {
  struct Case {
    std::string key_type, requested, error, algorithm;
  };
  // The last column is the algorithm SignData received; it stays empty when SignSsh rejects the
  // key or the requested type before signing, e.g. ssh-foo, or ssh-dss asked for ssh-rsa.
  const Case cases[] = {
      {"ssh-foo", "", "Unsupported key type ssh-foo", ""},
      {"ssh-foo", "ssh-foo", "Unsupported key type ssh-foo", ""},
      {"ssh-ed25519", "", "Failed to sign data: server refused", "SHA2withEd25519"},
      {"ssh-ed25519", "rsa-sha2-512", "Key ssh-ed25519 does not support signature type rsa-sha2-512", ""},
      {"ssh-dss", "ssh-dss", "Failed to sign data: server refused", "SHA1withDSA"},
      {"ssh-dss", "ssh-rsa", "Key ssh-dss does not support signature type ssh-rsa", ""},
      {"ecdsa-sha2-nistp521", "", "Failed to sign data: server refused", "SHA2withECDSA"},
      {"ssh-rsa", "rsa-sha2-512", "Failed to sign data: server refused", "SHA512withRSA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key_type + " / " + c.requested);
    // Each case gets a fresh fake, so last_algorithm starts empty.
    FakePrivateKey key(c.key_type);
    auto blob = SignSsh(key, c.requested, Bytes{1});
    ASSERT_FALSE(blob.has_value());
    // A failing SignData comes back as "Failed to sign data: " followed by its own message.
    EXPECT_EQ(blob.error().Message(), c.error);
    EXPECT_EQ(key.last_algorithm, c.algorithm);
  }
}

TEST(RsaPrivateKey, AlgorithmChecksAndStandardSigner) {
  const RsaPrivateKey& key = SharedKey();
  // SignHash and SignData both reject non-RSA algorithm names with the same message.
  EXPECT_EQ(key.SignHash("SHA2withECDSA", Bytes(32)).error().Message(),
            "Invalid signature algorithm SHA2withECDSA for RSA key");
  EXPECT_EQ(key.SignData("SHA1withDSA", Bytes{1}).error().Message(),
            "Invalid signature algorithm SHA1withDSA for RSA key");
  // PKCS#1 v1.5 is deterministic: the standard signer gives SignHash's bytes.
  Bytes digest = crypto::Digest(crypto::Hash::kSha384, Bytes{7});
  auto a = key.SignHash(kSHA384withRSA, digest);
  // SignerOpts with only a hash selects PKCS#1 v1.5; setting the second field to true selects PSS.
  auto b = key.Sign(nullptr, digest, SignerOpts{crypto::Hash::kSha384});
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, *b);
  EXPECT_TRUE(key.PublicKey()->VerifyData(kSHA384withRSA, Bytes{7}, *a).has_value());
  auto pss = key.Sign(nullptr, digest, SignerOpts{crypto::Hash::kSha384, true});
  ASSERT_TRUE(pss.has_value());
  // PSS uses a random salt and different padding, so its bytes cannot match the PKCS#1 v1.5
  // signature.
  EXPECT_NE(*pss, *a);
  // A 31-byte digest does not match SHA-256's 32 bytes and is refused.
  EXPECT_FALSE(key.SignHash(kSHA256withRSA, Bytes(31)).has_value());
}

TEST(RsaPrivateKey, WipeAffectsEveryCopyAndKeepsThePublicHalf) {
  // A separate 1024-bit key, since wiping SharedKey would break the other tests.
  auto key = GenerateRsaKey(1024, "i", "", "c");
  ASSERT_TRUE(key.has_value());
  // The copy shares the holder, so wiping key must also empty copy's secret numbers.
  RsaPrivateKey copy = *key;
  const std::string fp = Fingerprint(*key->PublicKey());
  ASSERT_FALSE(copy.Components().d.empty());
  key->Wipe();
  EXPECT_TRUE(copy.Components().d.empty());
  EXPECT_TRUE(copy.Components().p.empty());
  // n survives because Components falls back to the cached public half.
  EXPECT_FALSE(copy.Components().n.empty());
  EXPECT_EQ(Fingerprint(*copy.PublicKey()), fp);
  EXPECT_EQ(Fingerprint(*key->PublicKey()), fp);
  // With the holder emptied, signing and DER export fail on every copy.
  EXPECT_FALSE(copy.SignSsh(Bytes{1}).has_value());
  EXPECT_FALSE(copy.MarshalASN1().has_value());
}

TEST(RsaPrivateKey, PeersAcceptSignaturesAndKeyDer) {
  const RsaPrivateKey& key = SharedKey();
  TempDir dir;
  const std::string message_path = KeyFixture("message");
  const std::string message_text = ReadFile(message_path);
  const Bytes message(message_text.begin(), message_text.end());

  auto der = key.MarshalASN1();
  ASSERT_TRUE(der.has_value());
  // PKCS#1 RSAPrivateKey, not PKCS#8: SEQUENCE { INTEGER 0, INTEGER n (257 bytes), ... }.
  ASSERT_GT(der->size(), 12u);
  // For a 2048-bit key, bytes 4..11 follow the 4-byte SEQUENCE header: INTEGER 0 (02 01 00), then
  // INTEGER n with the two-byte length 0x0101 = 257. The extra leading 00 is there because n's top
  // bit is set.
  EXPECT_EQ(Bytes(der->begin() + 4, der->begin() + 12), (Bytes{0x02, 0x01, 0x00, 0x02, 0x82, 0x01, 0x01, 0x00}));
  WriteFile(dir.Path("key.der"), *der);
  // openssl -check validates the DER key and must print "RSA key ok".
  auto check = RunTool({"openssl", "rsa", "-inform", "DER", "-in", dir.Path("key.der"), "-check", "-noout"});
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_THAT(check.output, ::testing::HasSubstr("RSA key ok"));
  // Exports the public half as PEM for the verifications below.
  ASSERT_EQ(
      RunTool({"openssl", "rsa", "-inform", "DER", "-in", dir.Path("key.der"), "-pubout", "-out", dir.Path("pub.pem")})
          .status,
      0);

  // "ssh-rsa" (SHA-1), which SSHSIG refuses, through the openssl command.
  auto blob = key.SignSsh(message);
  ASSERT_TRUE(blob.has_value());
  // The first string is the type name and is skipped; the second is the raw PKCS#1 v1.5 signature
  // that openssl dgst checks.
  Reader in(*blob);
  (void)DecodeDataView(in);
  WriteFile(dir.Path("sha1.sig"), *DecodeDataView(in));
  auto verified = RunTool(
      {"openssl", "dgst", "-sha1", "-verify", dir.Path("pub.pem"), "-signature", dir.Path("sha1.sig"), message_path});
  EXPECT_EQ(verified.status, 0) << verified.output;
  EXPECT_EQ(verified.output, "Verified OK\n");

  // rsa-sha2-256 and rsa-sha2-512 in an SSHSIG envelope, checked by ssh-keygen.
  Bytes pub_blob = *key.PublicKey()->Serialize();
  for (std::string type : {"rsa-sha2-256", "rsa-sha2-512"}) {
    SCOPED_TRACE(type);
    // Signs the SSHSIG to-be-signed data for namespace "file" with SHA-512 message hashing, then
    // wraps the signature and public key in the armored envelope.
    auto sig = SignSsh(key, type, SshSigSignedData("file", "sha512", message));
    ASSERT_TRUE(sig.has_value());
    std::string armored = ArmorSshSig(SshSig{pub_blob, "file", "sha512", *sig});
    WriteFile(dir.Path("msg.sig"), AsBytes(armored));
    auto run = RunTool({"ssh-keygen", "-Y", "check-novalidate", "-n", "file", "-s", dir.Path("msg.sig")}, message_path);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_THAT(run.output, ::testing::HasSubstr("Good \"file\" signature"));
    // A valid signature over the different data "x" must be rejected for the same message.
    armored = ArmorSshSig(SshSig{pub_blob, "file", "sha512", *SignSsh(key, type, Bytes{'x'})});
    WriteFile(dir.Path("bad.sig"), AsBytes(armored));
    EXPECT_NE(
        RunTool({"ssh-keygen", "-Y", "check-novalidate", "-n", "file", "-s", dir.Path("bad.sig")}, message_path).status,
        0);
  }
}

TEST(RsaPrivateKey, DecryptOaepOfOpensslCiphertext) {
  const RsaPrivateKey& key = SharedKey();
  TempDir dir;
  WriteFile(dir.Path("key.der"), *key.MarshalASN1());
  ASSERT_EQ(
      RunTool({"openssl", "rsa", "-inform", "DER", "-in", dir.Path("key.der"), "-pubout", "-out", dir.Path("pub.pem")})
          .status,
      0);
  WriteFile(dir.Path("plain"), AsBytes("secret text"));
  // Encrypts with OAEP using SHA-256 for both the label hash and MGF1, matching DecryptOAEP's
  // "SHA256".
  auto enc = RunTool({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", dir.Path("pub.pem"), "-in",
                      dir.Path("plain"), "-out", dir.Path("cipher"), "-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt",
                      "rsa_oaep_md:sha256", "-pkeyopt", "rsa_mgf1_md:sha256"});
  ASSERT_EQ(enc.status, 0) << enc.output;
  std::string cipher = ReadFile(dir.Path("cipher"));
  auto plain = key.DecryptOAEP("SHA256", nullptr, AsBytes(cipher), {});
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  EXPECT_EQ(AsText(*plain), "secret text");
  // With SHA-1 the padding check fails, so the same ciphertext is refused.
  EXPECT_FALSE(key.DecryptOAEP("SHA1", nullptr, AsBytes(cipher), {}).has_value());
  // Unknown names fail with this message before any decryption.
  EXPECT_EQ(key.DecryptOAEP("MD5", nullptr, AsBytes(cipher), {}).error().Message(), "Invalid hash algorithm MD5");
}

}  // namespace
}  // namespace zelvo::secsh
