/*
 * Tests the ECDSA private key: which curve names generation accepts, the labels on the public half
 * and the algorithm check. It also checks the zero padding and lengths of the signature body on
 * each curve, raw SignHash and the effect of Wipe on copies. Interoperability runs through the
 * openssl command and ssh-keygen, which must be installed, with files written in a temporary
 * directory.
 */
#include "lib/secsh/ecdsa_private_key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/secsh/key_test_util.h"

namespace zelvo::secsh {
namespace {

using namespace testutil;

// Length without leading zero bytes: {0,0,5} gives 1, and all zeros give 0.
size_t Minimal(ByteView v) {
  size_t i = 0;
  while (i < v.size() && v[i] == 0) ++i;
  return v.size() - i;
}

TEST(GenerateEcdsaKey, CurveNames) {
  // Names are matched exactly. Other curves, other letter case, an empty name, other spellings and
  // the full SSH type are all refused, with the rejected name in the message.
  for (std::string bad : {"nistp192", "NISTP256", "", "P-256", "ecdsa-sha2-nistp256"}) {
    auto key = GenerateEcdsaKey("i", "g", "c", bad);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().Message(), "Invalid ECDSA key type " + bad);
  }
  for (std::string good : {"nistp224", "nistp256", "nistp384", "nistp521"}) {
    auto key = GenerateEcdsaKey("i", "g", "c", good);
    ASSERT_TRUE(key.has_value()) << good;
    EXPECT_EQ(key->Type, good);
    // The public type is "ecdsa-sha2-" followed by the curve name.
    EXPECT_EQ(key->PublicKey()->Type(), "ecdsa-sha2-" + good);
  }
}

TEST(EcdsaPrivateKey, PublicHalfCarriesLabels) {
  auto key = GenerateEcdsaKey("the-id", "the-group", "the comment", "nistp384");
  ASSERT_TRUE(key.has_value());
  auto pub = key->PublicKey();
  const auto& ec = static_cast<const EcdsaPublicKey&>(*pub);
  EXPECT_EQ(ec.Type(), "ecdsa-sha2-nistp384");
  EXPECT_EQ(ec.Identifier(), "nistp384");
  EXPECT_EQ(ec.ID(), "the-id");
  EXPECT_EQ(ec.GroupID(), "the-group");
  EXPECT_EQ(ec.Comment(), "the comment");
  EXPECT_EQ(ec.Size(), 384);
  // 97 bytes is an uncompressed P-384 point: one prefix byte, then two 48-byte coordinates.
  EXPECT_EQ(ec.Point().size(), 97u);
  // The public half decodes from its own blob.
  auto again = DecodePublicKey(*ec.Serialize(), "", "", "");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(Fingerprint(**again), Fingerprint(ec));
}

TEST(EcdsaPrivateKey, AlgorithmCheck) {
  auto key = GenerateEcdsaKey("", "", "", "nistp256");
  EXPECT_EQ(key->SignData("SHA256withRSA", Bytes{1}).error().Message(),
            "Invalid signature algorithm SHA256withRSA for ECDSA key");
}

TEST(WriteLeftZeroPadded, Widths) {
  struct Case {
    size_t width;
    Bytes in, out;
  };
  // Each output starts from {9}, which shows the function appends. A width below the input length
  // leaves the input whole, and width 0 with empty input adds nothing.
  const Case cases[] = {
      {4, {1, 2}, {0, 0, 1, 2}}, {2, {1, 2}, {1, 2}}, {1, {1, 2}, {1, 2}}, {3, {}, {0, 0, 0}}, {0, {}, {}},
  };
  for (const auto& c : cases) {
    Bytes out{9};
    writeLeftZeroPadded(out, c.width, c.in);
    EXPECT_EQ(out, Concat({Bytes{9}, c.out}));
  }
}

// The body layout on every curve, including a P-521 signature whose r and s
// differ in minimal length.
TEST(EcdsaPrivateKey, SignatureBodyPadsBothNumbersToOneLength) {
  struct Case {
    std::string curve;
    size_t width;
  };
  // width is the curve's size in bytes, 66 for P-521 because 521 bits round up to 66 bytes.
  for (const Case& c : {Case{"nistp224", 28}, Case{"nistp256", 32}, Case{"nistp384", 48}, Case{"nistp521", 66}}) {
    SCOPED_TRACE(c.curve);
    auto key = GenerateEcdsaKey("", "", "", c.curve);
    ASSERT_TRUE(key.has_value());
    auto pub = key->PublicKey();
    bool saw_unequal = false;
    // Signs up to 64 one-byte messages, stopping after the eighth once some signature had r and s
    // of unequal minimal length.
    for (int i = 0; i < 64 && !(saw_unequal && i >= 8); ++i) {
      const Bytes data{static_cast<uint8_t>(i)};
      auto body = key->SignData(kSHA2withECDSA, data);
      ASSERT_TRUE(body.has_value());
      Reader in(*body);
      auto r = DecodeDataView(in);
      auto s = DecodeDataView(in);
      ASSERT_TRUE(r && s && in.Empty());
      const size_t len = r->size();
      ASSERT_EQ(s->size(), len);
      // The length is the longer minimal length plus one, so both numbers start with a zero byte,
      // and the body is two 4-byte prefixes plus 2*len.
      EXPECT_EQ(len, std::max(Minimal(*r), Minimal(*s)) + 1);
      EXPECT_EQ((*r)[0], 0);
      EXPECT_EQ((*s)[0], 0);
      EXPECT_EQ(body->size(), 8 + 2 * len);
      // Never more than one byte over the curve size.
      EXPECT_LE(len, c.width + 1);
      if (Minimal(*r) != Minimal(*s)) {
        saw_unequal = true;
        // For r of 66 bytes and s of 65, the length is 67 and the body 142 bytes. The body starts
        // with the big-endian prefix 0,0,0,67 and one zero pad byte before r, and s has two
        // leading zeros.
        if (c.curve == "nistp521" && Minimal(*r) == 66 && Minimal(*s) == 65) {
          EXPECT_EQ(body->size(), 142u);
          EXPECT_EQ(Bytes(body->begin(), body->begin() + 6), (Bytes{0, 0, 0, 67, 0, (*r)[1]}));
          EXPECT_EQ((*s)[1], 0);
        }
      }
      // The public key must accept the body inside an SSH blob named for the curve.
      auto ok = pub->VerifySsh(data, SshSignatureBlob("ecdsa-sha2-" + c.curve, *body));
      EXPECT_TRUE(ok.has_value()) << ok.error().Message();
    }
    // On P-521, an unequal pair must have appeared within the 64 signatures.
    EXPECT_TRUE(saw_unequal || c.curve != "nistp521");
  }
}

TEST(EcdsaPrivateKey, SignSshBlobAndRawSignHash) {
  auto key = GenerateEcdsaKey("", "", "", "nistp521");
  ASSERT_TRUE(key.has_value());
  auto blob = key->SignSsh(AsBytes("payload"));
  ASSERT_TRUE(blob.has_value());
  // A 4-byte length of 19, then the 19-byte type name.
  EXPECT_EQ(Bytes(blob->begin(), blob->begin() + 23), Concat({Bytes{0, 0, 0, 19}, AsBytes("ecdsa-sha2-nistp521")}));
  Reader in(*blob);
  (void)DecodeDataView(in);
  // After the skipped type name, the body must be the last field.
  auto body = DecodeDataView(in);
  ASSERT_TRUE(body.has_value());
  EXPECT_TRUE(in.Empty());
  EXPECT_TRUE(key->PublicKey()->VerifySsh(AsBytes("payload"), *blob).has_value());

  // SignHash signs the bytes it is given, whatever the algorithm's name.
  const std::string_view raw_text = "not a digest at all";
  const Bytes raw(raw_text.begin(), raw_text.end());
  // SignHash ignores the algorithm name and signs the 19 raw bytes as a digest; verifying r and s
  // against the same bytes shows that.
  auto sig = key->SignHash("anything", raw);
  ASSERT_TRUE(sig.has_value());
  Reader sr(*sig);
  auto r = DecodeDataView(sr);
  auto s = DecodeDataView(sr);
  EXPECT_TRUE(crypto::EcdsaVerifyDigest(*key->Public(), raw, *r, *s).has_value());
}

TEST(EcdsaPrivateKey, WipeKeepsPublicHalf) {
  auto key = GenerateEcdsaKey("i", "", "", "nistp256");
  ASSERT_TRUE(key.has_value());
  // The copy shares the holder with key.
  EcdsaPrivateKey copy = *key;
  const std::string fp = Fingerprint(*key->PublicKey());
  EXPECT_FALSE(copy.PrivateScalar().empty());
  key->Wipe();
  // Wiping key empties the copy's scalar too. The public half stays, but signing fails.
  EXPECT_TRUE(copy.PrivateScalar().empty());
  EXPECT_EQ(Fingerprint(*copy.PublicKey()), fp);
  EXPECT_NE(copy.Public(), nullptr);
  EXPECT_FALSE(copy.SignSsh(Bytes{1}).has_value());
}

TEST(EcdsaPrivateKey, PeersAcceptSignaturesAndKeyDer) {
  TempDir dir;
  const std::string message_path = KeyFixture("message");
  const std::string message_text = ReadFile(message_path);
  const Bytes message(message_text.begin(), message_text.end());
  struct Case {
    std::string curve, oid_name;
  };
  const Case cases[] = {
      {"nistp224", "secp224r1"}, {"nistp256", "prime256v1"}, {"nistp384", "secp384r1"}, {"nistp521", "secp521r1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.curve);
    auto key = GenerateEcdsaKey("", "", "", c.curve);
    ASSERT_TRUE(key.has_value());
    auto der = key->MarshalASN1();
    ASSERT_TRUE(der.has_value());
    // SEC 1 ECPrivateKey: SEQUENCE { INTEGER 1, OCTET STRING scalar, [0] curve, [1] point }.
    const size_t header = (*der)[1] == 0x81 ? 3 : 2;
    // With 0x81 as the second byte, the outer length takes one extra byte. After the header must
    // come INTEGER 1, the version, and the OCTET STRING tag of the scalar.
    EXPECT_EQ(Bytes(der->begin() + static_cast<long>(header), der->begin() + static_cast<long>(header + 4)),
              (Bytes{0x02, 0x01, 0x01, 0x04}));
    WriteFile(dir.Path("key.der"), *der);
    // openssl must report the key valid, and asn1parse must show the named curve and the [1]
    // public point.
    auto check = RunTool({"openssl", "ec", "-inform", "DER", "-in", dir.Path("key.der"), "-check", "-noout"});
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_THAT(check.output, ::testing::HasSubstr("EC Key valid."));
    auto parsed = RunTool({"openssl", "asn1parse", "-inform", "DER", "-in", dir.Path("key.der")});
    EXPECT_THAT(parsed.output, ::testing::HasSubstr(":" + c.oid_name));  // named curve
    EXPECT_THAT(parsed.output, ::testing::HasSubstr("cont [ 1 ]"));      // public point
    ASSERT_EQ(
        RunTool({"openssl", "ec", "-inform", "DER", "-in", dir.Path("key.der"), "-pubout", "-out", dir.Path("pub.pem")})
            .status,
        0);

    if (c.curve == "nistp224") {
      // OpenSSH has no P-224: the standard signer's DER through the openssl command.
      auto sig = key->Sign(nullptr, crypto::Digest(crypto::Hash::kSha256, message), SignerOpts{});
      ASSERT_TRUE(sig.has_value());
      WriteFile(dir.Path("p224.sig"), *sig);
      // The DER from Sign must verify with openssl dgst -sha256 over the same message, against the
      // public key exported above.
      auto run = RunTool({"openssl", "dgst", "-sha256", "-verify", dir.Path("pub.pem"), "-signature",
                          dir.Path("p224.sig"), message_path});
      EXPECT_EQ(run.output, "Verified OK\n");
      continue;
    }
    // The padded body inside an SSHSIG envelope, checked by ssh-keygen.
    Bytes pub_blob = *key->PublicKey()->Serialize();
    // An SSHSIG over the message in namespace "file" with sha512, armored, must get a
    // good-signature report from ssh-keygen.
    auto sig = SignSsh(*key, "", SshSigSignedData("file", "sha512", message));
    ASSERT_TRUE(sig.has_value());
    WriteFile(dir.Path("msg.sig"), AsBytes(ArmorSshSig(SshSig{pub_blob, "file", "sha512", *sig})));
    auto run = RunTool({"ssh-keygen", "-Y", "check-novalidate", "-n", "file", "-s", dir.Path("msg.sig")}, message_path);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_THAT(run.output, ::testing::HasSubstr("Good \"file\" signature"));
    // A signature over other data, placed in the same envelope, must be rejected.
    WriteFile(dir.Path("bad.sig"),
              AsBytes(ArmorSshSig(SshSig{pub_blob, "file", "sha512", *SignSsh(*key, "", Bytes{'x'})})));
    EXPECT_NE(
        RunTool({"ssh-keygen", "-Y", "check-novalidate", "-n", "file", "-s", dir.Path("bad.sig")}, message_path).status,
        0);
  }
}

}  // namespace
}  // namespace zelvo::secsh
