/*
 * Decodes OpenSSH v01 certificate blobs with DSA, RSA or ECDSA subject keys into
 * OpenSshCertificate records, writes them back, signs and verifies them, and renders them as text.
 * DecodeOpenSshCertificate reads the fields in wire order through one Reader. It picks the subject
 * layout from kCertTypes and splits the principal and option lists with local helpers. The CA key
 * goes through DecodePublicKey, which comes back here when that key is itself a certificate, so a
 * thread-local counter bounds the depth. serialize writes the same order back, with or without the
 * signature, and Sign and Verify both use the form without it so that the signed bytes can be
 * rebuilt.
 */
#include "lib/secsh/openssh_certificate.h"

#include "lib/base/format.h"
#include "lib/secsh/crypto/crypto.h"
#include "lib/utils/encoding/rfc3339.h"

namespace zelvo::secsh {
namespace {

// Selects the field layout that ReadSubjectKey reads for the subject key; every accepted type name
// maps to one of the three.
enum class SubjectKind { kDsa, kRsa, kEcdsa };

// Sign draws a fresh nonce of this many random bytes on each call; decoding accepts whatever nonce
// length the blob holds.
constexpr size_t kNonceSize = 32;
constexpr int kMaxCaNesting = 8;  // certificates in one blob, the outermost included

struct CertType {
  std::string_view name;
  SubjectKind kind;
};
// The only type names the decoder accepts. Anything else, Ed25519 certificate types and plain key
// names included, fails once the nonce has been read.
constexpr CertType kCertTypes[] = {
    {"ssh-dss-cert-v01@openssh.com", SubjectKind::kDsa},
    {"ssh-rsa-cert-v01@openssh.com", SubjectKind::kRsa},
    {"ecdsa-sha2-nistp256-cert-v01@openssh.com", SubjectKind::kEcdsa},
    {"ecdsa-sha2-nistp384-cert-v01@openssh.com", SubjectKind::kEcdsa},
    {"ecdsa-sha2-nistp521-cert-v01@openssh.com", SubjectKind::kEcdsa},
};

// Strings one after another until the field ends; "EOF" is that end, every
// other read error is a failure.
Result<std::vector<std::string>> SplitStrings(ByteView field) {
  std::vector<std::string> out;
  Reader in(field);
  for (;;) {
    auto item = DecodeDataView(in);
    if (!item) {
      // EOF ends the list both at a clean end and, as the tests show, when a declared length runs
      // past the field: a length of 9 with 2 bytes left keeps only the items before it. A length
      // prefix that is cut short is a different error and fails the decode.
      if (item.error() == ErrEOF()) return out;
      return Fail(item.error());
    }
    out.emplace_back(AsText(*item));
  }
}

// Reads name/data pairs whose data is itself a string list; an empty data string gives an option
// with no items.
Result<std::vector<CertificateOption>> SplitOptions(ByteView field) {
  std::vector<CertificateOption> out;
  Reader in(field);
  for (;;) {
    auto name = DecodeDataView(in);
    if (!name) {
      if (name.error() == ErrEOF()) return out;
      return Fail(name.error());
    }
    // Once a name is read its data must follow, so here even EOF is a failure: a lone
    // "force-command" name fails with EOF.
    auto data = DecodeDataView(in);
    if (!data) return Fail(data.error());
    // Data that cannot be split fails the decode, such as the three bytes "abc", which are too
    // short for a length prefix.
    auto items = SplitStrings(*data);
    if (!items) return Fail(items.error());
    out.push_back(CertificateOption{std::string(AsText(*name)), std::move(*items)});
  }
}

// Reads the subject key fields that follow the nonce, in the order of the plain key blob without
// its type name, and gives the key the caller's three labels.
Result<PublicKeyPtr> ReadSubjectKey(Reader& in, SubjectKind kind, std::string_view id, std::string_view group_id,
                                    std::string_view comment) {
  switch (kind) {
    case SubjectKind::kDsa: {
      auto p = DecodeBigInt(in);
      if (!p) return Fail(p.error());
      auto q = DecodeBigInt(in);
      if (!q) return Fail(q.error());
      auto g = DecodeBigInt(in);
      if (!g) return Fail(g.error());
      auto y = DecodeBigInt(in);
      if (!y) return Fail(y.error());
      return MakeDsaPublicKey(std::move(*p), std::move(*q), std::move(*g), std::move(*y), id, group_id, comment);
    }
    case SubjectKind::kRsa: {
      auto e = DecodeDataView(in);
      if (!e) return Fail(e.error());
      auto n = DecodeDataView(in);
      if (!n) return Fail(n.error());
      return MakeRsaPublicKey(*e, *n, id, group_id, comment);
    }
    case SubjectKind::kEcdsa: {
      auto identifier = DecodeDataView(in);
      if (!identifier) return Fail(identifier.error());
      auto point = DecodeDataView(in);
      if (!point) return Fail(point.error());
      // The curve named inside the blob decides, whatever the type name says.
      const std::string_view name = AsText(*identifier);
      // So an nistp256 certificate type that carries nistp384 fields yields a 384-bit key; the
      // certificate's type name survives only in KeyType.
      auto curve = CurveForEcdsaType(name);
      if (!curve) return Fail(Format("Unsupported ECDSA key type: %s", name));
      // Checked here rather than by makeEcdsaPublicKey, which logs: this
      // decoder leaves logging to its callers.
      auto native = crypto::EcPublicKeyFromPoint(*curve, *point);
      if (!native) return Fail(Format("Invalid ECDSA point for %s", name), native.error());
      return PublicKeyPtr(
          std::make_shared<const EcdsaPublicKey>(std::string(name), *curve, Bytes(point->begin(), point->end()),
                                                 std::make_shared<const crypto::Key>(std::move(*native)),
                                                 std::string(id), std::string(group_id), std::string(comment)));
    }
  }
  return Fail("Unsupported OpenSSH certificate type");
}

// The unsigned wire value is reinterpreted as signed, so all ones reads as -1 and values from 2^63
// up turn negative. serialize casts back, so every value round-trips exactly.
Result<std::chrono::sys_seconds> ReadTime(Reader& in) {
  auto v = in.ReadUint64();
  if (!v) return Fail(v.error());
  return std::chrono::sys_seconds(std::chrono::seconds(static_cast<int64_t>(*v)));
}

// Items go into an inner buffer that is then wrapped as one string; an empty list writes just a
// zero length.
void EncodeStrings(Bytes& out, const std::vector<std::string>& items) {
  Bytes field;
  for (const std::string& item : items) EncodeData(field, item);
  EncodeData(out, field);
}

// An option with no data still writes an empty data string, which SplitOptions reads back as no
// items.
void EncodeOptions(Bytes& out, const std::vector<CertificateOption>& options) {
  Bytes field;
  for (const CertificateOption& option : options) {
    EncodeData(field, option.Name);
    EncodeStrings(field, option.Data);
  }
  EncodeData(out, field);
}

std::vector<std::string> OptionTexts(const std::vector<CertificateOption>& options) {
  std::vector<std::string> out;
  out.reserve(options.size());
  for (const CertificateOption& option : options) {
    std::string text = option.Name;
    for (size_t i = 0; i < option.Data.size(); ++i) {
      text += i == 0 ? '=' : ',';
      text += option.Data[i];
    }
    out.push_back(std::move(text));
  }
  return out;
}

// An empty list puts " (none)" on the title line; otherwise each text goes on its own line,
// indented by two tabs.
void AppendTextBlock(std::string& out, std::string_view title, const std::vector<std::string>& texts) {
  out += title;
  if (texts.empty()) {
    out += " (none)";
    return;
  }
  for (const std::string& text : texts) {
    out += "\n\t\t";
    out += text;
  }
}

}  // namespace

// The result follows the process's TZ setting at the time of the call.
std::string FormatCertificateTime(std::chrono::sys_seconds t) { return misc::FormatRFC3339(misc::LocalDateTime(t)); }

Result<std::shared_ptr<OpenSshCertificate>> DecodeOpenSshCertificate(ByteView blob, std::string_view id,
                                                                     std::string_view group_id,
                                                                     std::string_view comment) {
  Reader in(blob);
  auto type = DecodeDataView(in);
  if (!type) return Fail(type.error());
  auto nonce = DecodeDataView(in);
  if (!nonce) return Fail(nonce.error());

  // The loop does not stop at a match; the names are distinct, so at most one entry is selected.
  const CertType* selected = nullptr;
  for (const CertType& c : kCertTypes) {
    if (AsText(*type) == c.name) selected = &c;
  }
  // Type and nonce are read before this check, so a blob cut inside them fails with a read error
  // instead.
  if (selected == nullptr) return Fail(Format("Unsupported OpenSSH certificate type: %s", AsText(*type)));

  auto cert = std::make_shared<OpenSshCertificate>();
  cert->KeyType = std::string(AsText(*type));
  cert->Nonce.assign(nonce->begin(), nonce->end());

  auto key = ReadSubjectKey(in, selected->kind, id, group_id, comment);
  if (!key) return Fail(key.error());
  cert->Key = std::move(*key);

  auto serial = in.ReadUint64();
  if (!serial) return Fail(serial.error());
  // Serial and CertType keep the raw bits: a serial of all ones reads as -1, and CertType is not
  // checked against any value.
  cert->Serial = static_cast<int64_t>(*serial);
  auto cert_type = in.ReadUint32();
  if (!cert_type) return Fail(cert_type.error());
  cert->CertType = static_cast<int32_t>(*cert_type);
  auto key_id = DecodeDataView(in);
  if (!key_id) return Fail(key_id.error());
  cert->KeyId = std::string(AsText(*key_id));
  // Principals come before the two times on the wire but are split only after both times are read,
  // so a read error in the times is reported ahead of a malformed principal list.
  auto principals = DecodeDataView(in);
  if (!principals) return Fail(principals.error());
  auto after = ReadTime(in);
  if (!after) return Fail(after.error());
  cert->ValidAfter = *after;
  auto before = ReadTime(in);
  if (!before) return Fail(before.error());
  cert->ValidBefore = *before;

  auto principal_list = SplitStrings(*principals);
  if (!principal_list) return Fail(principal_list.error());
  cert->ValidPrincipals = std::move(*principal_list);

  auto critical = DecodeDataView(in);
  if (!critical) return Fail(critical.error());
  auto critical_list = SplitOptions(*critical);
  if (!critical_list) return Fail(critical_list.error());
  cert->CriticalOptions = std::move(*critical_list);
  auto extensions = DecodeDataView(in);
  if (!extensions) return Fail(extensions.error());
  auto extension_list = SplitOptions(*extensions);
  if (!extension_list) return Fail(extension_list.error());
  cert->Extensions = std::move(*extension_list);

  // Read and dropped. serialize writes an empty reserved field, so a blob with a non-empty one
  // does not serialise back to the same bytes.
  auto reserved = DecodeDataView(in);
  if (!reserved) return Fail(reserved.error());

  auto ca_blob = DecodeDataView(in);
  if (!ca_blob) return Fail(ca_blob.error());
  // A CA key may itself be a certificate blob, whose CA key may be one
  // again: bound the nesting so that outside input cannot exhaust the stack.
  static thread_local int nesting = 0;
  // The outermost call sees 0, so a chain of eight certificates decodes and a ninth, seeing 8,
  // fails before it reads its CA key.
  if (nesting >= kMaxCaNesting) return Fail("Certificate signature keys nested too deeply");
  // Thread-local, so decodes on different threads keep separate counts; the decrement runs whether
  // the inner decode succeeds or fails, which restores the caller's count.
  ++nesting;
  // The CA key always gets these fixed labels, never the caller's.
  auto ca = DecodePublicKey(*ca_blob, "CA", "", "CA Public Key");
  --nesting;
  if (!ca) return Fail(ca.error());
  cert->SignatureKey = std::move(*ca);

  // A blob that ends after the CA key fails here with EOF; any bytes after the signature are
  // ignored.
  auto signature = DecodeDataView(in);
  if (!signature) return Fail(signature.error());
  cert->Signature.assign(signature->begin(), signature->end());
  return cert;
}

std::string OpenSshCertificate::IdString() const { return Format("%s (serial %d)", KeyId, Serial); }

Result<PublicKeyPtr> OpenSshCertificate::PublicKey() const { return Key; }

Result<Bytes> OpenSshCertificate::Serialize() const { return serialize(true); }

// Writes the fields in the order the decoder reads them; with_signature false gives the bytes that
// Sign signs and Verify checks.
Result<Bytes> OpenSshCertificate::serialize(bool with_signature) const {
  if (!Key) return Fail("Certificate has no subject key");
  Bytes out;
  EncodeData(out, KeyType);
  EncodeData(out, Nonce);
  // The subject key writes its fields without a type name; a key kind that cannot do this, such as
  // Ed25519, fails the whole serialisation.
  if (auto st = Key->SerializeOpenSshCert(out); !st) return Fail(st.error());
  AppendUint64(out, static_cast<uint64_t>(Serial));
  AppendUint32(out, static_cast<uint32_t>(CertType));
  EncodeData(out, KeyId);
  EncodeStrings(out, ValidPrincipals);
  // These casts mirror ReadTime, so -1 is written as all ones.
  AppendUint64(out, static_cast<uint64_t>(ValidAfter.time_since_epoch().count()));
  AppendUint64(out, static_cast<uint64_t>(ValidBefore.time_since_epoch().count()));
  EncodeOptions(out, CriticalOptions);
  EncodeOptions(out, Extensions);
  EncodeData(out, std::string_view());
  // With no CA key set, an empty string fills the CA field.
  if (SignatureKey) {
    auto ca = SignatureKey->Serialize();
    if (!ca) return Fail(ca.error());
    EncodeData(out, *ca);
  } else {
    EncodeData(out, std::string_view());
  }
  // The signature field is left out entirely rather than written empty, so the result then ends
  // after the CA key.
  if (with_signature && !Signature.empty()) EncodeData(out, Signature);
  return out;
}

std::vector<std::string> OpenSshCertificate::CriticalOptionsStringArray() const { return OptionTexts(CriticalOptions); }

std::vector<std::string> OpenSshCertificate::ExtensionsStringArray() const { return OptionTexts(Extensions); }

// When there are no principals only their header prints, unlike the option blocks, which say
// "(none)".
std::string OpenSshCertificate::String() const {
  std::string out = "OpenSSH Certificate:\n\tType: ";
  out += KeyType;
  out += "\n\tPublic key: ";
  if (Key) out += Fingerprint(*Key);
  out += "\n\tSigning CA: ";
  if (SignatureKey) out += Fingerprint(*SignatureKey);
  out += "\n\tKey ID: \"";
  out += KeyId;
  out += "\"\n\tSerial: ";
  out += std::to_string(Serial);
  out += "\n\tValid: from ";
  out += FormatCertificateTime(ValidAfter);
  out += " to ";
  out += FormatCertificateTime(ValidBefore);
  out += "\n\tPrincipals:";
  for (const std::string& principal : ValidPrincipals) {
    out += "\n\t\t";
    out += principal;
  }
  out += "\n\t";
  AppendTextBlock(out, "Critical Options:", CriticalOptionsStringArray());
  out += "\n\t";
  AppendTextBlock(out, "Extensions:", ExtensionsStringArray());
  return out;
}

// The nonce is drawn before anything changes, so a failed random draw leaves the certificate as it
// was. A later failure leaves the new CA key and nonce with an empty Signature.
Status OpenSshCertificate::Sign(const PrivateKey& ca) {
  PublicKeyPtr ca_key = ca.PublicKey();
  if (!ca_key) return Fail("Signing key has no public key");
  Bytes nonce(kNonceSize);
  if (auto st = crypto::RandomBytes(nonce); !st) return Fail(st.error());
  SignatureKey = std::move(ca_key);
  Nonce = std::move(nonce);
  // The CA signs the blob without a signature, also when re-signing.
  Signature.clear();
  // The signed bytes include the new nonce and CA key, which Verify later rebuilds from the same
  // fields.
  auto data = serialize(false);
  if (!data) return Fail(data.error());
  auto signature = ca.SignSsh(*data);
  if (!signature) return Fail(signature.error());
  Signature = std::move(*signature);
  return {};
}

// Any change to a serialised field after signing, KeyId for example, changes the rebuilt bytes and
// fails the check.
Status OpenSshCertificate::Verify() const {
  if (!SignatureKey) return Fail("Certificate has no signing CA");
  auto data = serialize(false);
  if (!data) return Fail(data.error());
  return SignatureKey->VerifySsh(*data, Signature);
}

}  // namespace zelvo::secsh
