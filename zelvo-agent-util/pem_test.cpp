/*
 * Checks PEM decoding and encoding against certificate files under testdata. The decode test
 * builds more inputs from raw DER: two certificates joined in one block, one with its last byte
 * cut off, and one with a zero byte added at the end. Each table case expects either the DER of
 * the certificate kept or an exact error message. The encode test requires byte-for-byte equality
 * with the stored files, and a round trip that keeps both the DER and the subject.
 */
#include "zelvo-agent-util/pem.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "lib/utils/encoding/base64.h"

namespace zelvo::util {
namespace {

// Reads the file in binary mode so its line endings survive for the byte comparison; a file that
// cannot be opened gives empty text.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Bytes bytesOf(const std::string& path) {
  std::string s = slurp(path);
  return Bytes(s.begin(), s.end());
}

// Writes all the base64 on one line, unlike EncodePEMCertificate's 64-column lines, so the cases
// built with it also need the decoder to accept unwrapped base64.
std::string pemOf(const Bytes& der) {
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  out += misc::StdEncoding.EncodeToString(ByteView(der));
  out += "\n-----END CERTIFICATE-----\n";
  return out;
}

TEST(PemTest, Decode) {
  const Bytes der = bytesOf("testdata/cert.der");
  // Taken by decoding cert2.pem, so a failure there stops the test at the assertion below instead
  // of showing up as a confusing case mismatch.
  const Bytes der2 = [] {
    auto c = DecodePEMCertificate(slurp("testdata/cert2.pem"));
    return c ? c->der : Bytes{};
  }();
  ASSERT_FALSE(der2.empty());
  Bytes two = der;
  two.insert(two.end(), der2.begin(), der2.end());
  // In cut, the DER header still claims the full length, so derElementLength finds too few bytes
  // and decoding fails as malformed. In tail, one 0x00 byte is left after the certificate, fewer
  // than the two bytes a header needs, so that input is malformed too.
  Bytes cut(der.begin(), der.end() - 1);
  Bytes tail = der;
  tail.push_back(0x00);

  struct Case {
    const char* name;
    std::string text;
    Bytes want;  // empty: fails with `error`
    const char* error;
  };
  const Case cases[] = {
      {"one block", slurp("testdata/cert.pem"), der, ""},
      {"text around the block", slurp("testdata/surrounded.pem"), der, ""},
      {"two blocks give the first", slurp("testdata/two-certs.pem"), der2, ""},
      {"two certificates in one block", pemOf(two), der, ""},
      {"another label", slurp("testdata/other-label.pem"), {}, "Invalid pem data"},
      {"no block", "MIIB\n", {}, "Invalid pem data"},
      {"empty text", "", {}, "Invalid pem data"},
      {"no end line", "-----BEGIN CERTIFICATE-----\nMIIB\n", {}, "Invalid pem data"},
      {"empty block", slurp("testdata/empty-cert.pem"), {}, "Invalid certificate"},
      {"cut certificate", pemOf(cut), {}, "x509: malformed certificate"},
      {"byte after the certificate", pemOf(tail), {}, "x509: malformed certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cert = DecodePEMCertificate(c.text);
    // An empty want marks a failing case, so no success case can expect empty DER.
    if (c.want.empty()) {
      ASSERT_FALSE(cert.has_value());
      EXPECT_EQ(cert.error().Message(), c.error);
    } else {
      ASSERT_TRUE(cert.has_value()) << cert.error().Message();
      EXPECT_EQ(cert->der, c.want);
    }
  }
}

TEST(PemTest, EncodeMatchesOpenSslAndRoundTrips) {
  for (const char* file : {"testdata/cert.pem", "testdata/cert2.pem"}) {
    auto cert = DecodePEMCertificate(slurp(file));
    ASSERT_TRUE(cert.has_value()) << file;
    const std::string pem = EncodePEMCertificate(*cert);
    EXPECT_EQ(pem, slurp(file));
    auto again = DecodePEMCertificate(pem);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->der, cert->der);
    EXPECT_EQ(again->subject, cert->subject);
  }
  EXPECT_EQ(EncodePEMCertificate(secsh::crypto::X509Certificate{}), "");
}

}  // namespace
}  // namespace zelvo::util
