/*
 * Checks ParseX509Certificate against fixed DER fixtures, so every expected value is a literal.
 * The tests cover the signature algorithm number and backend key name of each fixture and decimal
 * serials. They also cover validity bounds in epoch seconds and name attributes in encoding order,
 * with their RDN indices and value forms. The last test checks which of the two errors comes back
 * for bad or over-long input.
 */
#include "lib/secsh/crypto/x509.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace zelvo::secsh::crypto {
namespace {

// Fixtures are found under the directory named by the environment variable when it is set,
// otherwise three levels up from the working directory. A missing file is only an EXPECT failure,
// so the test goes on with empty bytes and the parse then fails.
Bytes Fixture(const std::string& name) {
  const char* top = std::getenv("ZELVO_SOURCE_DIR");
  const std::string path = std::string(top ? top : "../../..") + "/lib/secsh/testdata/certs/x509/" + name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct AlgorithmCase {
  const char* file;
  // The expected X509SignatureAlgorithm, compared as its int value.
  int algorithm;
  const char* key_type;
};

// Every non-zero enum number appears once or more. pss_salt20 expects 0 because its salt is not
// the digest length. The last two fixtures pair an issuer algorithm with a subject key of another
// family, so both fields must be read independently. The DER must also come back byte for byte.
TEST(X509Test, SignatureAlgorithmSerialAndKeyOfEachFixture) {
  const AlgorithmCase cases[] = {
      {"md2_rsa.der", 1, "RSA"},          {"md5_rsa.der", 2, "RSA"},      {"sha1_rsa.der", 3, "RSA"},
      {"sha256_rsa.der", 4, "RSA"},       {"sha384_rsa.der", 5, "RSA"},   {"sha512_rsa.der", 6, "RSA"},
      {"dsa_sha1.der", 7, "DSA"},         {"dsa_sha256.der", 8, "DSA"},   {"ecdsa_sha1.der", 9, "EC"},
      {"ecdsa_sha256.der", 10, "EC"},     {"ecdsa_sha384.der", 11, "EC"}, {"ecdsa_sha512.der", 12, "EC"},
      {"pss_sha256.der", 13, "RSA"},      {"pss_sha384.der", 14, "RSA"},  {"pss_sha512.der", 15, "RSA"},
      {"ed25519.der", 16, "ED25519"},     {"pss_salt20.der", 0, "RSA"},   {"dsa_signed_rsa_key.der", 7, "RSA"},
      {"rsa_signed_ec_key.der", 4, "EC"},
  };
  for (const AlgorithmCase& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes der = Fixture(c.file);
    auto cert = ParseX509Certificate(der);
    ASSERT_TRUE(cert.has_value()) << cert.error().Message();
    EXPECT_EQ(static_cast<int>(cert->signature_algorithm), c.algorithm);
    EXPECT_EQ(cert->key_type_name, c.key_type);
    EXPECT_EQ(cert->der, der);
    EXPECT_FALSE(cert->subject_public_key_info.empty());
  }
}

TEST(X509Test, SerialInDecimal) {
  auto leaf = ParseX509Certificate(Fixture("chain_leaf.der"));
  ASSERT_TRUE(leaf.has_value());
  // This serial exceeds 64 bits, so it only survives the conversion through a BIGNUM.
  EXPECT_EQ(leaf->serial, "123456789012345678901234567890");
  auto self = ParseX509Certificate(Fixture("sha256_rsa.der"));
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->serial, "1000");
}

TEST(X509Test, ValidityBoundsInEpochSeconds) {
  // openssl x509 -dates: Dec 16 06:31:14 2026 GMT and Dec 16 06:31:14 2027 GMT.
  auto leaf = ParseX509Certificate(Fixture("chain_leaf.der"));
  ASSERT_TRUE(leaf.has_value());
  EXPECT_EQ(leaf->not_before, 1797402674);
  // Exactly 365 days later, since no February 29 lies between the two dates.
  EXPECT_EQ(leaf->not_after, 1797402674 + 365 * 86400);
}

TEST(X509Test, NamesWalkedInEncodingOrderWithTheirRdn) {
  auto cert = ParseX509Certificate(Fixture("multivalued.der"));
  ASSERT_TRUE(cert.has_value());
  // The order of the DER (openssl asn1parse), not of any printer: the SET of
  // the multi-valued RDN holds OU=Dev, OU=Ops, O=Zelvo Test.
  const DistinguishedName want = {
      {"0.9.2342.19200300.100.1.25", "org", 0},
      {"0.9.2342.19200300.100.1.25", "example", 1},
      {"2.5.4.11", "Dev", 2},
      {"2.5.4.11", "Ops", 2},
      {"2.5.4.10", "Zelvo Test", 2},
      {"2.5.4.97", "NTRDE-123", 3},
      {"1.2.840.113549.1.9.1", "a@example.org", 4},
      {"0.9.2342.19200300.100.1.1", "alice", 5},
  };
  // The fixture's issuer is the same name, so one list checks both walks.
  EXPECT_EQ(cert->subject, want);
  EXPECT_EQ(cert->issuer, want);

  auto escapes = ParseX509Certificate(Fixture("escapes.der"));
  ASSERT_TRUE(escapes.has_value());
  ASSERT_EQ(escapes->subject.size(), 2u);
  // The value comes back as raw text, with no escaping of the commas, plus, equals, backslash, tab
  // or control byte.
  EXPECT_EQ(escapes->subject[1].value,
            "Doe, John,Jr=x+y\\z\ttab\x01"
            "ctl");

  // Values that are not UTF-8 text: a BMPString is converted, anything that
  // is no character string is shown as "#" and the hex of its DER.
  auto bmp = ParseX509Certificate(Fixture("bmp_string.der"));
  ASSERT_TRUE(bmp.has_value());
  EXPECT_EQ(bmp->subject,
            (DistinguishedName{{"2.5.4.3", "Zo\xc3\xab \xe6\x97\xa5\xe6\x9c\xac", 0}, {"2.5.4.10", "Plain", 1}}));
  auto seq = ParseX509Certificate(Fixture("sequence_value.der"));
  ASSERT_TRUE(seq.has_value());
  // The whole DER of the value, tag and length included, follows the "#".
  EXPECT_EQ(seq->subject, (DistinguishedName{{"2.5.4.3", "#300a73686132353620727361", 0}}));

  auto empty = ParseX509Certificate(Fixture("empty_subject.der"));
  ASSERT_TRUE(empty.has_value());
  // A subject with no RDNs gives an empty list, not an error.
  EXPECT_TRUE(empty->subject.empty());
}

// Bytes after a complete certificate give the trailing-data error, even when they form a second
// certificate. Truncated, non-certificate and empty input give the malformed error.
TEST(X509Test, MalformedAndTrailingInputFail) {
  const Bytes der = Fixture("sha256_rsa.der");
  Bytes trailing = der;
  trailing.push_back(0);
  Bytes cut(der.begin(), der.end() - 1);
  Bytes garbage = {0x30, 0x03, 0x02, 0x01, 0x01};

  struct Case {
    const char* name;
    Bytes input;
    // A reference is enough here because both error functions return statics.
    const Error& want;
  } cases[] = {
      {"trailing byte", trailing, ErrX509TrailingData()},
      {"second certificate behind",
       [&] {
         Bytes b = der;
         b.insert(b.end(), der.begin(), der.end());
         return b;
       }(),
       ErrX509TrailingData()},
      {"cut short", cut, ErrX509Malformed()},
      {"not a certificate", garbage, ErrX509Malformed()},
      {"empty", {}, ErrX509Malformed()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cert = ParseX509Certificate(c.input);
    ASSERT_FALSE(cert.has_value());
    EXPECT_TRUE(cert.error() == c.want) << cert.error().Message();
  }
}

}  // namespace
}  // namespace zelvo::secsh::crypto
