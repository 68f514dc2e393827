#pragma once
// X.509 certificate parsing for the key library (DER in, plain values out).
//
// Certificates are parsed, never verified. A parsed certificate keeps the
// exact DER bytes it came from, the signature algorithm with which its
// issuer signed it, its serial number, its subject and issuer names walked
// attribute by attribute in encoding order, and the public key it carries.
// Values are immutable once made and may be shared between threads.

#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/secsh/crypto/crypto.h"

namespace zelvo::secsh::crypto {

// One attribute of a distinguished name.
struct NameAttribute {
  std::string oid;    // the attribute type in dotted decimal form
  std::string value;  // text values as UTF-8; any other value as "#" and the hex of its DER
  int rdn = 0;        // index of its relative distinguished name (shared within a multi-valued one)
  bool operator==(const NameAttribute&) const = default;
};

// Every attribute of every relative distinguished name, in encoding order.
using DistinguishedName = std::vector<NameAttribute>;

// The issuer's signature algorithm; the numbers are part of error texts.
enum class X509SignatureAlgorithm : int {
  kUnknown = 0,
  kMD2WithRSA = 1,
  kMD5WithRSA = 2,
  kSHA1WithRSA = 3,
  kSHA256WithRSA = 4,
  kSHA384WithRSA = 5,
  kSHA512WithRSA = 6,
  kDSAWithSHA1 = 7,
  kDSAWithSHA256 = 8,
  kECDSAWithSHA1 = 9,
  kECDSAWithSHA256 = 10,
  kECDSAWithSHA384 = 11,
  kECDSAWithSHA512 = 12,
  kSHA256WithRSAPSS = 13,
  kSHA384WithRSAPSS = 14,
  kSHA512WithRSAPSS = 15,
  kPureEd25519 = 16,
};

struct X509Certificate {
  Bytes der;  // the certificate exactly as received
  X509SignatureAlgorithm signature_algorithm = X509SignatureAlgorithm::kUnknown;
  std::string serial;  // decimal, with "-" in front of a negative one
  DistinguishedName subject;
  DistinguishedName issuer;
  // Validity bounds in seconds since the epoch, UTC.
  int64_t not_before = 0;
  int64_t not_after = 0;
  // The public key's algorithm as the backend names it ("RSA", "EC", "ED25519"),
  // or its dotted object identifier when the backend does not know it.
  std::string key_type_name;
  Bytes subject_public_key_info;  // DER of the SubjectPublicKeyInfo, for PublicKeyFromSpki
};

// Parses one DER certificate; bytes after it make the parse fail.
Result<X509Certificate> ParseX509Certificate(ByteView der);

const Error& ErrX509Malformed();     // "x509: malformed certificate"
const Error& ErrX509TrailingData();  // "x509: trailing data"

}  // namespace zelvo::secsh::crypto
