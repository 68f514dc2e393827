/*
 * Tests for SSH x509v3 certificates built from DER fixtures under lib/secsh/testdata/certs. They
 * cover the choice of key type, chain order, serialization, public-key extraction, rendering and
 * decoding of both blob forms. Blobs are assembled with the same EncodeData and AppendUint32 the
 * code uses, so expected bytes follow the wire format directly. The PKIXNameToString tests pin
 * short names for attribute OIDs, the dotted fallback, and how separators and escapes combine.
 */
#include "lib/secsh/x509_certificate.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/secsh/key_test_util.h"
#include "lib/secsh/pkix_name.h"

namespace zelvo::secsh {
namespace {

std::string CertFixture(const std::string& name) {
  // When the environment variable is set it takes precedence over the ZELVO_SOURCE_DIR macro
  // compiled in.
  const char* top = std::getenv("ZELVO_SOURCE_DIR");
  return std::string(top ? top : ZELVO_SOURCE_DIR) + "/lib/secsh/testdata/certs/" + name;
}

Bytes PubFileBlob(const std::string& name) { return testutil::PublicKeyBlob(CertFixture(name)); }

Bytes Der(const std::string& name) {
  const std::string text = testutil::ReadFile(CertFixture("x509/" + name + ".der"));
  return Bytes(text.begin(), text.end());
}

Bytes Str(std::string_view s) {
  Bytes out;
  EncodeData(out, s);
  return out;
}

// An x509v3 blob of the counted form with the given counts.
Bytes Counted(std::string_view type, uint32_t count, const std::vector<Bytes>& ders, uint32_t ocsp) {
  // Counts are written as given and never checked against ders. This lets tests build blobs whose
  // count disagrees with the certificates, or whose OCSP count is not zero.
  Bytes out = Str(type);
  AppendUint32(out, count);
  for (const Bytes& d : ders) EncodeData(out, d);
  AppendUint32(out, ocsp);
  return out;
}

// Only the first certificate's signature algorithm is looked at. Failures quote that algorithm's
// integer enum value, as the error texts below show.
TEST(SshX509CertificateTest, KeyTypeFromTheFirstSignatureAlgorithm) {
  struct Case {
    const char* first;
    const char* want;  // key type, or the error text
  } cases[] = {
      {"md2_rsa", "x509v3-ssh-rsa"},
      {"md5_rsa", "x509v3-ssh-rsa"},
      {"sha1_rsa", "x509v3-ssh-rsa"},
      {"sha256_rsa", "x509v3-ssh-rsa"},
      {"sha384_rsa", "x509v3-ssh-rsa"},
      {"sha512_rsa", "x509v3-ssh-rsa"},
      {"dsa_sha1", "x509v3-ssh-dss"},
      {"dsa_sha256", "x509v3-ssh-dss"},
      {"ecdsa_sha1", "Unsupported certificate type: 9"},
      {"ecdsa_sha256", "Unsupported certificate type: 10"},
      {"ecdsa_sha384", "Unsupported certificate type: 11"},
      {"ecdsa_sha512", "Unsupported certificate type: 12"},
      {"pss_sha256", "Unsupported certificate type: 13"},
      {"pss_sha384", "Unsupported certificate type: 14"},
      {"pss_sha512", "Unsupported certificate type: 15"},
      {"ed25519", "Unsupported certificate type: 16"},
      {"pss_salt20", "Unsupported certificate type: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    const std::vector<Bytes> chain = {Der(c.first)};
    auto cert = MakeX509Certificate(chain, "id", "comment");
    if (std::string_view(c.want).starts_with("x509v3-")) {
      ASSERT_TRUE(cert.has_value()) << cert.error().Message();
      EXPECT_EQ((*cert)->Type(), c.want);
    } else {
      ASSERT_FALSE(cert.has_value());
      EXPECT_EQ(cert.error().Message(), c.want);
    }
  }
}

// The chain keeps the given order and each certificate's DER bytes. Only the leaf's RSA signature
// decides the key type.
TEST(SshX509CertificateTest, ChainsAreParsedInOrderAndOnlyTheFirstAlgorithmCounts) {
  const std::vector<Bytes> ders = {Der("chain_leaf"), Der("chain_intermediate"), Der("chain_root")};
  auto cert = MakeX509Certificate(ders, "id", "X.509 certificate for public key 'k'");
  ASSERT_TRUE(cert.has_value()) << cert.error().Message();
  const SshX509Certificate& c = **cert;
  EXPECT_EQ(c.Type(), "x509v3-ssh-rsa");
  ASSERT_EQ(c.Chain.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(c.Chain[i].der, ders[i]);
  EXPECT_EQ(c.IdString(), "X.509 certificate for public key 'k'");

  auto blob = c.Serialize();
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(*blob, Counted("x509v3-ssh-rsa", 3, ders, 0));
  // 4 + 14 is the length prefix and text of "x509v3-ssh-rsa". Then come the 4-byte count, each DER
  // as 4 plus its size, and the 4-byte zero OCSP count.
  EXPECT_EQ(blob->size(), 4 + 14 + 4 + (4 + ders[0].size()) + (4 + ders[1].size()) + (4 + ders[2].size()) + 4);

  auto key = c.PublicKey();
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  // The public key comes from the leaf, the first certificate, and must match its .pub fixture.
  EXPECT_EQ(*(*key)->Serialize(), PubFileBlob("x509/chain_leaf_key.pub"));
  EXPECT_EQ((*key)->ID(), "id");
  EXPECT_EQ((*key)->GroupID(), "");
  EXPECT_EQ((*key)->Comment(), "X.509 certificate for public key 'k'");

  // Subject, issuer and serial all come from the leaf alone, so the issuer shown is the
  // intermediate CA.
  EXPECT_EQ(c.String(),
            "X.509 Certificate:\n\tSubject: C=DE, O=Zelvo Test, OU=Users, CN=alice\n"
            "\tIssuer:  C=DE, O=Zelvo Test, CN=Intermediate CA\n\tSerial:  123456789012345678901234567890");

  struct Failure {
    const char* name;
    std::vector<Bytes> chain;
    const char* want;
  } failures[] = {
      {"empty list", {}, "Empty certificate chain"},
      {"ECDSA-signed first", {Der("ecdsa_sha256"), Der("chain_leaf")}, "Unsupported certificate type: 10"},
      {"a later certificate that does not parse",
       {Der("chain_leaf"), Bytes{0x30, 0x00}},
       "x509: malformed certificate"},
      {"a certificate with trailing bytes",
       {[] {
         Bytes b = Der("chain_leaf");
         b.push_back(0);
         return b;
       }()},
       "x509: trailing data"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    auto bad = MakeX509Certificate(f.chain, "", "");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Message(), f.want);
  }
}

// The key type follows the signing algorithm, while PublicKey follows the key inside. A DSA-signed
// certificate with an RSA key is offered as dss yet yields an ssh-rsa key. An RSA-signed
// certificate with an EC key serializes but has no public key.
TEST(SshX509CertificateTest, PublicKeyOnlyForRsaKeys) {
  const std::vector<Bytes> dsa_signed = {Der("dsa_signed_rsa_key")};
  auto dss = MakeX509Certificate(dsa_signed, "i", "c");
  ASSERT_TRUE(dss.has_value()) << dss.error().Message();
  EXPECT_EQ((*dss)->Type(), "x509v3-ssh-dss");
  auto rsa_key = (*dss)->PublicKey();
  ASSERT_TRUE(rsa_key.has_value()) << rsa_key.error().Message();
  EXPECT_EQ((*rsa_key)->Type(), "ssh-rsa");
  EXPECT_EQ(*(*rsa_key)->Serialize(), PubFileBlob("x509/chain_leaf_key.pub"));

  const std::vector<Bytes> ec_key = {Der("rsa_signed_ec_key")};
  auto ec = MakeX509Certificate(ec_key, "i", "c");
  ASSERT_TRUE(ec.has_value()) << ec.error().Message();
  EXPECT_EQ((*ec)->Type(), "x509v3-ssh-rsa");
  EXPECT_TRUE((*ec)->Serialize().has_value());
  auto no_key = (*ec)->PublicKey();
  ASSERT_FALSE(no_key.has_value());
  EXPECT_EQ(no_key.error().Message(), "Unsupported public key type EC");
}

TEST(SshX509CertificateTest, DecodeBothFormsAndTheCountRules) {
  const Bytes leaf = Der("chain_leaf");
  const Bytes inter = Der("chain_intermediate");
  {
    SCOPED_TRACE("single form serialises in the counted form under its own name");
    // The 9 after the DER string is never read and causes no failure.
    const Bytes blob = [&] {
      Bytes b = Str("x509v3-sign-rsa");
      EncodeData(b, leaf);
      b.push_back(9);
      return b;
    }();
    auto cert = DecodeX509Certificate(blob, "i", "g", "c");
    ASSERT_TRUE(cert.has_value()) << cert.error().Message();
    // Serialize rewrites the single form as counted, keeping "x509v3-sign-rsa" as the type with
    // count 1.
    EXPECT_EQ(*(*cert)->Serialize(), Counted("x509v3-sign-rsa", 1, {leaf}, 0));
    EXPECT_EQ((*cert)->IdString(), "c");
  }
  for (const char* type : {"x509v3-ssh-rsa", "x509v3-ssh-dss", "x509v3-rsa2048-sha256"}) {
    SCOPED_TRACE(type);
    // The counted forms round-trip byte for byte under each accepted type name.
    const Bytes blob = Counted(type, 2, {leaf, inter}, 0);
    auto cert = DecodeX509Certificate(blob, "i", "g", "c");
    ASSERT_TRUE(cert.has_value()) << cert.error().Message();
    EXPECT_EQ((*cert)->Type(), type);
    EXPECT_EQ(*(*cert)->Serialize(), blob);
  }

  // "negative count": 0xffffffff becomes -1, the loop is skipped, the OCSP count reads 0, and the
  // empty chain fails. "count beyond the certificates": the four zero bytes of the OCSP count are
  // taken as an empty DER string, which the parser rejects as malformed.
  struct Case {
    const char* name;
    Bytes blob;
    const char* want;
  } cases[] = {
      {"no certificates", Counted("x509v3-ssh-rsa", 0, {}, 0), "Empty certificate chain"},
      {"negative count", Counted("x509v3-ssh-rsa", 0xffffffff, {}, 0), "Empty certificate chain"},
      {"OCSP responses", Counted("x509v3-ssh-rsa", 1, {leaf}, 1), "X509 OCSP responses not implemented yet"},
      {"count far beyond the input",
       [&] {
         // Two certificates parse, then the third string finds no bytes left. The huge count fails
         // with EOF without reading further.
         Bytes b = Counted("x509v3-ssh-rsa", 0x7fffffff, {leaf, leaf}, 0);
         b.resize(b.size() - 4);
         return b;
       }(),
       "EOF"},
      {"count beyond the certificates", Counted("x509v3-ssh-rsa", 2, {leaf}, 0), "x509: malformed certificate"},
      {"no OCSP count",
       [&] {
         // Dropping the last four bytes removes the OCSP count, so its ReadUint32 hits the end.
         Bytes b = Counted("x509v3-ssh-rsa", 1, {leaf}, 0);
         b.resize(b.size() - 4);
         return b;
       }(),
       "EOF"},
      {"no count", Str("x509v3-ssh-rsa"), "EOF"},
      {"no type", {}, "EOF"},
      {"not a certificate",
       [] {
         Bytes b = Str("x509v3-sign-rsa");
         EncodeData(b, std::string_view("junk"));
         return b;
       }(),
       "x509: malformed certificate"},
      {"other type", Counted("x509v3-ecdsa-sha2-nistp256", 1, {leaf}, 0),
       "Unsupported SSH X.509 certificate type: x509v3-ecdsa-sha2-nistp256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cert = DecodeX509Certificate(c.blob, "", "", "");
    ASSERT_FALSE(cert.has_value());
    EXPECT_EQ(cert.error().Message(), c.want);
  }
}

TEST(SshX509CertificateTest, DecodePublicKeyDropsTheGroupId) {
  const Bytes blob = Counted("x509v3-ssh-rsa", 1, {Der("chain_leaf")}, 0);
  // An x509v3-ssh-rsa blob decodes to the leaf's plain RSA key with the ID and comment given. The
  // group id "g" is dropped.
  auto key = DecodePublicKey(blob, "id", "g", "comment");
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  EXPECT_EQ((*key)->ID(), "id");
  EXPECT_EQ((*key)->GroupID(), "");
  EXPECT_EQ((*key)->Comment(), "comment");
  EXPECT_EQ(*(*key)->Serialize(), PubFileBlob("x509/chain_leaf_key.pub"));
}

// In the escapes fixture only ", " sequences inside values are escaped; the lone comma in
// "John,Jr" is not. For that certificate issuer and subject match, and the serial is 9.
TEST(PKIXNameToStringTest, FixtureNames) {
  struct Case {
    const char* file;
    const char* want;
  } cases[] = {
      {"multivalued",
       "DC=org, DC=example, OU=Dev, OU=Ops, O=Zelvo Test, 2.5.4.97=NTRDE-123, emailAddress=a@example.org, "
       "userid=alice"},
      {"escapes",
       "O=Zelvo\\, Inc., CN=Doe\\, John,Jr=x+y\\z\ttab\x01"
       "ctl"},
      {"empty_subject", ""},
      {"bmp_string", "CN=Zo\xc3\xab \xe6\x97\xa5\xe6\x9c\xac, O=Plain"},
      {"sequence_value", "CN=#300a73686132353620727361"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto cert = crypto::ParseX509Certificate(Der(c.file));
    ASSERT_TRUE(cert.has_value());
    EXPECT_EQ(PKIXNameToString(cert->subject, ", ", "\\"), c.want);
  }

  const std::vector<Bytes> chain = {Der("escapes")};
  auto cert = MakeX509Certificate(chain, "", "");
  ASSERT_TRUE(cert.has_value());
  EXPECT_EQ((*cert)->String(),
            "X.509 Certificate:\n\tSubject: O=Zelvo\\, Inc., CN=Doe\\, John,Jr=x+y\\z\ttab\x01"
            "ctl\n"
            "\tIssuer:  O=Zelvo\\, Inc., CN=Doe\\, John,Jr=x+y\\z\ttab\x01"
            "ctl\n\tSerial:  9");
}

TEST(PKIXNameToStringTest, ShortNamesSeparatorsAndEscapes) {
  const char* oids[] = {"2.5.4.3",
                        "2.5.4.4",
                        "2.5.4.5",
                        "2.5.4.6",
                        "2.5.4.7",
                        "2.5.4.8",
                        "2.5.4.9",
                        "2.5.4.10",
                        "2.5.4.11",
                        "2.5.4.12",
                        "2.5.4.17",
                        "2.5.4.42",
                        "2.5.4.43",
                        "2.5.4.44",
                        "2.5.4.46",
                        "2.5.4.65",
                        "0.9.2342.19200300.100.1.25",
                        "1.2.840.113549.1.9.1",
                        "0.9.2342.19200300.100.1.1",
                        "2.5.4.97"};
  crypto::DistinguishedName all;
  for (const char* oid : oids) all.push_back({oid, "v", 0});
  EXPECT_EQ(PKIXNameToString(all, ",", ""),
            "CN=v,SN=v,serialNumber=v,C=v,L=v,ST=v,streetAddress=v,O=v,OU=v,title=v,postalCode=v,GN=v,"
            "initials=v,generationQualifier=v,dnQualifier=v,pseudonym=v,DC=v,emailAddress=v,userid=v,2.5.4.97=v");

  // Only whole occurrences of the separator inside a value get the escape put before them. With
  // "/", "a/b//c" becomes "a%/b%/%/c". With "//" only the pair is escaped. With ", " or "" nothing
  // changes. The escape text itself, like "%" in "x%y", is never doubled.
  const crypto::DistinguishedName name = {{"2.5.4.3", "a/b//c", 0}, {"2.5.4.10", "x%y", 1}};
  struct Case {
    const char* separator;
    const char* escape;
    const char* want;
  } cases[] = {
      {"/", "%", "CN=a%/b%/%/c/O=x%y"},
      {"//", "\\", "CN=a/b\\//c//O=x%y"},
      {", ", "\\", "CN=a/b//c, O=x%y"},
      {"", "!", "CN=a/b//cO=x%y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.separator);
    EXPECT_EQ(PKIXNameToString(name, c.separator, c.escape), c.want);
  }
}

}  // namespace
}  // namespace zelvo::secsh
