/*
 * Reads and writes SSH wire public keys for RSA, DSA, ECDSA and Ed25519, verifies signatures with
 * them, and derives fingerprints and agent identity entries. DecodePublicKey reads the leading
 * type string and hands the whole blob to a per-kind decoder, which rereads it and builds the key
 * object together with an optional backend key. Verification fails whenever that backend key is
 * absent. Each Serialize writes the type string and then the body from SerializeOpenSshCert,
 * except Ed25519, which writes its body itself. VerifySsh unpacks a signature blob's name and
 * bytes and passes them to VerifyData, which hashes the data for the key kind.
 */
#include "lib/secsh/public_key.h"

#include <array>

#include "lib/base/format.h"
#include "lib/secsh/key_internal.h"
#include "lib/utils/encoding/base64.h"
#include "lib/utils/logging/logging.h"

namespace zelvo::secsh {

namespace {

constexpr std::string_view kEcdsaPrefix = "ecdsa-sha2-";

std::string str(std::string_view s) { return std::string(s); }

// Counts bits in the magnitude after skipping leading zero bytes: for {0x00,0x01,0x00} one byte is
// skipped, the 0x01 adds 1 bit and the byte after it adds 8, giving 9; an empty or all-zero
// magnitude gives 0.
int bitLength(const BigInt& v) {
  size_t i = 0;
  while (i < v.magnitude.size() && v.magnitude[i] == 0) ++i;
  if (i == v.magnitude.size()) return 0;
  int top = 0;
  for (uint8_t b = v.magnitude[i]; b != 0; b = static_cast<uint8_t>(b >> 1)) ++top;
  return static_cast<int>((v.magnitude.size() - i - 1) * 8) + top;
}

// The magnitude of the exponent word; total also for negative values.
BigInt exponentMagnitude(RsaExponent e) {
  using U = std::make_unsigned_t<RsaExponent>;
  // Subtracting in the unsigned type wraps instead of overflowing, so even the most negative
  // exponent word gets a magnitude.
  U mag = e < 0 ? static_cast<U>(U{0} - static_cast<U>(e)) : static_cast<U>(e);
  return BigInt::FromUint(mag);
}

// What "^ecdsa-sha2-(.+)$" captures with leftmost-longest matching where "^"
// and "$" also match at line breaks and "." matches anything but a line break.
std::optional<std::string_view> matchEcdsaType(std::string_view name) {
  // Tries each line start in turn (the very start and every position just after a line break) and
  // returns the first line that begins with the prefix and has at least one more character before
  // its break; x, a line break, then ecdsa-sha2-nistp256 yields nistp256.
  for (size_t start = 0; start <= name.size(); ++start) {
    if (start != 0 && name[start - 1] != '\n') continue;
    std::string_view line = name.substr(start);
    if (!line.starts_with(kEcdsaPrefix)) continue;
    std::string_view rest = line.substr(kEcdsaPrefix.size());
    size_t end = rest.find('\n');
    std::string_view captured = rest.substr(0, end);
    // An empty capture, as for a bare ecdsa-sha2- line, keeps the search going on later lines,
    // because (.+) needs at least one character.
    if (!captured.empty()) return captured;
  }
  return std::nullopt;
}

// Reads one SSH string and checks it through AsText; a failure from either step is passed on.
Result<std::string_view> readType(Reader& in) {
  auto type = DecodeDataView(in);
  if (!type) return Fail(type.error());
  return AsText(*type);
}

}  // namespace

// Only the four NIST identifier constants map to a curve; anything else gives nullopt, which
// makeEcdsaPublicKey reports as unsupported.
std::optional<crypto::Curve> CurveForEcdsaType(std::string_view identifier) {
  if (identifier == kNistP224) return crypto::Curve::kP224;
  if (identifier == kNistP256) return crypto::Curve::kP256;
  if (identifier == kNistP384) return crypto::Curve::kP384;
  if (identifier == kNistP521) return crypto::Curve::kP521;
  return std::nullopt;
}

// Exact matches only. DecodePublicKey tests this list and the OpenSSH one before the ecdsa-sha2-
// prefix, so the ECDSA certificate types reach the certificate decoder rather than the ECDSA one.
bool IsX509CertificateType(std::string_view type) {
  return type == "x509v3-ssh-dss" || type == "x509v3-ssh-rsa" || type == "x509v3-sign-rsa" ||
         type == "x509v3-rsa2048-sha256";
}

bool IsOpenSshCertificateType(std::string_view type) {
  return type == "ssh-dss-cert-v01@openssh.com" || type == "ssh-rsa-cert-v01@openssh.com" ||
         type == "ecdsa-sha2-nistp256-cert-v01@openssh.com" || type == "ecdsa-sha2-nistp384-cert-v01@openssh.com" ||
         type == "ecdsa-sha2-nistp521-cert-v01@openssh.com";
}

// ---- encodings shared by every kind ----

std::string HexDump(ByteView data) {
  // Lays out 16 bytes per line: an 8-digit hex offset and two spaces, then each byte as two hex
  // digits and a space, with one extra space after the eighth byte. The printable characters
  // follow between bars, and any byte outside 32 to 126 shows as a dot.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Collects the character column of the current line; only the first 16 slots are ever written.
  char right[18];
  size_t used = 0;
  for (size_t n = 0; n < data.size(); ++n) {
    if (used == 0) {
      const uint32_t off = static_cast<uint32_t>(n);
      for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(off >> shift) & 15];
      out += "  ";
    }
    const uint8_t b = data[n];
    out += kHex[b >> 4];
    out += kHex[b & 15];
    out += ' ';
    if (used == 7) out += ' ';
    // After the sixteenth byte, the extra space and the opening bar come before the character
    // column.
    if (used == 15) out += " |";
    right[used] = (b < 32 || b > 126) ? '.' : static_cast<char>(b);
    if (++used == 16) {
      out.append(right, 16);
      out += "|\n";
      used = 0;
    }
  }
  // A short last line is padded so its bar lines up: each missing byte takes three spaces, plus
  // the same extra space and bar a full line has. For 20 bytes this gives one full line and then a
  // line at offset 00000010 with 4 bytes and 12 padded slots.
  if (used > 0) {
    const size_t count = used;
    for (; used < 16; ++used) out += used == 7 ? "    " : used == 15 ? "    |" : "   ";
    out.append(right, count);
    out += "|\n";
  }
  return out;
}

// ---- digests ----

Result<crypto::Hash> resolveHashAlgorithm(SignatureAlgorithm algorithm) {
  // Only the four RSA algorithms resolve; DSA, ECDSA and Ed25519 algorithms fail here.
  if (algorithm == kSHA1withRSA) return crypto::Hash::kSha1;
  if (algorithm == kSHA256withRSA) return crypto::Hash::kSha256;
  if (algorithm == kSHA384withRSA) return crypto::Hash::kSha384;
  if (algorithm == kSHA512withRSA) return crypto::Hash::kSha512;
  return Fail(Format("Invalid signature algorithm %s for RSA key", algorithm));
}

Result<Bytes> ComputeRsaDigest(SignatureAlgorithm algorithm, ByteView data) {
  auto hash = resolveHashAlgorithm(algorithm);
  if (!hash) return Fail(hash.error());
  return crypto::Digest(*hash, data);
}

Result<Bytes> computeDsaDigest(SignatureAlgorithm algorithm, ByteView data) {
  if (algorithm != kSHA1withDSA) return Fail(Format("Invalid signature algorithm %s for DSA key", algorithm));
  return crypto::Digest(crypto::Hash::kSha1, data);
}

Result<Bytes> computeEcdsaDigest(std::string_view identifier, ByteView data) {
  // The hash follows the curve identifier, not any algorithm argument: P-224 and P-256 both use
  // SHA-256.
  if (identifier == kNistP224 || identifier == kNistP256) return crypto::Digest(crypto::Hash::kSha256, data);
  if (identifier == kNistP384) return crypto::Digest(crypto::Hash::kSha384, data);
  if (identifier == kNistP521) return crypto::Digest(crypto::Hash::kSha512, data);
  return Fail(Format("Invalid key type '%s' for ECDSA key", identifier));
}

// ---- RSA ----

RsaPublicKey::RsaPublicKey(BigInt n, RsaExponent e, NativeKey native, std::string id, std::string group_id,
                           std::string comment)
    : LabeledPublicKey(std::move(id), std::move(group_id), std::move(comment)),
      n_(std::move(n)),
      e_(e),
      native_(std::move(native)) {}

Result<Bytes> RsaPublicKey::Serialize() const {
  Bytes out;
  // The blob is the type string followed by the exponent and then the modulus.
  EncodeData(out, std::string_view("ssh-rsa"));
  if (auto st = SerializeOpenSshCert(out); !st) return Fail(st.error());
  return out;
}

Status RsaPublicKey::SerializeOpenSshCert(Bytes& out) const {
  // The exponent is written as its magnitude, so a negative word goes out positive.
  EncodeBigInt(out, exponentMagnitude(e_));
  EncodeBigInt(out, n_);
  return {};
}

// Key size is the bit length of the modulus.
int RsaPublicKey::Size() const { return bitLength(n_); }

Status RsaPublicKey::VerifyData(SignatureAlgorithm algorithm, ByteView data, ByteView signature) const {
  auto digest = ComputeRsaDigest(algorithm, data);
  if (!digest) return Fail(digest.error());
  // The hash is resolved a second time because the backend call needs it besides the digest; the
  // first lookup has already rejected non-RSA algorithms.
  auto hash = resolveHashAlgorithm(algorithm);
  if (!hash) return Fail(hash.error());
  if (!native_) return Fail("rsa: verification error");
  return crypto::RsaVerifyDigest(*native_, *hash, *digest, signature);
}

Status RsaPublicKey::VerifySsh(ByteView data, ByteView signature_blob) const {
  Reader in(signature_blob);
  auto type = readType(in);
  if (!type) return Fail(type.error());
  auto sig = DecodeDataView(in);
  if (!sig) return Fail(sig.error());
  SignatureAlgorithm algorithm;
  // The signature's own name, not the key, picks the hash; ssh-rsa means SHA-1.
  if (*type == "ssh-rsa") {
    algorithm = kSHA1withRSA;
  } else if (*type == "rsa-sha2-256") {
    algorithm = kSHA256withRSA;
  } else if (*type == "rsa-sha2-512") {
    algorithm = kSHA512withRSA;
  } else {
    return Fail(Format("Invalid signature type: %s", *type));
  }
  return VerifyData(algorithm, data, *sig);
}

std::string RsaPublicKey::String() const {
  // Printed as id (fingerprint), or as group:id (fingerprint) when a group is set.
  if (GroupID().empty()) return Format("%s (%s)", ID(), Fingerprint(*this));
  return Format("%s:%s (%s)", GroupID(), ID(), Fingerprint(*this));
}

std::shared_ptr<const RsaPublicKey> MakeRsaPublicKey(ByteView exponent, ByteView modulus, std::string_view id,
                                                     std::string_view group_id, std::string_view comment) {
  using U = std::make_unsigned_t<RsaExponent>;
  U acc = 0;
  // Folds the exponent bytes big-endian into the word, each new byte entering at the low end: 01
  // 00 01 gives 65537.
  for (uint8_t b : exponent) acc = static_cast<U>(static_cast<U>(acc << 8) | b);
  const auto e = static_cast<RsaExponent>(acc);
  BigInt n = BigInt::FromBytes(modulus);
  NativeKey native;
  // A zero or negative exponent, a zero modulus, or a backend refusal leaves native empty; the key
  // object is still returned, but its signatures never verify.
  if (e > 0 && !n.IsZero()) {
    BigInt e_mag = exponentMagnitude(e);
    if (auto key = crypto::RsaPublicKey(n.magnitude, e_mag.magnitude)) {
      native = std::make_shared<const crypto::Key>(std::move(*key));
    }
  }
  return std::make_shared<const RsaPublicKey>(std::move(n), e, std::move(native), str(id), str(group_id), str(comment));
}

Result<std::shared_ptr<const RsaPublicKey>> DecodeRsaPublicKey(ByteView blob, std::string_view id,
                                                               std::string_view group_id, std::string_view comment) {
  Reader in(blob);
  auto type = readType(in);
  if (!type) return Fail(type.error());
  if (*type != "ssh-rsa") {
    // The whole blob is logged as a hex dump before the error is returned.
    logging::Errorf("Invalid key type '%s' for RSA key:\n%s", *type, HexDump(blob));
    return Fail(Format("Invalid key type '%s'", *type));
  }
  // Exponent and modulus are taken as raw strings and interpreted by MakeRsaPublicKey, whereas the
  // DSA parameters go through DecodeBigInt.
  auto e = DecodeDataView(in);
  if (!e) return Fail(e.error());
  auto n = DecodeDataView(in);
  if (!n) return Fail(n.error());
  return MakeRsaPublicKey(*e, *n, id, group_id, comment);
}

// ---- DSA ----

DsaPublicKey::DsaPublicKey(BigInt p, BigInt q, BigInt g, BigInt y, NativeKey native, std::string id,
                           std::string group_id, std::string comment)
    : LabeledPublicKey(std::move(id), std::move(group_id), std::move(comment)),
      p_(std::move(p)),
      q_(std::move(q)),
      g_(std::move(g)),
      y_(std::move(y)),
      native_(std::move(native)) {}

Result<Bytes> DsaPublicKey::Serialize() const {
  Bytes out;
  EncodeData(out, std::string_view("ssh-dss"));
  if (auto st = SerializeOpenSshCert(out); !st) return Fail(st.error());
  return out;
}

Status DsaPublicKey::SerializeOpenSshCert(Bytes& out) const {
  EncodeBigInt(out, p_);
  EncodeBigInt(out, q_);
  EncodeBigInt(out, g_);
  EncodeBigInt(out, y_);
  return {};
}

int DsaPublicKey::Size() const { return bitLength(p_); }

Status DsaPublicKey::VerifyData(SignatureAlgorithm algorithm, ByteView data, ByteView signature) const {
  auto digest = computeDsaDigest(algorithm, data);
  if (!digest) return Fail(digest.error());
  if (!native_) return Fail("Invalid signature");
  // Splits the signature into two halves for r and s: a 40-byte signature gives 20 and 20, and an
  // odd length gives s the extra byte.
  const size_t half = signature.size() / 2;
  return crypto::DsaVerifyDigest(*native_, *digest, signature.first(half), signature.subspan(half));
}

Status DsaPublicKey::VerifySsh(ByteView data, ByteView signature_blob) const {
  Reader in(signature_blob);
  auto type = readType(in);
  if (!type) return Fail(type.error());
  if (*type != "ssh-dss") return Fail(Format("Invalid signature type: %s", *type));
  auto sig = DecodeDataView(in);
  if (!sig) return Fail(sig.error());
  return VerifyData(kSHA1withDSA, data, *sig);
}

std::shared_ptr<const DsaPublicKey> MakeDsaPublicKey(BigInt p, BigInt q, BigInt g, BigInt y, std::string_view id,
                                                     std::string_view group_id, std::string_view comment) {
  NativeKey native;
  // A backend refusal leaves native empty, so the key is kept but never verifies.
  if (auto key = crypto::DsaPublicKey(p.magnitude, q.magnitude, g.magnitude, y.magnitude)) {
    native = std::make_shared<const crypto::Key>(std::move(*key));
  }
  return std::make_shared<const DsaPublicKey>(std::move(p), std::move(q), std::move(g), std::move(y), std::move(native),
                                              str(id), str(group_id), str(comment));
}

Result<std::shared_ptr<const DsaPublicKey>> DecodeDsaPublicKey(ByteView blob, std::string_view id,
                                                               std::string_view group_id, std::string_view comment) {
  Reader in(blob);
  auto type = readType(in);
  if (!type) return Fail(type.error());
  if (*type != "ssh-dss") return Fail(Format("Invalid SSH DSA key type: %s", *type));
  // Four integers in wire order: p, q, g, y.
  std::array<BigInt, 4> v;
  for (auto& x : v) {
    auto r = DecodeBigInt(in);
    if (!r) return Fail(r.error());
    x = std::move(*r);
  }
  return MakeDsaPublicKey(std::move(v[0]), std::move(v[1]), std::move(v[2]), std::move(v[3]), id, group_id, comment);
}

// ---- ECDSA ----

EcdsaPublicKey::EcdsaPublicKey(std::string identifier, crypto::Curve curve, Bytes point, NativeKey native,
                               std::string id, std::string group_id, std::string comment)
    : LabeledPublicKey(std::move(id), std::move(group_id), std::move(comment)),
      ssh_type_(str(kEcdsaPrefix) + identifier),
      identifier_(std::move(identifier)),
      curve_(curve),
      point_(std::move(point)),
      native_(std::move(native)) {}

// Coordinates are returned only for an uncompressed point of 1 + 2w bytes, w being the curve's
// byte width. With w = 32 that is 65 bytes, with X at offsets 1 to 32 and Y at 33 to 64. Any other
// length yields an empty view.
ByteView EcdsaPublicKey::X() const {
  const size_t w = crypto::CurveByteWidth(curve_);
  return point_.size() == 1 + 2 * w ? ByteView(point_).subspan(1, w) : ByteView{};
}

ByteView EcdsaPublicKey::Y() const {
  const size_t w = crypto::CurveByteWidth(curve_);
  return point_.size() == 1 + 2 * w ? ByteView(point_).subspan(1 + w, w) : ByteView{};
}

Result<Bytes> EcdsaPublicKey::Serialize() const {
  Bytes out;
  EncodeData(out, ssh_type_);
  if (auto st = SerializeOpenSshCert(out); !st) return Fail(st.error());
  return out;
}

Status EcdsaPublicKey::SerializeOpenSshCert(Bytes& out) const {
  EncodeData(out, identifier_);
  EncodeData(out, point_);
  return {};
}

// Size comes from the curve, not from the stored point.
int EcdsaPublicKey::Size() const { return crypto::CurveBits(curve_); }

Status EcdsaPublicKey::VerifyData(SignatureAlgorithm, ByteView data, ByteView signature) const {
  // The algorithm argument is ignored; the curve identifier picks the hash.
  auto digest = computeEcdsaDigest(identifier_, data);
  if (!digest) return Fail(digest.error());
  // The signature bytes hold r and s as two SSH strings.
  Reader in(signature);
  auto r = DecodeDataView(in);
  if (!r) return Fail(r.error());
  auto s = DecodeDataView(in);
  if (!s) return Fail(s.error());
  if (!native_) return Fail("Invalid signature");
  return crypto::EcdsaVerifyDigest(*native_, *digest, *r, *s);
}

Status EcdsaPublicKey::VerifySsh(ByteView data, ByteView signature_blob) const {
  Reader in(signature_blob);
  auto type = readType(in);
  if (!type) return Fail(type.error());
  // The signature name must equal the full key type, such as ecdsa-sha2- followed by the
  // identifier.
  if (*type != ssh_type_) return Fail(Format("Invalid signature type: %s", *type));
  auto sig = DecodeDataView(in);
  if (!sig) return Fail(sig.error());
  return VerifyData(kSHA2withECDSA, data, *sig);
}

Result<std::shared_ptr<const EcdsaPublicKey>> makeEcdsaPublicKey(std::string_view identifier, ByteView point,
                                                                 std::string_view id, std::string_view group_id,
                                                                 std::string_view comment) {
  auto curve = CurveForEcdsaType(identifier);
  if (!curve) return Fail(Format("Unsupported ECDSA key type: %s", identifier));
  // Unlike RSA and DSA, a point the backend rejects is an error, so every ECDSA key this returns
  // carries a backend key.
  auto key = crypto::EcPublicKeyFromPoint(*curve, point);
  if (!key) {
    logging::Errorf("ECDSA point on %s does not decode: %s", identifier, key.error());
    return Fail(Format("Invalid ECDSA point for %s", identifier), key.error());
  }
  return std::make_shared<const EcdsaPublicKey>(str(identifier), *curve, Bytes(point.begin(), point.end()),
                                                std::make_shared<const crypto::Key>(std::move(*key)), str(id),
                                                str(group_id), str(comment));
}

Result<std::shared_ptr<const EcdsaPublicKey>> DecodeEcdsaPublicKey(ByteView blob, std::string_view id,
                                                                   std::string_view group_id,
                                                                   std::string_view comment) {
  Reader in(blob);
  auto type = readType(in);
  if (!type) return Fail(type.error());
  auto identifier = readType(in);
  if (!identifier) return Fail(identifier.error());
  auto point = DecodeDataView(in);
  if (!point) return Fail(point.error());
  // Identifier and point are read before the type is checked. The type's captured suffix must then
  // equal the identifier, so type ecdsa-sha2-nistp256 with identifier nistp384 fails.
  auto captured = matchEcdsaType(*type);
  if (!captured) return Fail(Format("Invalid ECDSA key type: %s", *type));
  if (*captured != *identifier) {
    return Fail(Format("ECDSA identifier %s does not match key type %s", *identifier, *type));
  }
  return makeEcdsaPublicKey(*identifier, *point, id, group_id, comment);
}

// ---- Ed25519 ----

Ed25519PublicKey::Ed25519PublicKey(Bytes key, NativeKey native, std::string id, std::string group_id,
                                   std::string comment)
    : LabeledPublicKey(std::move(id), std::move(group_id), std::move(comment)),
      key_(std::move(key)),
      native_(std::move(native)) {}

Result<Bytes> Ed25519PublicKey::Serialize() const {
  Bytes out;
  EncodeData(out, std::string_view("ssh-ed25519"));
  // The body is written here directly rather than through SerializeOpenSshCert, which fails for
  // this kind.
  EncodeData(out, key_);
  return out;
}

Status Ed25519PublicKey::SerializeOpenSshCert(Bytes&) const { return Fail("Not implemented"); }

Status Ed25519PublicKey::VerifyData(SignatureAlgorithm, ByteView data, ByteView signature) const {
  // Verifies only when there is a backend key and the raw key is 32 bytes; the algorithm argument
  // is ignored.
  if (!native_ || key_.size() != 32) return Fail("Data verification failed");
  return crypto::Ed25519Verify(*native_, data, signature);
}

Status Ed25519PublicKey::VerifySsh(ByteView data, ByteView signature_blob) const {
  Reader in(signature_blob);
  auto type = readType(in);
  if (!type) return Fail(type.error());
  if (*type != "ssh-ed25519") return Fail(Format("Invalid signature type: %s", *type));
  auto sig = DecodeDataView(in);
  if (!sig) return Fail(sig.error());
  return VerifyData(kSHA2withEd25519, data, *sig);
}

std::string Ed25519PublicKey::String() const {
  if (GroupID().empty()) return Format("%s (%s)", ID(), Fingerprint(*this));
  return Format("%s:%s (%s)", GroupID(), ID(), Fingerprint(*this));
}

Result<std::shared_ptr<const Ed25519PublicKey>> DecodeEd25519PublicKey(ByteView blob, std::string_view id,
                                                                       std::string_view group_id,
                                                                       std::string_view comment) {
  Reader in(blob);
  auto type = readType(in);
  if (!type) return Fail(type.error());
  if (*type != "ssh-ed25519") {
    logging::Errorf("Invalid key type '%s' for Ed25519 key:\n%s", *type, HexDump(blob));
    return Fail(Format("Invalid key type '%s'", *type));
  }
  auto raw = DecodeDataView(in);
  if (!raw) return Fail(raw.error());
  NativeKey native;
  // A key of any other length is kept as it is with no backend key, so it serializes but never
  // verifies.
  if (raw->size() == 32) {
    if (auto key = crypto::Ed25519PublicKey(*raw)) native = std::make_shared<const crypto::Key>(std::move(*key));
  }
  return std::make_shared<const Ed25519PublicKey>(Bytes(raw->begin(), raw->end()), std::move(native), str(id),
                                                  str(group_id), str(comment));
}

// ---- dispatch and helpers ----

Result<PublicKeyPtr> DecodePublicKey(ByteView blob, std::string_view id, std::string_view group_id,
                                     std::string_view comment) {
  Reader in(blob);
  // The type is read only to choose a decoder; each decoder starts again from the beginning of
  // blob.
  auto type = readType(in);
  if (!type) return Fail(type.error());
  // Turns a decoder's result for a concrete key class into the shared PublicKeyPtr result, passing
  // errors through unchanged.
  auto widen = [](auto r) -> Result<PublicKeyPtr> {
    if (!r) return Fail(r.error());
    return PublicKeyPtr(std::move(*r));
  };
  if (*type == "ssh-dss") return widen(DecodeDsaPublicKey(blob, id, group_id, comment));
  if (*type == "ssh-rsa") return widen(DecodeRsaPublicKey(blob, id, group_id, comment));
  if (*type == "ssh-ed25519") return widen(DecodeEd25519PublicKey(blob, id, group_id, comment));
  // The X.509 decoder is given no group_id.
  if (IsX509CertificateType(*type)) return DecodeX509CertificateKey(blob, id, comment);
  if (IsOpenSshCertificateType(*type)) return DecodeOpenSshCertificateKey(blob, id, group_id, comment);
  // The prefix test comes last so that the certificate types sharing the prefix are matched first.
  if (type->starts_with(kEcdsaPrefix)) return widen(DecodeEcdsaPublicKey(blob, id, group_id, comment));
  return Fail(Format("Unsupported public key type %s", *type));
}

Result<PublicKeyPtr> NewPublicKey(const crypto::Key& native, std::string_view id, std::string_view group_id,
                                  std::string_view comment) {
  // Only RSA backend keys can be wrapped; any other kind fails.
  if (native.Kind() != crypto::KeyKind::kRsa) {
    return Fail("Unsupported public key type " + native.TypeName());
  }
  auto parts = crypto::RsaPublicComponentsOf(native);
  if (!parts) return Fail(parts.error());
  return PublicKeyPtr(MakeRsaPublicKey(parts->e, parts->n, id, group_id, comment));
}

std::string Fingerprint(const PublicKey& key) {
  auto blob = key.Serialize();
  // A key that cannot serialize is a fatal error here, not a returned one.
  if (!blob) logging::Fatalf("%s", blob.error());
  // The fingerprint is SHA256: followed by the SHA-256 of the serialized blob in
  // misc::RawStdEncoding.
  return "SHA256:" + misc::RawStdEncoding.EncodeToString(crypto::Digest(crypto::Hash::kSha256, *blob));
}

Bytes EncodeIdentityEntry(ByteView key_blob, std::string_view comment) {
  Bytes out;
  out.reserve(8 + key_blob.size() + comment.size());
  // An agent identity entry is the key blob as one SSH string, followed by the comment as another.
  EncodeData(out, key_blob);
  EncodeData(out, comment);
  return out;
}

Result<Bytes> AgentSerializePublicKey(const PublicKey& key) {
  auto blob = key.Serialize();
  if (!blob) return Fail(blob.error());
  // The comment written is the key's own Comment label.
  return EncodeIdentityEntry(*blob, key.Comment());
}

}  // namespace zelvo::secsh
