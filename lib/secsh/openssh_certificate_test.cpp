/*
 * Checks the certificate code against ssh-keygen. Fixture certificates must decode, serialise back
 * to the same bytes, verify and agree with the parsed ssh-keygen -L listing, and a certificate
 * signed here must load in ssh-keygen. ListWithKeygen runs the tool under UTC, while
 * KeygenValidity and KeygenTime turn the record into the tool's wording for comparison. Parts
 * builds blobs field by field, so each malformed or edge case changes one field of an otherwise
 * decodable certificate. Other tests cover FormatCertificateTime across zones and the whole
 * int64_t range, the CA nesting bound, every truncation of a real blob, and how lists, options,
 * the reserved field and the signature field are read and written.
 */
#include "lib/secsh/openssh_certificate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <sstream>

#include "lib/secsh/key_test_util.h"
#include "lib/secsh/rsa_private_key.h"
#include "lib/utils/encoding/base64.h"
#include "tests/support/env.h"

namespace zelvo::secsh {
namespace {

using namespace std::string_literals;
using std::chrono::seconds;
using std::chrono::sys_seconds;

// ZELVO_SOURCE_DIR in the environment overrides the compiled-in source directory.
std::string CertFixture(const std::string& name) {
  const char* top = std::getenv("ZELVO_SOURCE_DIR");
  return std::string(top ? top : ZELVO_SOURCE_DIR) + "/lib/secsh/testdata/certs/" + name;
}

// The decoded base64 blob of a fixture's public key line, without the type word or the comment.
Bytes PubFileBlob(const std::string& name) { return testutil::PublicKeyBlob(CertFixture(name)); }

// Runs a test body under one TZ setting and restores the previous one.
class ScopedTimeZone {
 public:
  // tzset makes the C library reread TZ, so local-time conversions follow the new setting at once.
  explicit ScopedTimeZone(const char* tz) : tz_(std::in_place, "TZ", tz) { tzset(); }
  ~ScopedTimeZone() {
    // The old TZ is restored before tzset runs again. Holding the setter in an optional lets that
    // order happen inside the destructor body rather than after it.
    tz_.reset();
    tzset();
  }

 private:
  std::optional<testing::ScopedEnv> tz_;
};

// The fields ssh-keygen -L prints for one certificate file.
struct KeygenListing {
  // Each value is kept as ssh-keygen printed it, so the comparisons convert the record's side
  // instead.
  std::string type, kind, key_fp, ca_fp, key_id, serial, valid;
  std::vector<std::string> principals, critical, extensions;
};

// An all-blank string ends up empty: the first erase clears it, and find_last_not_of then gives
// npos, which plus one is 0.
std::string Trim(std::string s) {
  s.erase(0, s.find_first_not_of(" \t"));
  s.erase(s.find_last_not_of(" \t") + 1);
  return s;
}

std::string Word(const std::string& s, int n) {
  std::istringstream in(s);
  std::string w;
  for (int i = 0; i <= n; ++i) in >> w;
  return w;
}

KeygenListing ListWithKeygen(const std::string& path) {
  // ssh-keygen prints validity in local time, so listing under UTC keeps its times comparable with
  // KeygenTime.
  ScopedTimeZone utc("UTC");
  const auto run = testutil::RunTool({"ssh-keygen", "-L", "-f", path});
  EXPECT_EQ(run.status, 0) << run.output;
  KeygenListing l;
  // Points at the list that the current section header opened; indented lines after it are
  // gathered there until the next header.
  std::vector<std::string>* section = nullptr;
  std::istringstream in(run.output);
  std::string line;
  std::getline(in, line);  // the file name
  while (std::getline(in, line)) {
    line = Trim(line);
    auto value = [&](std::string_view label) { return Trim(line.substr(label.size())); };
    if (line.starts_with("Type:")) {
      l.type = Word(line, 1);
      l.kind = Word(line, 2);
    } else if (line.starts_with("Public key:")) {
      // In "Public key: <kind> <fingerprint>" the fingerprint is the fourth word; the Signing CA
      // line has the same layout.
      l.key_fp = Word(line, 3);
    } else if (line.starts_with("Signing CA:")) {
      l.ca_fp = Word(line, 3);
    } else if (line.starts_with("Key ID:")) {
      l.key_id = value("Key ID:");
      // Strips the quotes around the printed key ID.
      l.key_id = l.key_id.substr(1, l.key_id.size() - 2);
    } else if (line.starts_with("Serial:")) {
      l.serial = value("Serial:");
    } else if (line.starts_with("Valid:")) {
      l.valid = value("Valid:");
    } else if (line.starts_with("Principals:")) {
      section = &l.principals;
    } else if (line.starts_with("Critical Options:")) {
      section = &l.critical;
    } else if (line.starts_with("Extensions:")) {
      section = &l.extensions;
    } else if (section != nullptr && !line.empty() && line != "(none)") {
      section->push_back(line);
    }
  }
  return l;
}

// Valid only under UTC, where the zone suffix is the single character "Z".
std::string KeygenTime(sys_seconds t) {
  std::string s = FormatCertificateTime(t);
  return s.substr(0, s.size() - 1);  // ssh-keygen prints local time without a zone
}

// Follows ssh-keygen's four wordings: 0 as the start and -1 (all ones on the wire) as the end mean
// no bound on that side, so both together give "forever".
std::string KeygenValidity(const OpenSshCertificate& c) {
  const int64_t after = c.ValidAfter.time_since_epoch().count();
  const int64_t before = c.ValidBefore.time_since_epoch().count();
  if (after == 0 && before == -1) return "forever";
  if (after == 0) return "before " + KeygenTime(c.ValidBefore);
  if (before == -1) return "after " + KeygenTime(c.ValidAfter);
  return "from " + KeygenTime(c.ValidAfter) + " to " + KeygenTime(c.ValidBefore);
}

struct FixtureCase {
  const char* cert;
  const char* subject;  // the public key file the certificate was made for
};

const FixtureCase kFixtures[] = {
    {"rsa_user", "rsa"},   {"rsa_sha256", "rsa"}, {"dsa_host", "dsa"},
    {"p256_opts", "p256"}, {"p384_user", "p384"}, {"p521_host", "p521"},
};

TEST(OpenSshCertificateTest, KeygenCertificatesDecodeRoundTripVerifyAndMatchListing) {
  ScopedTimeZone utc("UTC");
  for (const FixtureCase& f : kFixtures) {
    SCOPED_TRACE(f.cert);
    const std::string file = std::string("ssh/") + f.cert + "-cert.pub";
    const Bytes blob = PubFileBlob(file);
    auto cert = DecodeOpenSshCertificate(blob, "the id", "the group", "the comment");
    ASSERT_TRUE(cert.has_value()) << cert.error().Message();
    const OpenSshCertificate& c = **cert;

    auto again = c.Serialize();
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    // Byte-for-byte equality also requires the fixture's reserved field to be empty, since
    // Serialize writes it empty.
    EXPECT_EQ(*again, blob);
    auto verified = c.Verify();
    EXPECT_TRUE(verified.has_value()) << verified.error().Message();

    auto subject = c.Key->Serialize();
    ASSERT_TRUE(subject.has_value());
    // The subject key must equal the public key file that the certificate was issued for.
    EXPECT_EQ(*subject, PubFileBlob(std::string("ssh/") + f.subject + ".pub"));
    EXPECT_EQ(c.Key->ID(), "the id");
    EXPECT_EQ(c.Key->GroupID(), "the group");
    EXPECT_EQ(c.Key->Comment(), "the comment");
    EXPECT_EQ(c.SignatureKey->ID(), "CA");
    EXPECT_EQ(c.SignatureKey->GroupID(), "");
    EXPECT_EQ(c.SignatureKey->Comment(), "CA Public Key");

    const KeygenListing l = ListWithKeygen(CertFixture(file));
    EXPECT_EQ(c.Type(), l.type);
    // The listing's kind word "user" means 1; any other word is taken as host, 2.
    EXPECT_EQ(c.CertType, l.kind == "user" ? 1 : 2);
    EXPECT_EQ(Fingerprint(*c.Key), l.key_fp);
    EXPECT_EQ(Fingerprint(*c.SignatureKey), l.ca_fp);
    EXPECT_EQ(c.KeyId, l.key_id);
    // Serial is signed in the record, while ssh-keygen prints the unsigned value.
    EXPECT_EQ(std::to_string(static_cast<uint64_t>(c.Serial)), l.serial);
    EXPECT_EQ(KeygenValidity(c), l.valid);
    EXPECT_EQ(c.ValidPrincipals, l.principals);
    ASSERT_EQ(c.CriticalOptions.size(), l.critical.size());
    for (size_t i = 0; i < l.critical.size(); ++i) {
      // ssh-keygen prints a critical option as its name, a blank and its value, so each option
      // here must carry exactly one item.
      ASSERT_EQ(c.CriticalOptions[i].Data.size(), 1u);
      EXPECT_EQ(c.CriticalOptions[i].Name + " " + c.CriticalOptions[i].Data[0], l.critical[i]);
    }
    ASSERT_EQ(c.Extensions.size(), l.extensions.size());
    // Only extension names are compared, taken as the first word of each listed line.
    for (size_t i = 0; i < l.extensions.size(); ++i) EXPECT_EQ(c.Extensions[i].Name, Word(l.extensions[i], 0));
  }
}

TEST(OpenSshCertificateTest, TextFormUnderUtc) {
  ScopedTimeZone utc("UTC");
  struct Case {
    const char* cert;
    const char* want;  // %K and %C stand for the subject and CA fingerprints
  } cases[] = {
      {"rsa_user",
       "OpenSSH Certificate:\n\tType: ssh-rsa-cert-v01@openssh.com\n\tPublic key: %K\n\tSigning CA: %C\n"
       "\tKey ID: \"alice@example\"\n\tSerial: 7\n\tValid: from 2020-01-01T00:00:00Z to 2030-01-01T00:00:00Z\n"
       "\tPrincipals:\n\t\talice\n\t\tbob\n\tCritical Options: (none)\n\tExtensions:\n\t\tpermit-X11-forwarding\n"
       "\t\tpermit-agent-forwarding\n\t\tpermit-port-forwarding\n\t\tpermit-pty\n\t\tpermit-user-rc"},
      {"p256_opts",
       "OpenSSH Certificate:\n\tType: ecdsa-sha2-nistp256-cert-v01@openssh.com\n\tPublic key: %K\n"
       "\tSigning CA: %C\n\tKey ID: \"key id with blanks\"\n\tSerial: -1\n"
       "\tValid: from 1970-01-01T00:00:00Z to 1969-12-31T23:59:59Z\n\tPrincipals:\n\t\troot\n"
       "\tCritical Options:\n\t\tforce-command=/bin/true\n\t\tsource-address=127.0.0.1/32,::1\n"
       "\tExtensions:\n\t\tcustom@example=value\n\t\tno-touch-required\n\t\tpermit-pty"},
      {"dsa_host",
       "OpenSSH Certificate:\n\tType: ssh-dss-cert-v01@openssh.com\n\tPublic key: %K\n\tSigning CA: %C\n"
       "\tKey ID: \"host.example\"\n\tSerial: 0\n\tValid: from 1970-01-01T00:00:00Z to 1969-12-31T23:59:59Z\n"
       "\tPrincipals:\n\tCritical Options: (none)\n\tExtensions: (none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert);
    const std::string file = std::string("ssh/") + c.cert + "-cert.pub";
    auto cert = DecodeOpenSshCertificate(PubFileBlob(file), "", "", "");
    ASSERT_TRUE(cert.has_value());
    const KeygenListing l = ListWithKeygen(CertFixture(file));
    std::string want = c.want;
    // The fingerprints come from ssh-keygen's own listing, so the text form is checked against the
    // tool as well.
    want.replace(want.find("%K"), 2, l.key_fp);
    want.replace(want.find("%C"), 2, l.ca_fp);
    EXPECT_EQ((*cert)->String(), want);
  }
  auto cert = DecodeOpenSshCertificate(PubFileBlob("ssh/rsa_user-cert.pub"), "", "", "");
  ASSERT_TRUE(cert.has_value());
  EXPECT_EQ((*cert)->IdString(), "alice@example (serial 7)");
}

TEST(OpenSshCertificateTest, TimesForEveryZoneAndTheWholeRange) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // POSIX TZ strings give the offset west of UTC, so "CET-1" is UTC+1 and "EST5" is UTC-5. Years
  // print with at least four digits, and with a minus sign before year 0; the cases reach both
  // ends of int64_t.
  struct Case {
    const char* tz;
    int64_t secs;
    const char* want;
  } cases[] = {
      {"UTC", 0, "1970-01-01T00:00:00Z"},
      {"UTC", -1, "1969-12-31T23:59:59Z"},
      {"UTC", 951782400, "2000-02-29T00:00:00Z"},
      {"UTC", 2147483648, "2038-01-19T03:14:08Z"},
      {"UTC", 253402300800, "10000-01-01T00:00:00Z"},
      {"UTC", -62135596801, "0000-12-31T23:59:59Z"},
      {"UTC", -62198755200, "-0001-01-01T00:00:00Z"},
      {"UTC", kMax, "292277026596-12-04T15:30:07Z"},
      {"UTC", kMin, "-292277022657-01-27T08:29:52Z"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1577836800, "2020-01-01T01:00:00+01:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1593561600, "2020-07-01T02:00:00+02:00"},
      {"EST5EDT,M3.2.0,M11.1.0", 1577836800, "2019-12-31T19:00:00-05:00"},
      {"IST-5:30", 0, "1970-01-01T05:30:00+05:30"},
      {"EST5", kMin, "-292277022657-01-27T03:29:52-05:00"},
      {"IST-5:30", kMax, "292277026596-12-04T21:00:07+05:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.secs));
    // Each case sets its own zone, which is restored when the iteration ends.
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(FormatCertificateTime(sys_seconds(seconds(c.secs))), c.want);
  }

  // The extreme times travel through the blob and the text form unharmed.
  ScopedTimeZone utc("UTC");
  auto cert = DecodeOpenSshCertificate(PubFileBlob("ssh/rsa_user-cert.pub"), "", "", "");
  ASSERT_TRUE(cert.has_value());
  // A copy, so setting the extreme times leaves the decoded record untouched.
  OpenSshCertificate c = **cert;
  c.ValidAfter = sys_seconds(seconds(kMin));
  c.ValidBefore = sys_seconds(seconds(kMax));
  EXPECT_NE(c.String().find("Valid: from -292277022657-01-27T08:29:52Z to 292277026596-12-04T15:30:07Z\n"),
            std::string::npos);
  // kMin and kMax cross the blob as unsigned bits and come back as the same signed values.
  auto blob = c.Serialize();
  ASSERT_TRUE(blob.has_value());
  auto back = DecodeOpenSshCertificate(*blob, "", "", "");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)->ValidAfter, c.ValidAfter);
  EXPECT_EQ((*back)->ValidBefore, c.ValidBefore);
}

// ---- hand-made blobs ----

Bytes Str(std::string_view s) {
  // Wraps its argument as one SSH string: a 4-byte length, then the bytes.
  Bytes out;
  EncodeData(out, s);
  return out;
}
Bytes Str(const Bytes& b) {
  Bytes out;
  EncodeData(out, b);
  return out;
}
// Joins its parts in order, with no framing.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Keeps every byte of s, including embedded NULs when it is given a std::string built with the s
// suffix.
Bytes Raw(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The key fields of a public key file: its blob without the type name.
Bytes KeyFields(const char* pub) {
  const Bytes blob = PubFileBlob(std::string("ssh/") + pub + ".pub");
  Reader in(blob);
  auto type = DecodeDataView(in);
  EXPECT_TRUE(type.has_value());
  // Everything after the leading type string, which are the fields a certificate carries after its
  // nonce.
  return Bytes(in.Rest().begin(), in.Rest().end());
}

// The defaults make a blob that decodes: an RSA subject, one principal, no options, an Ed25519 CA
// key and the text "sig" as signature, which no case here verifies.
struct Parts {
  std::string type = "ssh-rsa-cert-v01@openssh.com";
  Bytes key = KeyFields("rsa");
  Bytes principals = Cat({Str("alice")});
  Bytes critical;
  Bytes extensions;
  Bytes ca = PubFileBlob("ssh/ca_ed25519.pub");
  std::optional<Bytes> signature = Raw("sig");
  Bytes trailing;

  // principals, critical and extensions hold raw field contents that Build wraps as one string
  // each. The nonce, serial 7, type 1, key ID and the times 10 and 20 are fixed, and the reserved
  // field is non-empty.
  Bytes Build() const {
    Bytes out = Cat({Str(type), Str("nonce"), key});
    AppendUint64(out, 7);
    AppendUint32(out, 1);
    out = Cat({out, Str("id"), Str(principals)});
    AppendUint64(out, 10);
    AppendUint64(out, 20);
    out = Cat({out, Str(critical), Str(extensions), Str("reserved"), Str(ca)});
    // Setting signature to nullopt drops the field, giving a blob that ends after the CA key.
    if (signature) out = Cat({out, Str(*signature)});
    return Cat({out, trailing});
  }
};

TEST(OpenSshCertificateTest, MalformedBlobsFailWithTheirError) {
  // 65 bytes is the length of a P-256 uncompressed point, but these are led by 0x02 rather than
  // the uncompressed prefix 0x04, so the point check rejects them.
  Bytes bad_point = Cat({Str("nistp256"), Str(Bytes(65, 0x02))});
  struct Case {
    const char* name;
    Parts parts;
    const char* want;
  } cases[] = {
      {"ed25519 certificate type",
       [] {
         Parts p;
         p.type = "ssh-ed25519-cert-v01@openssh.com";
         return p;
       }(),
       "Unsupported OpenSSH certificate type: ssh-ed25519-cert-v01@openssh.com"},
      {"plain key type",
       [] {
         Parts p;
         p.type = "ssh-rsa";
         return p;
       }(),
       "Unsupported OpenSSH certificate type: ssh-rsa"},
      {"curve outside the four",
       [] {
         Parts p;
         p.type = "ecdsa-sha2-nistp256-cert-v01@openssh.com";
         // nistp192 is not a supported curve, so the curve lookup fails before the point bytes are
         // examined.
         p.key = Cat({Str("nistp192"), Str(Bytes(49, 4))});
         return p;
       }(),
       "Unsupported ECDSA key type: nistp192"},
      {"point not on the curve",
       [&] {
         Parts p;
         p.type = "ecdsa-sha2-nistp256-cert-v01@openssh.com";
         p.key = bad_point;
         return p;
       }(),
       "Invalid ECDSA point for nistp256"},
      {"point off the curve",
       [] {
         Parts p;
         p.type = "ecdsa-sha2-nistp384-cert-v01@openssh.com";
         // 97 bytes led by 0x04 is the shape of a P-384 uncompressed point, but these coordinates
         // are not on the curve.
         Bytes point(97, 1);
         point[0] = 4;
         p.key = Cat({Str("nistp384"), Str(point)});
         return p;
       }(),
       "Invalid ECDSA point for nistp384"},
      {"principal cut inside its length",
       [] {
         Parts p;
         // After "a", two zero bytes start a length prefix that never completes, giving unexpected
         // EOF rather than EOF.
         p.principals = Cat({Str("a"), Raw("\0\0"s)});
         return p;
       }(),
       "unexpected EOF"},
      {"option without data",
       [] {
         Parts p;
         // A name with no data string after it fails with plain EOF.
         p.critical = Str("force-command");
         return p;
       }(),
       "EOF"},
      {"option data not strings",
       [] {
         Parts p;
         // The data "abc" is three bytes, too short for a string's length prefix.
         p.extensions = Cat({Str("x"), Str("abc")});
         return p;
       }(),
       "unexpected EOF"},
      {"ends after the CA key",
       [] {
         Parts p;
         // Without a signature field the blob ends right after the CA key, and the read fails with
         // EOF.
         p.signature.reset();
         return p;
       }(),
       "EOF"},
      {"CA key of no known type",
       [] {
         Parts p;
         // The CA key's own decode error passes through unchanged.
         p.ca = Str("ssh-foo");
         return p;
       }(),
       "Unsupported public key type ssh-foo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cert = DecodeOpenSshCertificate(c.parts.Build(), "", "", "");
    ASSERT_FALSE(cert.has_value());
    EXPECT_EQ(cert.error().Text(), c.want);
  }
}

TEST(OpenSshCertificateTest, CertificatesAsCaKeysNestOnlyABoundedDepth) {
  Bytes blob = PubFileBlob("ssh/rsa_user-cert.pub");
  for (int depth = 1; depth <= 10; ++depth) {
    Parts p;
    // Each round makes the previous blob the CA key of a new certificate, so depth d gives a chain
    // of d + 1 certificates.
    p.ca = blob;
    blob = p.Build();
    auto cert = DecodeOpenSshCertificate(blob, "", "", "");
    SCOPED_TRACE(depth);
    if (depth < 8) {  // eight certificates in all, the innermost one included
      ASSERT_TRUE(cert.has_value()) << cert.error().Message();
      // The CA key is the subject key of the certificate given in its place.
      EXPECT_EQ(*(*cert)->SignatureKey->Serialize(), PubFileBlob("ssh/rsa.pub"));
    } else {
      ASSERT_FALSE(cert.has_value());
      EXPECT_EQ(cert.error().Message(), "Certificate signature keys nested too deeply");
    }
  }
}

TEST(OpenSshCertificateTest, EveryCutOfARealBlobIsAReadError) {
  const Bytes blob = PubFileBlob("ssh/p256_opts-cert.pub");
  for (size_t n = 0; n < blob.size(); ++n) {
    // Every strict prefix, n = 0 included, must fail with one of the two EOF errors and never with
    // a field check such as the point check.
    auto cert = DecodeOpenSshCertificate(ByteView(blob).first(n), "", "", "");
    ASSERT_FALSE(cert.has_value()) << n;
    ASSERT_TRUE(cert.error() == ErrEOF() || cert.error() == ErrUnexpectedEOF()) << n << cert.error().Message();
  }
}

TEST(OpenSshCertificateTest, ListsAndFieldsAsTheFormatSays) {
  {
    SCOPED_TRACE("a principal whose length runs past the field ends the list");
    Parts p;
    // The second principal declares 9 bytes but only 2 remain, which SplitStrings treats as the
    // end of the list, so only "a" is kept.
    p.principals = Cat({Str("a"), Raw("\0\0\0\x09"
                                      "ab"s)});
    auto cert = DecodeOpenSshCertificate(p.Build(), "", "", "");
    ASSERT_TRUE(cert.has_value()) << cert.error().Message();
    EXPECT_EQ((*cert)->ValidPrincipals, std::vector<std::string>{"a"});
  }
  {
    SCOPED_TRACE("options with and without data, bytes after the signature");
    Parts p;
    p.principals.clear();
    // "flag" carries an empty data string, which reads back as an option with no items and prints
    // as the bare name.
    p.critical = Cat({Str("name"), Str(Cat({Str("a"), Str("b")})), Str("flag"), Str("")});
    p.trailing = Raw("ignored");
    auto cert = DecodeOpenSshCertificate(p.Build(), "", "", "");
    ASSERT_TRUE(cert.has_value()) << cert.error().Message();
    const OpenSshCertificate& c = **cert;
    EXPECT_TRUE(c.ValidPrincipals.empty());
    EXPECT_EQ(c.CriticalOptionsStringArray(), (std::vector<std::string>{"name=a,b", "flag"}));
    EXPECT_TRUE(c.ExtensionsStringArray().empty());
    EXPECT_EQ(c.Signature, Raw("sig"));
    const std::string text = c.String();
    EXPECT_NE(text.find("\n\tPrincipals:\n\tCritical Options:\n\t\tname=a,b\n\t\tflag\n\tExtensions: (none)"),
              std::string::npos)
        << text;
    // Serialising drops the reserved text and the trailing bytes, nothing else.
    Parts want = p;
    // The reserved field comes back empty. Str("reserved") is a length of 8 followed by the text,
    // so the 8 text bytes are erased and the length is zeroed; erasing only after at+4 keeps the
    // iterator at valid for the fill.
    want.trailing.clear();
    Bytes expected = want.Build();
    const Bytes reserved = Str("reserved");
    auto at = std::search(expected.begin(), expected.end(), reserved.begin(), reserved.end());
    expected.erase(at + 4, at + static_cast<long>(reserved.size()));
    std::fill(at, at + 4, 0);
    auto again = c.Serialize();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, expected);
  }
  {
    SCOPED_TRACE("the curve inside the blob decides");
    Parts p;
    p.type = "ecdsa-sha2-nistp256-cert-v01@openssh.com";
    p.key = KeyFields("p384");
    const Bytes blob = p.Build();
    auto cert = DecodeOpenSshCertificate(blob, "", "", "");
    ASSERT_TRUE(cert.has_value()) << cert.error().Message();
    EXPECT_EQ((*cert)->Type(), "ecdsa-sha2-nistp256-cert-v01@openssh.com");
    EXPECT_EQ((*cert)->Key->Size(), 384);
    EXPECT_EQ((*cert)->Key->Type(), "ecdsa-sha2-nistp384");
    auto again = (*cert)->Serialize();
    ASSERT_TRUE(again.has_value());
    // The key fields start after the type string (4 + 40 bytes for this name) and Str("nonce") (4
    // + 5 bytes), at offset 53, and must be the p384 fields as given.
    EXPECT_EQ(Bytes(again->begin() + 4 + 40 + 9, again->begin() + 4 + 40 + 9 + static_cast<long>(p.key.size())), p.key);
  }
  {
    SCOPED_TRACE("an unsigned certificate leaves the signature field out");
    auto cert = DecodeOpenSshCertificate(PubFileBlob("ssh/rsa_user-cert.pub"), "", "", "");
    ASSERT_TRUE(cert.has_value());
    OpenSshCertificate c = **cert;
    const Bytes signed_blob = *c.Serialize();
    c.Signature.clear();
    const Bytes unsigned_blob = *c.Serialize();
    // The signed blob is the unsigned one plus one string: a 4-byte length and the signature
    // bytes.
    EXPECT_EQ(unsigned_blob.size() + 4 + (*cert)->Signature.size(), signed_blob.size());
    EXPECT_TRUE(std::equal(unsigned_blob.begin(), unsigned_blob.end(), signed_blob.begin()));
  }
  {
    SCOPED_TRACE("an Ed25519 subject key has no certificate fields");
    auto cert = DecodeOpenSshCertificate(PubFileBlob("ssh/rsa_user-cert.pub"), "", "", "");
    ASSERT_TRUE(cert.has_value());
    OpenSshCertificate c = **cert;
    auto ed = DecodePublicKey(PubFileBlob("ssh/ca_ed25519.pub"), "", "", "");
    ASSERT_TRUE(ed.has_value());
    c.Key = *ed;
    auto blob = c.Serialize();
    ASSERT_FALSE(blob.has_value());
    // The Ed25519 key cannot write certificate fields, so Serialize fails as a whole.
    EXPECT_EQ(blob.error().Message(), "Not implemented");
  }
}

TEST(OpenSshCertificateTest, OurSignatureVerifiesAndLoadsInKeygen) {
  // The CA is a 2048-bit RSA key generated afresh on each run.
  auto ca = GenerateRsaKey(2048, "ca", "", "our CA");
  ASSERT_TRUE(ca.has_value()) << ca.error().Message();

  OpenSshCertificate c;
  c.KeyType = "ecdsa-sha2-nistp256-cert-v01@openssh.com";
  auto key = DecodePublicKey(PubFileBlob("ssh/p256.pub"), "", "", "");
  ASSERT_TRUE(key.has_value());
  c.Key = *key;
  c.Serial = 99;
  c.CertType = 1;
  c.KeyId = "made here";
  c.ValidPrincipals = {"alice", "bob"};
  c.ValidAfter = sys_seconds(seconds(1700000000));
  c.ValidBefore = sys_seconds(seconds(1800000000));
  c.CriticalOptions = {{"force-command", {"/bin/date"}}};
  c.Extensions = {{"permit-pty", {}}};
  ASSERT_TRUE(c.Sign(*ca).has_value());
  EXPECT_EQ(c.Nonce.size(), 32u);
  EXPECT_EQ(Fingerprint(*c.SignatureKey), Fingerprint(*ca->PublicKey()));
  auto verified = c.Verify();
  EXPECT_TRUE(verified.has_value()) << verified.error().Message();

  const Bytes first_nonce = c.Nonce;
  ASSERT_TRUE(c.Sign(*ca).has_value());  // re-signing covers no old signature
  // A second Sign draws a new 32-byte nonce, and the certificate must still verify with it.
  EXPECT_NE(c.Nonce, first_nonce);
  EXPECT_TRUE(c.Verify().has_value());

  OpenSshCertificate tampered = c;
  tampered.KeyId = "made elsewhere";
  // Changing a signed field after signing must fail verification.
  EXPECT_FALSE(tampered.Verify().has_value());

  auto blob = c.Serialize();
  ASSERT_TRUE(blob.has_value());
  testutil::TempDir dir;
  // RawStdEncoding writes no padding, so the next line pads the text to a multiple of four for
  // ssh-keygen.
  std::string b64 = misc::RawStdEncoding.EncodeToString(*blob);
  while (b64.size() % 4 != 0) b64 += '=';
  const std::string line = c.KeyType + " " + b64 + " made\n";
  testutil::WriteFile(dir.Path("made-cert.pub"), AsBytes(line));
  // ssh-keygen must accept the blob; its listing is then compared with the record field by field.
  const KeygenListing l = ListWithKeygen(dir.Path("made-cert.pub"));
  EXPECT_EQ(l.type, c.KeyType);
  EXPECT_EQ(l.kind, "user");
  EXPECT_EQ(l.key_fp, Fingerprint(*c.Key));
  EXPECT_EQ(l.ca_fp, Fingerprint(*c.SignatureKey));
  EXPECT_EQ(l.key_id, "made here");
  EXPECT_EQ(l.serial, "99");
  // 1700000000 and 1800000000 seconds shown in UTC, with no zone because ssh-keygen prints local
  // time.
  EXPECT_EQ(l.valid, "from 2023-11-14T22:13:20 to 2027-01-15T08:00:00");
  EXPECT_EQ(l.principals, c.ValidPrincipals);
  EXPECT_EQ(l.critical, std::vector<std::string>{"force-command /bin/date"});
  EXPECT_EQ(l.extensions, std::vector<std::string>{"permit-pty"});
}

TEST(OpenSshCertificateTest, DecodePublicKeyYieldsTheSubjectKey) {
  // A certificate blob given to DecodePublicKey yields the subject key with the caller's labels.
  auto key = DecodePublicKey(PubFileBlob("ssh/p521_host-cert.pub"), "i", "g", "c");
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  EXPECT_EQ(*(*key)->Serialize(), PubFileBlob("ssh/p521.pub"));
  EXPECT_EQ((*key)->ID(), "i");
  EXPECT_EQ((*key)->GroupID(), "g");
  EXPECT_EQ((*key)->Comment(), "c");

  // DecodePublicKey also rejects Ed25519 certificates, with its unsupported-type message.
  auto ed = DecodePublicKey(PubFileBlob("ssh/ed25519_user-cert.pub"), "", "", "");
  ASSERT_FALSE(ed.has_value());
  EXPECT_EQ(ed.error().Message(), "Unsupported public key type ssh-ed25519-cert-v01@openssh.com");
}

}  // namespace
}  // namespace zelvo::secsh
