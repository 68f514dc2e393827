/*
 * Builds SshX509Certificate values from DER chains or from SSH blobs. Each path parses every DER
 * with crypto::ParseX509Certificate and appends it in input order, returning the first error met.
 * MakeX509Certificate takes the key type from the signature algorithm of the first certificate.
 * DecodeX509Certificate takes it from the blob's leading string, accepting the single
 * "x509v3-sign-rsa" form or the counted forms with a zero OCSP count. Serialize always writes the
 * counted form, so single-form input comes back counted under its own name. PublicKey and String
 * read only the first certificate.
 */
#include "lib/secsh/x509_certificate.h"

#include "lib/base/format.h"
#include "lib/secsh/pkix_name.h"

namespace zelvo::secsh {
namespace {

using crypto::X509SignatureAlgorithm;

// The key type under which a chain is offered, by the algorithm that signed
// its first certificate; empty for the algorithms that cannot be offered.
std::string_view KeyTypeFor(X509SignatureAlgorithm algorithm) {
  // RSA algorithms map to the rsa key type and DSA ones to dss. Every other value gives the empty
  // view, which MakeX509Certificate turns into an error carrying the enum's integer value.
  switch (algorithm) {
    case X509SignatureAlgorithm::kMD2WithRSA:
    case X509SignatureAlgorithm::kMD5WithRSA:
    case X509SignatureAlgorithm::kSHA1WithRSA:
    case X509SignatureAlgorithm::kSHA256WithRSA:
    case X509SignatureAlgorithm::kSHA384WithRSA:
    case X509SignatureAlgorithm::kSHA512WithRSA:
      return "x509v3-ssh-rsa";
    case X509SignatureAlgorithm::kDSAWithSHA1:
    case X509SignatureAlgorithm::kDSAWithSHA256:
      return "x509v3-ssh-dss";
    default:
      return {};
  }
}

Error EmptyChain() { return Error("Empty certificate chain"); }

}  // namespace

Result<std::shared_ptr<const SshX509Certificate>> MakeX509Certificate(std::span<const Bytes> chain, std::string_view id,
                                                                      std::string_view comment) {
  // An empty span fails before anything is parsed, with the same message DecodeX509Certificate
  // gives for a chain that ends up empty.
  if (chain.empty()) return Fail(EmptyChain());
  auto cert = std::make_shared<SshX509Certificate>();
  cert->ID = std::string(id);
  cert->Comment = std::string(comment);
  for (const Bytes& der : chain) {
    auto parsed = crypto::ParseX509Certificate(der);
    if (!parsed) return Fail(parsed.error());
    // This branch runs only while Chain is still empty, that is, for the first certificate. Later
    // certificates must parse, but their algorithms are not looked at.
    if (cert->Chain.empty()) {
      const std::string_view key_type = KeyTypeFor(parsed->signature_algorithm);
      if (key_type.empty()) {
        return Fail(Format("Unsupported certificate type: %d", static_cast<int>(parsed->signature_algorithm)));
      }
      cert->KeyType = std::string(key_type);
    }
    cert->Chain.push_back(std::move(*parsed));
  }
  return cert;
}

Result<std::shared_ptr<const SshX509Certificate>> DecodeX509Certificate(ByteView blob, std::string_view id,
                                                                        std::string_view /*group_id*/,
                                                                        std::string_view comment) {
  Reader in(blob);
  // The type and DER values are views into blob. They are used or copied into the certificate
  // before the function returns.
  auto type = DecodeDataView(in);
  if (!type) return Fail(type.error());
  const std::string_view name = AsText(*type);

  auto cert = std::make_shared<SshX509Certificate>();
  cert->KeyType = std::string(name);
  cert->ID = std::string(id);
  cert->Comment = std::string(comment);

  // The single form reads one DER string and stops. Any bytes after it are ignored, and no OCSP
  // count is read.
  if (name == "x509v3-sign-rsa") {
    auto der = DecodeDataView(in);
    if (!der) return Fail(der.error());
    auto parsed = crypto::ParseX509Certificate(*der);
    if (!parsed) return Fail(parsed.error());
    cert->Chain.push_back(std::move(*parsed));
    return cert;
  }
  if (name != "x509v3-ssh-rsa" && name != "x509v3-ssh-dss" && name != "x509v3-rsa2048-sha256") {
    return Fail(Format("Unsupported SSH X.509 certificate type: %s", name));
  }

  auto count = in.ReadUint32();
  if (!count) return Fail(count.error());
  // The count comes from outside: certificates are appended as they parse,
  // so a large count only runs until the input ends.
  const int32_t declared = static_cast<int32_t>(*count);
  // The cast to int32_t makes a count of 0x80000000 or more negative, so the loop runs zero times.
  // For example, 0xffffffff becomes -1. With a zero OCSP count the call then fails with the
  // empty-chain error.
  for (int32_t i = 0; i < declared; ++i) {
    auto der = DecodeDataView(in);
    if (!der) return Fail(der.error());
    auto parsed = crypto::ParseX509Certificate(*der);
    if (!parsed) return Fail(parsed.error());
    cert->Chain.push_back(std::move(*parsed));
  }
  // The OCSP count must be present and zero. It is checked before the empty-chain test, so a
  // non-zero count wins over an empty chain.
  auto ocsp = in.ReadUint32();
  if (!ocsp) return Fail(ocsp.error());
  if (*ocsp != 0) return Fail("X509 OCSP responses not implemented yet");
  if (cert->Chain.empty()) return Fail(EmptyChain());
  return cert;
}

std::string SshX509Certificate::IdString() const { return Comment; }

Result<PublicKeyPtr> SshX509Certificate::PublicKey() const {
  if (Chain.empty()) return Fail(EmptyChain());
  const crypto::X509Certificate& first = Chain.front();
  // Only the first certificate's SubjectPublicKeyInfo is used. The group id passed on is always
  // empty.
  auto native = crypto::PublicKeyFromSpki(first.subject_public_key_info);
  if (!native) return Fail("Unsupported public key type " + first.key_type_name);
  return NewPublicKey(*native, ID, "", Comment);
}

Result<Bytes> SshX509Certificate::Serialize() const {
  // The reserve matches the bytes written: a 4-byte length plus the type, the count, and the
  // trailing zero, then 4 plus the DER size per certificate. For "x509v3-ssh-rsa" (14 bytes) and
  // one 1000-byte DER: 4+14+4+4+1004 = 1030.
  size_t size = 4 + KeyType.size() + 4 + 4;
  for (const crypto::X509Certificate& c : Chain) size += 4 + c.der.size();
  Bytes out;
  out.reserve(size);
  EncodeData(out, KeyType);
  AppendUint32(out, static_cast<uint32_t>(Chain.size()));
  for (const crypto::X509Certificate& c : Chain) EncodeData(out, c.der);
  AppendUint32(out, 0);
  return out;
}

std::string SshX509Certificate::String() const {
  // With an empty chain the labels are still written and the values are left blank.
  std::string out = "X.509 Certificate:\n\tSubject: ";
  if (!Chain.empty()) out += PKIXNameToString(Chain.front().subject, ", ", "\\");
  out += "\n\tIssuer:  ";
  if (!Chain.empty()) out += PKIXNameToString(Chain.front().issuer, ", ", "\\");
  out += "\n\tSerial:  ";
  if (!Chain.empty()) out += Chain.front().serial;
  return out;
}

}  // namespace zelvo::secsh
