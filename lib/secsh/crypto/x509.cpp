/*
 * Turns one DER certificate into plain values with the OpenSSL decoder. ParseX509Certificate
 * decodes the whole input and refuses any byte left over, then passes the decoded X509 object to
 * helpers that each fill some fields of X509Certificate. The signature algorithm comes from a
 * table of object identifiers, and RSASSA-PSS is judged by its decoded parameters. Names are
 * walked entry by entry, and validity times are converted from calendar fields. Library errors
 * that a helper tolerates are cleared from the thread's error queue, so they do not show up in a
 * later LibraryError text.
 */
#include "lib/secsh/crypto/x509.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <chrono>
#include <climits>
#include <ctime>
#include <memory>
#include <string_view>

#include "lib/secsh/crypto/openssl_key.h"
#include "lib/secsh/crypto/openssl_ptr.h"

namespace zelvo::secsh::crypto {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

// Writes two lowercase hex digits per byte, high nibble first, so 0xA5 becomes "a5"; an empty
// range gives "".
std::string Hex(const unsigned char* data, size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kHexDigits[data[i] >> 4]);
    out.push_back(kHexDigits[data[i] & 0x0f]);
  }
  return out;
}

// The last argument 1 asks for the numeric dotted form only. A first call with no buffer returns
// the length needed, and the buffer gets one more byte for the terminating NUL, which the resize
// then drops. A null object or a failed length gives "".
std::string DottedOid(const ASN1_OBJECT* obj) {
  if (obj == nullptr) return {};
  int needed = OBJ_obj2txt(nullptr, 0, obj, 1);
  if (needed <= 0) return {};
  std::string text(static_cast<size_t>(needed) + 1, '\0');
  OBJ_obj2txt(text.data(), needed + 1, obj, 1);
  text.resize(static_cast<size_t>(needed));
  return text;
}

// Returns the OID in dotted form and fills param_type and param from the identifier. For a
// SEQUENCE parameter, param points at an ASN1_STRING holding its encoding, which UnpackSequence
// reads.
std::string AlgorithmOid(const X509_ALGOR* alg, int* param_type, const void** param) {
  const ASN1_OBJECT* obj = nullptr;
  X509_ALGOR_get0(&obj, param_type, param, alg);
  return DottedOid(obj);
}

// Absent or NULL parameters, the only forms a hash identifier may take here.
bool NoParameters(int param_type) { return param_type == V_ASN1_UNDEF || param_type == V_ASN1_NULL; }

// Decodes an algorithm-identifier parameter that holds a SEQUENCE, all of it.
template <typename Ptr, typename D2i>
Ptr UnpackSequence(int param_type, const void* param, D2i d2i) {
  // Anything but a present SEQUENCE yields null, so callers treat missing parameters like
  // undecodable ones.
  if (param_type != V_ASN1_SEQUENCE || param == nullptr) return nullptr;
  const auto* seq = static_cast<const ASN1_STRING*>(param);
  const unsigned char* p = ASN1_STRING_get0_data(seq);
  const long len = ASN1_STRING_length(seq);
  Ptr out(d2i(nullptr, &p, len));
  // The decoder advances p. If it stopped before the end, say after 8 of 10 bytes, the result is
  // dropped, and returning null frees it.
  if (out && p != ASN1_STRING_get0_data(seq) + len) return nullptr;
  return out;
}

constexpr std::string_view kOidSha256 = "2.16.840.1.101.3.4.2.1";
constexpr std::string_view kOidSha384 = "2.16.840.1.101.3.4.2.2";
constexpr std::string_view kOidSha512 = "2.16.840.1.101.3.4.2.3";
constexpr std::string_view kOidMgf1 = "1.2.840.113549.1.1.8";

// RSASSA-PSS counts only in its three usual shapes: MGF1 over the message
// hash, a salt as long as the digest and the default trailer.
X509SignatureAlgorithm PssAlgorithm(int param_type, const void* param) {
  // The parameters must decode and name both a hash and a mask generation function; when either
  // field is omitted the result is kUnknown.
  const PssParamsPtr pss = UnpackSequence<PssParamsPtr>(param_type, param, d2i_RSA_PSS_PARAMS);
  if (!pss || pss->hashAlgorithm == nullptr || pss->maskGenAlgorithm == nullptr) {
    return X509SignatureAlgorithm::kUnknown;
  }
  int hash_ptype = V_ASN1_UNDEF;
  const void* hash_param = nullptr;
  const std::string hash = AlgorithmOid(pss->hashAlgorithm, &hash_ptype, &hash_param);
  // The message hash identifier must carry absent or NULL parameters.
  if (!NoParameters(hash_ptype)) return X509SignatureAlgorithm::kUnknown;

  int mgf_ptype = V_ASN1_UNDEF;
  const void* mgf_param = nullptr;
  // Mask generation must be MGF1, whose parameter is itself an algorithm identifier naming the
  // mask hash.
  if (AlgorithmOid(pss->maskGenAlgorithm, &mgf_ptype, &mgf_param) != kOidMgf1) {
    return X509SignatureAlgorithm::kUnknown;
  }
  const AlgorPtr mgf_hash = UnpackSequence<AlgorPtr>(mgf_ptype, mgf_param, d2i_X509_ALGOR);
  if (!mgf_hash) return X509SignatureAlgorithm::kUnknown;
  int mgf_hash_ptype = V_ASN1_UNDEF;
  const void* mgf_hash_param = nullptr;
  // The MGF1 hash must be the same OID as the message hash, again without parameters, so SHA-256
  // with MGF1 over SHA-384 reads kUnknown.
  if (AlgorithmOid(mgf_hash.get(), &mgf_hash_ptype, &mgf_hash_param) != hash || !NoParameters(mgf_hash_ptype)) {
    return X509SignatureAlgorithm::kUnknown;
  }

  // A present trailer must equal 1; an absent one passes.
  if (pss->trailerField != nullptr && ASN1_INTEGER_get(pss->trailerField) != 1) {
    return X509SignatureAlgorithm::kUnknown;
  }
  // The salt must equal the digest length (32, 48 or 64 bytes). An absent salt is taken as 20,
  // which matches none of the three pairs, so it reads kUnknown; the pss_salt20 fixture expects
  // exactly that.
  const long salt = pss->saltLength != nullptr ? ASN1_INTEGER_get(pss->saltLength) : 20;
  if (hash == kOidSha256 && salt == 32) return X509SignatureAlgorithm::kSHA256WithRSAPSS;
  if (hash == kOidSha384 && salt == 48) return X509SignatureAlgorithm::kSHA384WithRSAPSS;
  if (hash == kOidSha512 && salt == 64) return X509SignatureAlgorithm::kSHA512WithRSAPSS;
  return X509SignatureAlgorithm::kUnknown;
}

// Reads the outer signature algorithm, the one the issuer signed with, and maps its OID. Unmatched
// OIDs and an unreadable identifier, which gives an empty OID, both yield kUnknown.
X509SignatureAlgorithm SignatureAlgorithmOf(const X509* cert) {
  const X509_ALGOR* alg = nullptr;
  X509_get0_signature(nullptr, &alg, cert);
  int ptype = V_ASN1_UNDEF;
  const void* param = nullptr;
  const std::string oid = AlgorithmOid(alg, &ptype, &param);

  struct Entry {
    std::string_view oid;
    X509SignatureAlgorithm algorithm;
  };
  // Two OIDs map to kSHA1WithRSA, and the parameters of these entries are not examined.
  static constexpr Entry kTable[] = {
      {"1.2.840.113549.1.1.2", X509SignatureAlgorithm::kMD2WithRSA},
      {"1.2.840.113549.1.1.4", X509SignatureAlgorithm::kMD5WithRSA},
      {"1.2.840.113549.1.1.5", X509SignatureAlgorithm::kSHA1WithRSA},
      {"1.3.14.3.2.29", X509SignatureAlgorithm::kSHA1WithRSA},
      {"1.2.840.113549.1.1.11", X509SignatureAlgorithm::kSHA256WithRSA},
      {"1.2.840.113549.1.1.12", X509SignatureAlgorithm::kSHA384WithRSA},
      {"1.2.840.113549.1.1.13", X509SignatureAlgorithm::kSHA512WithRSA},
      {"1.2.840.10040.4.3", X509SignatureAlgorithm::kDSAWithSHA1},
      {"2.16.840.1.101.3.4.3.2", X509SignatureAlgorithm::kDSAWithSHA256},
      {"1.2.840.10045.4.1", X509SignatureAlgorithm::kECDSAWithSHA1},
      {"1.2.840.10045.4.3.2", X509SignatureAlgorithm::kECDSAWithSHA256},
      {"1.2.840.10045.4.3.3", X509SignatureAlgorithm::kECDSAWithSHA384},
      {"1.2.840.10045.4.3.4", X509SignatureAlgorithm::kECDSAWithSHA512},
      {"1.3.101.112", X509SignatureAlgorithm::kPureEd25519},
  };
  for (const Entry& e : kTable) {
    if (oid == e.oid) return e.algorithm;
  }
  // The PSS OID names no hash, so its parameters decide the result.
  if (oid == "1.2.840.113549.1.1.10") return PssAlgorithm(ptype, param);
  return X509SignatureAlgorithm::kUnknown;
}

// ASN.1 character strings become UTF-8; any other value is shown as "#" and
// the hex of its DER, so that no value is lost or mistaken for text.
std::string AttributeValue(const ASN1_STRING* value) {
  if (value == nullptr) return {};
  switch (ASN1_STRING_type(value)) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_T61STRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_VISIBLESTRING:
    case V_ASN1_GENERALSTRING: {
      unsigned char* utf8 = nullptr;
      // ASN1_STRING_to_UTF8 allocates the converted text and returns its length, or a negative
      // number on failure. The bytes are copied into the string before owned frees them.
      const int n = ASN1_STRING_to_UTF8(&utf8, value);
      if (n >= 0) {
        OpenSslBytesPtr owned(utf8);
        return std::string(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
      }
      ERR_clear_error();
      // Not convertible (a malformed UTF8String, say): keep the bytes as they are.
      return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                         static_cast<size_t>(ASN1_STRING_length(value)));
    }
    default:
      break;
  }
  // Other types are wrapped in an ASN1_TYPE so that i2d writes the full encoding, tag and length
  // as well as content, which is what the "#" form shows.
  Asn1TypePtr any(ASN1_TYPE_new());
  unsigned char* der = nullptr;
  int n = -1;
  if (any && ASN1_TYPE_set1(any.get(), ASN1_STRING_type(value), value) == 1) {
    n = i2d_ASN1_TYPE(any.get(), &der);
  }
  // If wrapping or encoding fails, the "#" form falls back to the content bytes alone, without tag
  // and length.
  if (n < 0) {
    ERR_clear_error();
    return "#" + Hex(ASN1_STRING_get0_data(value), static_cast<size_t>(ASN1_STRING_length(value)));
  }
  OpenSslBytesPtr owned(der);
  return "#" + Hex(der, static_cast<size_t>(n));
}

// Emits one NameAttribute per entry in the name's encoding order. X509_NAME_ENTRY_set gives the
// index of the RDN an entry belongs to, so the entries of one multi-valued RDN share it. A null
// name gives an empty list.
DistinguishedName WalkName(const X509_NAME* name) {
  DistinguishedName out;
  if (name == nullptr) return out;
  const int count = X509_NAME_entry_count(name);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    // An entry the library cannot return is skipped rather than ending the walk.
    if (entry == nullptr) continue;
    out.push_back(NameAttribute{
        .oid = DottedOid(X509_NAME_ENTRY_get_object(entry)),
        .value = AttributeValue(X509_NAME_ENTRY_get_data(entry)),
        .rdn = X509_NAME_ENTRY_set(entry),
    });
  }
  return out;
}

// Goes through a BIGNUM because a serial may exceed any machine integer; BN_bn2dec prints a
// negative value with a leading "-". Any failure yields "0", the same text a real zero serial
// gives.
std::string SerialText(const X509* cert) {
  BnPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  if (!bn) return "0";
  OpenSslTextPtr dec(BN_bn2dec(bn.get()));
  return dec ? std::string(dec.get()) : "0";
}

// An unreadable bound stays at the epoch; the certificate is only shown, never checked here.
int64_t EpochSeconds(const ASN1_TIME* t) {
  // Zero-initialised, so fields the converter does not set read as 0.
  struct tm tm {};
  // A null or unconvertible time gives 0, and its library error is dropped.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    ERR_clear_error();
    return 0;
  }
  // UTC calendar fields to seconds, as timegm does, on every platform.
  const std::chrono::sys_days day = std::chrono::year{tm.tm_year + 1900} /
                                    std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)} /
                                    std::chrono::day{static_cast<unsigned>(tm.tm_mday)};
  // Multiplies days since 1970-01-01 by 86400 and adds the time of day. For 2026-12-16 06:31:14,
  // 20803 days give 1797379200 and 6*3600+31*60+14 adds 23474, for a total of 1797402674.
  return static_cast<int64_t>(day.time_since_epoch().count()) * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

// The SPKI DER is kept whenever it encodes, even for key algorithms the backend cannot load.
// key_type_name first takes the SPKI algorithm OID and is replaced by the backend's name only when
// the key decodes.
void ReadPublicKey(X509* cert, X509Certificate& out) {
  X509_PUBKEY* spki = X509_get_X509_PUBKEY(cert);
  if (spki != nullptr) {
    unsigned char* der = nullptr;
    // With der null, i2d allocates the output; owned frees it after the copy.
    const int n = i2d_X509_PUBKEY(spki, &der);
    if (n > 0) {
      OpenSslBytesPtr owned(der);
      out.subject_public_key_info.assign(der, der + n);
    }
    ASN1_OBJECT* alg = nullptr;
    if (X509_PUBKEY_get0_param(&alg, nullptr, nullptr, nullptr, spki) == 1) {
      out.key_type_name = DottedOid(alg);
    }
  }
  EVP_PKEY* key = X509_get0_pubkey(cert);  // null when the key's algorithm is unknown
  if (key == nullptr) {
    ERR_clear_error();
    return;
  }
  // A null type name leaves the dotted OID in place.
  if (const char* name = EVP_PKEY_get0_type_name(key)) out.key_type_name = name;
}

}  // namespace

// Returns a function-local static, so each call returns the same object, and callers compare their
// results against it.
const Error& ErrX509Malformed() {
  static const Error err("x509: malformed certificate");
  return err;
}

const Error& ErrX509TrailingData() {
  static const Error err("x509: trailing data");
  return err;
}

Result<X509Certificate> ParseX509Certificate(ByteView der) {
  // Empty input fails before decoding. d2i_X509 takes a long length, so input longer than LONG_MAX
  // is refused rather than cut short by the cast.
  if (der.empty() || der.size() > static_cast<size_t>(LONG_MAX)) return Fail(ErrX509Malformed());
  const unsigned char* p = der.data();
  // d2i_X509 advances p past the bytes it consumed, and that position is compared with the end
  // below.
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) {
    ERR_clear_error();
    return Fail(ErrX509Malformed());
  }
  // The decoder stops after the certificate; whatever follows is not ours to ignore.
  if (p != der.data() + der.size()) return Fail(ErrX509TrailingData());

  // Every field is filled only after the whole input has proven to be exactly one certificate.
  X509Certificate out;
  out.der.assign(der.begin(), der.end());
  out.signature_algorithm = SignatureAlgorithmOf(cert.get());
  out.serial = SerialText(cert.get());
  out.subject = WalkName(X509_get_subject_name(cert.get()));
  out.issuer = WalkName(X509_get_issuer_name(cert.get()));
  out.not_before = EpochSeconds(X509_get0_notBefore(cert.get()));
  out.not_after = EpochSeconds(X509_get0_notAfter(cert.get()));
  ReadPublicKey(cert.get(), out);
  // Clears whatever errors the helpers left, so a successful parse leaves the queue empty.
  ERR_clear_error();
  return out;
}

}  // namespace zelvo::secsh::crypto
