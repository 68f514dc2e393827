/*
 * Checks the public key module against key files on disk and against the hexdump and openssl
 * command-line tools. Each fixture blob is decoded, written back byte for byte, fingerprinted and
 * checked against stored signatures. Handmade blobs pin every decoder error text and the stderr
 * lines that go with point and type failures. Further cases fix edge behaviour that is easy to
 * break: the DSA signature split, the ECDSA type pattern, how the RSA exponent word keeps or wraps
 * bytes, short Ed25519 keys, and which verifiers check their algorithm argument.
 */
#include "lib/secsh/public_key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/format.h"
#include "lib/secsh/ecdsa_private_key.h"
#include "lib/secsh/key_internal.h"
#include "lib/secsh/key_test_util.h"
#include "lib/secsh/rsa_private_key.h"
#include "lib/utils/encoding/base64.h"

namespace zelvo::secsh {
namespace {

using namespace testutil;

// The name is the file stem passed to KeyFixture; type and size are what Type() and Size() must
// report. Ed25519 rows report 256 whatever their origin, matching the fixed Size().
struct FixtureCase {
  const char* name;
  const char* type;
  int size;
};

// Keys made by ssh-keygen and puttygen (see testdata/keys/make-fixtures.sh).
const FixtureCase kFixtures[] = {
    {"rsa2048", "ssh-rsa", 2048},
    {"rsa3072", "ssh-rsa", 3072},
    {"dsa1024", "ssh-dss", 1024},
    {"ecdsa256", "ecdsa-sha2-nistp256", 256},
    {"ecdsa384", "ecdsa-sha2-nistp384", 384},
    {"ecdsa521", "ecdsa-sha2-nistp521", 521},
    {"ed25519", "ssh-ed25519", 256},
    {"putty-rsa", "ssh-rsa", 2048},
    {"putty-ecdsa384", "ecdsa-sha2-nistp384", 384},
    {"putty-ed25519", "ssh-ed25519", 256},
};

// The three labels are all different, so a decoder that swapped two of them would fail here.
// Serialize must give back exactly the input bytes. The fingerprint must equal the .fp file once
// its trailing whitespace is trimmed.
TEST(PublicKeyFixtures, DecodeRoundTripAndFingerprintMatchSshKeygen) {
  for (const auto& c : kFixtures) {
    SCOPED_TRACE(c.name);
    Bytes blob = PublicKeyBlob(KeyFixture(std::string(c.name) + ".pub"));
    ASSERT_FALSE(blob.empty());
    auto key = DecodePublicKey(blob, "id", "group", "comment");
    ASSERT_TRUE(key.has_value()) << key.error().Message();
    EXPECT_EQ((*key)->Type(), c.type);
    EXPECT_EQ((*key)->Size(), c.size);
    EXPECT_EQ((*key)->ID(), "id");
    EXPECT_EQ((*key)->GroupID(), "group");
    EXPECT_EQ((*key)->Comment(), "comment");
    // Every fixture must yield a usable backend key, unlike the 31-byte Ed25519 key tested further
    // down.
    EXPECT_NE((*key)->Native(), nullptr);
    auto again = (*key)->Serialize();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, blob);
    EXPECT_EQ(Fingerprint(**key), Trim(ReadFile(KeyFixture(std::string(c.name) + ".fp"))));
  }
}

// Each .sig holds a signature envelope whose embedded key must equal the .pub blob, so the pair is
// also checked to belong together. The signed bytes are rebuilt from its namespace, hash name and
// message. Two negatives follow: a changed message, and the low bit of the blob's last byte
// flipped, which lies inside the signature-bytes string.
TEST(PublicKeyFixtures, VerifySshAcceptsSshKeygenSignaturesAndRejectsTampering) {
  const std::string message = ReadFile(KeyFixture("message"));
  for (const char* name : {"rsa2048", "rsa3072", "dsa1024", "ecdsa256", "ecdsa384", "ecdsa521", "ed25519"}) {
    SCOPED_TRACE(name);
    auto sig = UnwrapSshSig(ReadFile(KeyFixture(std::string(name) + ".sig")));
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(sig->public_key, PublicKeyBlob(KeyFixture(std::string(name) + ".pub")));
    auto key = DecodePublicKey(sig->public_key, "", "", "");
    ASSERT_TRUE(key.has_value()) << key.error().Message();

    Bytes signed_data = SshSigSignedData(sig->ns, sig->hash_alg, AsBytes(message));
    auto ok = (*key)->VerifySsh(signed_data, sig->signature);
    EXPECT_TRUE(ok.has_value()) << ok.error().Message();

    Bytes other = SshSigSignedData(sig->ns, sig->hash_alg, AsBytes(message + "x"));
    EXPECT_FALSE((*key)->VerifySsh(other, sig->signature).has_value());
    Bytes bad = sig->signature;
    bad.back() ^= 0x01;
    EXPECT_FALSE((*key)->VerifySsh(signed_data, bad).has_value());
  }
}

// An odd-length DSA signature gives the extra byte to s: ssh-keygen's 40-byte
// r || s still verifies with a zero byte put in front of s, and not in front of r.
TEST(PublicKeyFixtures, DsaOddLengthSplitsTowardS) {
  // The outer blob is string type, string bytes. The type is skipped, and raw is r || s, 20 bytes
  // each for this key. With 41 bytes, r takes the first 20 and s the last 21. In zero_s, s becomes
  // 0 || old s, the same number. In zero_r, r = 0 || raw[0..19) and s = raw[19..40), so both are
  // wrong.
  auto sig = UnwrapSshSig(ReadFile(KeyFixture("dsa1024.sig")));
  ASSERT_TRUE(sig.has_value());
  auto key = DecodePublicKey(sig->public_key, "", "", "");
  ASSERT_TRUE(key.has_value());
  Reader in(sig->signature);
  (void)DecodeDataView(in);
  Bytes raw = *DecodeData(in);
  ASSERT_EQ(raw.size(), 40u);
  const std::string message = ReadFile(KeyFixture("message"));
  Bytes signed_data = SshSigSignedData(sig->ns, sig->hash_alg, AsBytes(message));
  Bytes zero_s = Concat({ByteView(raw).first(20), Bytes{0}, ByteView(raw).subspan(20)});
  Bytes zero_r = Concat({Bytes{0}, raw});
  EXPECT_TRUE((*key)->VerifyData(kSHA1withDSA, signed_data, zero_s).has_value());
  EXPECT_EQ((*key)->VerifyData(kSHA1withDSA, signed_data, zero_r).error().Message(), "Invalid signature");
}

// Reads SEQUENCE { INTEGER r, INTEGER s } as written by the openssl command.
std::pair<Bytes, Bytes> ParseDerSignature(const Bytes& der) {
  // Starts after the SEQUENCE tag and a one-byte length. Each INTEGER is then read as tag,
  // one-byte length, content. This holds only for short-form lengths: a P-224 integer is at most
  // 29 bytes, so the sequence is at most 62. Any leading 0x00 that DER adds before a high bit is
  // kept in r and s.
  size_t pos = 2;
  auto integer = [&]() {
    size_t len = der.at(pos + 1);
    Bytes v(der.begin() + static_cast<long>(pos + 2), der.begin() + static_cast<long>(pos + 2 + len));
    pos += 2 + len;
    return v;
  };
  Bytes r = integer();
  Bytes s = integer();
  return {r, s};
}

// An uncompressed P-224 point is 1 + 2 × 28 = 57 bytes and ends the SubjectPublicKeyInfo, so it is
// taken from the tail without parsing the DER. The signature handed to VerifyData is string r,
// string s.
TEST(PublicKeyFixtures, P224FromOpenssl) {
  std::string spki = ReadFile(KeyFixture("p224.pub.der"));
  ASSERT_GE(spki.size(), 57u);
  Bytes point(spki.end() - 57, spki.end());
  Bytes blob = Concat({SshString("ecdsa-sha2-nistp224"), SshString("nistp224"), SshString(ByteView(point))});
  auto key = DecodePublicKey(blob, "", "", "");
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  EXPECT_EQ((*key)->Size(), 224);
  EXPECT_EQ(*(*key)->Serialize(), blob);

  std::string der = ReadFile(KeyFixture("p224.sig.der"));
  auto [r, s] = ParseDerSignature(Bytes(der.begin(), der.end()));
  Bytes sig = Concat({SshString(ByteView(r)), SshString(ByteView(s))});
  const std::string message = ReadFile(KeyFixture("message"));
  auto ok = (*key)->VerifyData(kSHA2withECDSA, AsBytes(message), sig);
  EXPECT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ((*key)->VerifyData(kSHA2withECDSA, AsBytes("other"), sig).error().Message(), "Invalid signature");
}

// The fixture blob is string type, string identifier, string point. The third string is the
// uncompressed point.
Bytes P256Point() {
  Bytes blob = PublicKeyBlob(KeyFixture("ecdsa256.pub"));
  Reader in(blob);
  (void)DecodeData(in);
  (void)DecodeData(in);
  return *DecodeData(in);
}

// Type and identifier are passed separately so that tests can make them disagree.
Bytes EcdsaBlob(std::string_view type, std::string_view identifier, ByteView point) {
  return Concat({SshString(type), SshString(identifier), SshString(point)});
}

// compressed keeps the prefix and X, 33 bytes, with prefix 0x02 or 0x03 taken from Y's low bit.
// hybrid keeps the full length under prefix 0x06 or 0x07. off_curve flips Y's low bit.
TEST(DecodePublicKey, ErrorTexts) {
  const Bytes point = P256Point();
  Bytes compressed(point.begin(), point.begin() + 33);
  compressed[0] = 0x02 | (point.back() & 1);
  Bytes hybrid = point;
  hybrid[0] = 0x06 | (point.back() & 1);
  Bytes off_curve = point;
  off_curve.back() ^= 0x01;
  Bytes x_too_big = point;  // X = p exactly (the P-256 prime)
  const uint8_t p256[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff,
                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  std::copy(std::begin(p256), std::end(p256), x_too_big.begin() + 1);

  // "EOF" means the reader was exactly at the end when a field began; "unexpected EOF" means a
  // length prefix was cut. rsa_cut adds two of a length's four bytes, and {0,0,0} cuts the type
  // length the same way.
  const Bytes rsa_e = Concat({SshString("ssh-rsa"), SshString(AsBytes("\x01\x00\x01"))});
  Bytes rsa_cut = Concat({rsa_e, Bytes{0x00, 0x00}});

  struct Case {
    const char* what;
    Bytes blob;
    std::string error;  // empty: the point error, whose wording is ours
  };
  // The one-string "ecdsa-sha2-" case fails with EOF rather than the type error, so all three
  // ECDSA strings are read before the type is matched.
  const Case cases[] = {
      {"empty blob", {}, "EOF"},
      {"cut type length", {0, 0, 0}, "unexpected EOF"},
      {"rsa without modulus", rsa_e, "EOF"},
      {"rsa cut inside modulus length", rsa_cut, "unexpected EOF"},
      {"ed25519 without key", SshString("ssh-ed25519"), "EOF"},
      {"dss cut", Concat({SshString("ssh-dss"), SshString(AsBytes("\x01"))}), "EOF"},
      {"unknown type", SshString("ssh-foo"), "Unsupported public key type ssh-foo"},
      {"ed25519 certificate", SshString("ssh-ed25519-cert-v01@openssh.com"),
       "Unsupported public key type ssh-ed25519-cert-v01@openssh.com"},
      {"bare ecdsa prefix", EcdsaBlob("ecdsa-sha2-", "nistp256", point), "Invalid ECDSA key type: ecdsa-sha2-"},
      {"bare ecdsa prefix, one string", Concat({SshString("ecdsa-sha2-"), SshString("x")}), "EOF"},
      {"identifier mismatch", EcdsaBlob("ecdsa-sha2-nistp256", "nistp384", point),
       "ECDSA identifier nistp384 does not match key type ecdsa-sha2-nistp256"},
      {"unsupported curve", EcdsaBlob("ecdsa-sha2-nistp192", "nistp192", point),
       "Unsupported ECDSA key type: nistp192"},
      {"compressed point", EcdsaBlob("ecdsa-sha2-nistp256", "nistp256", compressed), ""},
      {"hybrid point", EcdsaBlob("ecdsa-sha2-nistp256", "nistp256", hybrid), ""},
      {"off-curve point", EcdsaBlob("ecdsa-sha2-nistp256", "nistp256", off_curve), ""},
      {"coordinate not below p", EcdsaBlob("ecdsa-sha2-nistp256", "nistp256", x_too_big), ""},
      {"point for another curve", EcdsaBlob("ecdsa-sha2-nistp384", "nistp384", point), ""},
  };
  // Stderr is captured per case, so a log from one blob cannot count for the next. Point failures
  // must log exactly one line; logs of the other errors are not checked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::testing::internal::CaptureStderr();
    auto key = DecodePublicKey(c.blob, "", "", "");
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(key.has_value());
    if (c.error.empty()) {
      EXPECT_THAT(key.error().Message(), ::testing::HasSubstr("Invalid ECDSA point"));
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
      EXPECT_THAT(log, ::testing::HasSubstr("[ERROR] ECDSA point on "));
    } else {
      EXPECT_EQ(key.error().Message(), c.error);
    }
  }
}

// The RSA and Ed25519 decoders log the hex dump of the rejected blob after their message. The DSA
// decoder words its error differently, and its log is not checked.
TEST(DecodePublicKey, KindDecodersRejectOtherTypesAndLogDumps) {
  const Bytes dss = Concat({SshString("ssh-dss"), SshString(AsBytes("\x01"))});
  ::testing::internal::CaptureStderr();
  auto rsa = DecodeRsaPublicKey(dss, "", "", "");
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(rsa.has_value());
  EXPECT_EQ(rsa.error().Message(), "Invalid key type 'ssh-dss'");
  EXPECT_THAT(log, ::testing::HasSubstr("[ERROR] Invalid key type 'ssh-dss' for RSA key:\n" + HexDump(dss)));

  ::testing::internal::CaptureStderr();
  auto ed = DecodeEd25519PublicKey(dss, "", "", "");
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ed.error().Message(), "Invalid key type 'ssh-dss'");
  EXPECT_THAT(log, ::testing::HasSubstr("Invalid key type 'ssh-dss' for Ed25519 key:\n"));

  EXPECT_EQ(DecodeDsaPublicKey(SshString("ssh-rsa"), "", "", "").error().Message(),
            "Invalid SSH DSA key type: ssh-rsa");
}

// -v makes hexdump print repeated lines instead of folding them into '*'. The lengths sit around 8
// and 16, where the groups and lines break. i × 37 + 5, taken mod 256, mixes printable and
// unprintable bytes.
TEST(HexDump, MatchesHexdumpCommand) {
  TempDir dir;
  for (size_t len : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 40u}) {
    SCOPED_TRACE(len);
    Bytes data(len);
    for (size_t i = 0; i < len; ++i) data[i] = static_cast<uint8_t>(i * 37 + 5);
    WriteFile(dir.Path("in"), data);
    auto run = RunTool({"hexdump", "-v", "-C", dir.Path("in")});
    ASSERT_EQ(run.status, 0);
    // hexdump ends with a line holding only the final offset. Searching back from size − 2 finds
    // the newline before that line, so expected keeps every line up to it. A zero-length input
    // gives an empty dump.
    std::string expected = run.output.substr(0, run.output.rfind('\n', run.output.size() - 2) + 1);
    if (len == 0) expected.clear();
    EXPECT_EQ(HexDump(data), expected);
  }
}

// -A keeps openssl's output on one line, and the trailing '=' padding is stripped. Lengths 0 to 5
// cover every remainder mod 3 twice.
TEST(RawStdEncoding, MatchesOpensslWithoutPadding) {
  TempDir dir;
  for (size_t len : {0u, 1u, 2u, 3u, 4u, 5u, 32u, 100u}) {
    SCOPED_TRACE(len);
    Bytes data(len);
    for (size_t i = 0; i < len; ++i) data[i] = static_cast<uint8_t>(0xfb - i * 11);
    WriteFile(dir.Path("in"), data);
    auto run = RunTool({"openssl", "base64", "-A", "-in", dir.Path("in")});
    ASSERT_EQ(run.status, 0);
    std::string expected = Trim(run.output);
    while (!expected.empty() && expected.back() == '=') expected.pop_back();
    EXPECT_EQ(misc::RawStdEncoding.EncodeToString(data), expected);
  }
}

// The type name is matched as "^ecdsa-sha2-(.+)$" with leftmost-longest
// matching, "^", "$" and "." line by line; the captures are those that glibc's
// regcomp (REG_EXTENDED | REG_NEWLINE) gives for the same names.
TEST(DecodeEcdsaPublicKey, TypePatternMatchesPosixLeftmostLongest) {
  const Bytes point = P256Point();
  struct Case {
    const char* type;
    const char* captured;  // nullptr: no match
  } cases[] = {
      {"ecdsa-sha2-nistp256", "nistp256"},
      {"ecdsa-sha2-", nullptr},
      {"ecdsa-sha2-nistp256\n", "nistp256"},
      {"ecdsa-sha2-nistp256\nmore", "nistp256"},
      {"ecdsa-sha2-\necdsa-sha2-nistp256", "nistp256"},
      {"ecdsa-sha2-\n", nullptr},
      {"xecdsa-sha2-nistp256", nullptr},
      {"x\necdsa-sha2-nistp256", "nistp256"},
      {"ecdsa-sha2-nist\np256", "nist"},
      {"ecdsa-sha2-ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256"},
  };
  // "ecdsa-sha2-nist\np256" captures "nist" because the match stops at the newline. Each matched
  // type is first tried with the capture plus "x" as identifier, to prove the comparison is exact.
  // It is then tried with the exact capture: only nistp256 decodes, and other captures reach the
  // curve lookup and fail there.
  for (const Case& c : cases) {
    const std::string type = c.type;
    SCOPED_TRACE(zelvo::Quote(type));
    if (c.captured == nullptr) {
      auto key = DecodeEcdsaPublicKey(EcdsaBlob(type, "nistp256", point), "", "", "");
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error().Message(), "Invalid ECDSA key type: " + type);
      continue;
    }
    // The captured rest must equal the identifier exactly.
    const std::string expected = c.captured;
    auto mismatch = DecodeEcdsaPublicKey(EcdsaBlob(type, expected + "x", point), "", "", "");
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error().Message(), "ECDSA identifier " + expected + "x does not match key type " + type);
    auto key = DecodeEcdsaPublicKey(EcdsaBlob(type, expected, point), "", "", "");
    if (expected == "nistp256") {
      EXPECT_TRUE(key.has_value()) << key.error().Message();
    } else {
      EXPECT_EQ(key.error().Message(), "Unsupported ECDSA key type: " + expected);
    }
  }
}

Bytes RsaBlob(ByteView e, ByteView n) { return Concat({SshString("ssh-rsa"), SshString(e), SshString(n)}); }

// The modulus is the third string of the rsa2048 blob. In the nine-byte exponent only the last
// eight bytes count, which still gives 65537. An empty exponent gives 0, written back as a
// zero-length mpint.
TEST(RsaPublicKey, ExponentWordEdgeValues) {
  Bytes n = PublicKeyBlob(KeyFixture("rsa2048.pub"));
  Reader in(n);
  (void)DecodeData(in);
  (void)DecodeData(in);
  Bytes modulus = *DecodeData(in);

  struct Case {
    Bytes exponent;
    RsaExponent e;
    Bytes serialized_e;  // the mpint written back
  };
  // 0x80000000 is written back with a leading zero as a five-byte mpint. For the eight-byte 0x80…
  // input, a 32-bit word keeps only the zero low bytes, so E is 0. A 64-bit word gives INT64_MIN,
  // written as nine bytes.
  const Case cases[] = {
      {{0x00, 0x01, 0x00, 0x01}, 65537, {0, 0, 0, 3, 0x01, 0x00, 0x01}},
      {{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01}, 65537, {0, 0, 0, 3, 0x01, 0x00, 0x01}},
      {{}, 0, {0, 0, 0, 0}},
      {Bytes(8, 0xff), -1, {0, 0, 0, 1, 0x01}},
      {{0x80, 0, 0, 0}, static_cast<RsaExponent>(int64_t{0x80000000}), {0, 0, 0, 5, 0x00, 0x80, 0, 0, 0}},
      sizeof(RsaExponent) == 4 ? Case{{0x80, 0, 0, 0, 0, 0, 0, 0}, 0, {0, 0, 0, 0}}
                               : Case{{0x80, 0, 0, 0, 0, 0, 0, 0},
                                      static_cast<RsaExponent>(INT64_MIN),
                                      {0, 0, 0, 9, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(HexDump(c.exponent));
    auto key = DecodeRsaPublicKey(RsaBlob(c.exponent, modulus), "", "", "");
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ((*key)->E(), c.e);
    auto blob = (*key)->Serialize();
    ASSERT_TRUE(blob.has_value());
    EXPECT_EQ(*blob, Concat({SshString("ssh-rsa"), c.serialized_e, SshString(ByteView(modulus))}));
    // 7 characters of "SHA256:" plus 43 unpadded base64 characters for a 32-byte hash make 50,
    // whatever the exponent.
    EXPECT_EQ(Fingerprint(**key).size(), 50u);
  }
}

// A 31-byte key decodes and writes back unchanged. With no backend key, verifying fails with "Data
// verification failed", not "Invalid signature". The certificate call must leave out exactly as it
// was.
TEST(Ed25519PublicKey, ShortKeyDecodesButNeverVerifies) {
  Bytes blob = Concat({SshString("ssh-ed25519"), SshString(ByteView(Bytes(31, 0x42)))});
  auto key = DecodeEd25519PublicKey(blob, "", "", "");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*(*key)->Serialize(), blob);
  EXPECT_EQ((*key)->Size(), 256);
  EXPECT_EQ((*key)->VerifyData(kSHA2withEd25519, AsBytes("m"), Bytes(64)).error().Message(),
            "Data verification failed");
  Bytes out{0xaa};
  EXPECT_EQ((*key)->SerializeOpenSshCert(out).error().Message(), "Not implemented");
  EXPECT_EQ(out, Bytes{0xaa});
}

// The RSA certificate fields placed after the type string rebuild the blob. An empty comment ends
// the identity entry with four zero bytes, its length. String() leaves out the group and colon
// when the group is empty. The nistp521 point is 133 bytes, 1 + 2 × 66.
TEST(PublicKey, CertificateFieldsIdentityEntryAndTextForms) {
  auto rsa = DecodePublicKey(PublicKeyBlob(KeyFixture("rsa2048.pub")), "alice", "", "");
  ASSERT_TRUE(rsa.has_value());
  Bytes blob = *(*rsa)->Serialize();
  Bytes fields;
  ASSERT_TRUE((*rsa)->SerializeOpenSshCert(fields).has_value());
  EXPECT_EQ(Concat({SshString("ssh-rsa"), fields}), blob);

  auto entry = AgentSerializePublicKey(**rsa);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(*entry, Concat({SshString(ByteView(blob)), Bytes{0, 0, 0, 0}}));

  const std::string fp = Fingerprint(**rsa);
  EXPECT_EQ(fp.size(), 50u);
  EXPECT_TRUE(fp.starts_with("SHA256:"));
  EXPECT_NE(fp.back(), '=');
  auto& as_rsa = static_cast<const RsaPublicKey&>(**rsa);
  EXPECT_EQ(as_rsa.String(), "alice (" + fp + ")");
  auto grouped = DecodeRsaPublicKey(blob, "alice", "ops", "c");
  EXPECT_EQ((*grouped)->String(), "ops:alice (" + fp + ")");
  EXPECT_EQ(Fingerprint(**grouped), fp);

  auto ed = DecodeEd25519PublicKey(PublicKeyBlob(KeyFixture("ed25519.pub")), "k", "g", "");
  EXPECT_EQ((*ed)->String(), "g:k (" + Fingerprint(**ed) + ")");

  auto ec = DecodePublicKey(PublicKeyBlob(KeyFixture("ecdsa521.pub")), "", "", "");
  Bytes ec_fields;
  ASSERT_TRUE((*ec)->SerializeOpenSshCert(ec_fields).has_value());
  EXPECT_EQ(ec_fields,
            Concat({SshString("nistp521"), SshString(ByteView(static_cast<const EcdsaPublicKey&>(**ec).Point()))}));
  EXPECT_EQ(static_cast<const EcdsaPublicKey&>(**ec).Point().size(), 133u);
}

// "rsa-sha2-256" passes the RSA type check and then fails with EOF for lack of a signature string.
// ECDSA rejects another curve's type. A lone "r" fails with EOF while reading s. The digest helper
// rejects curves it has no hash for.
TEST(PublicKey, VerifyTypeChecks) {
  auto rsa = DecodePublicKey(PublicKeyBlob(KeyFixture("rsa2048.pub")), "", "", "");
  EXPECT_EQ((*rsa)->VerifySsh(AsBytes("m"), Concat({SshString("ssh-ed25519"), SshString("x")})).error().Message(),
            "Invalid signature type: ssh-ed25519");
  EXPECT_EQ((*rsa)->VerifySsh(AsBytes("m"), SshString("rsa-sha2-256")).error().Message(), "EOF");
  EXPECT_EQ((*rsa)->VerifyData("SHA2withECDSA", AsBytes("m"), {}).error().Message(),
            "Invalid signature algorithm SHA2withECDSA for RSA key");
  auto dsa = DecodePublicKey(PublicKeyBlob(KeyFixture("dsa1024.pub")), "", "", "");
  EXPECT_EQ((*dsa)->VerifyData(kSHA1withRSA, AsBytes("m"), Bytes(40)).error().Message(),
            "Invalid signature algorithm SHA1withRSA for DSA key");
  EXPECT_EQ(
      (*dsa)->VerifySsh(AsBytes("m"), Concat({SshString("ssh-dss"), SshString(ByteView(Bytes(41)))})).error().Message(),
      "Invalid signature");
  auto ec = DecodePublicKey(PublicKeyBlob(KeyFixture("ecdsa256.pub")), "", "", "");
  EXPECT_EQ(
      (*ec)->VerifySsh(AsBytes("m"), Concat({SshString("ecdsa-sha2-nistp384"), SshString("x")})).error().Message(),
      "Invalid signature type: ecdsa-sha2-nistp384");
  EXPECT_EQ((*ec)->VerifyData(kSHA2withECDSA, AsBytes("m"), SshString("r")).error().Message(), "EOF");
  EXPECT_EQ(computeEcdsaDigest("nistp192", AsBytes("m")).error().Message(),
            "Invalid key type 'nistp192' for ECDSA key");
}

// VerifyData accepts SHA1withRSA for an ECDSA key: the hash comes from the curve, not from the
// argument.
TEST(PublicKey, EcdsaVerifyIgnoresAlgorithmArgument) {
  auto key = GenerateEcdsaKey("", "", "", "nistp384");
  ASSERT_TRUE(key.has_value());
  auto sig = key->SignData(kSHA2withECDSA, AsBytes("data"));
  ASSERT_TRUE(sig.has_value());
  auto pub = key->PublicKey();
  EXPECT_TRUE(pub->VerifyData(kSHA1withRSA, AsBytes("data"), *sig).has_value());
  EXPECT_EQ(pub->VerifyData(kSHA1withRSA, AsBytes("other"), *sig).error().Message(), "Invalid signature");
}

// Only an RSA backend key is wrapped; Size() comes from its modulus. An EC key is rejected with a
// message naming its kind.
TEST(NewPublicKey, WrapsRsaOnly) {
  auto rsa = crypto::GenerateRsa(1024);
  ASSERT_TRUE(rsa.has_value());
  auto key = NewPublicKey(*rsa, "i", "g", "c");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ((*key)->Type(), "ssh-rsa");
  EXPECT_EQ((*key)->Size(), 1024);
  EXPECT_EQ((*key)->GroupID(), "g");
  auto ec = crypto::GenerateEc(crypto::Curve::kP256);
  EXPECT_EQ(NewPublicKey(*ec, "", "", "").error().Message(), "Unsupported public key type EC");
}

}  // namespace
}  // namespace zelvo::secsh
