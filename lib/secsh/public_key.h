#pragma once
// SSH public keys of four kinds (RSA, DSA, ECDSA on the NIST curves, Ed25519):
// blob decoding and serialisation, fingerprints, identity entries and
// signature verification.
//
// Every key carries three labels that are part of no encoding (id, group id,
// comment). Keys are immutable once made and safe to read from any number of
// threads; copies share one backend key object.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/secsh/crypto/crypto.h"
#include "lib/secsh/wire/wire.h"

// Width of the RSA public exponent word: 64 bits on Unix, 32 for the Windows build.
#ifndef ZELVO_RSA_EXPONENT_BITS
#define ZELVO_RSA_EXPONENT_BITS 64
#endif

namespace zelvo::secsh {

// Signature schemes, as texts: callers may pass any text, and messages print it.
using SignatureAlgorithm = std::string_view;
inline constexpr std::string_view kSHA1withRSA = "SHA1withRSA";
inline constexpr std::string_view kSHA256withRSA = "SHA256withRSA";
inline constexpr std::string_view kSHA384withRSA = "SHA384withRSA";
inline constexpr std::string_view kSHA512withRSA = "SHA512withRSA";
inline constexpr std::string_view kSHA1withDSA = "SHA1withDSA";
inline constexpr std::string_view kSHA2withECDSA = "SHA2withECDSA";
inline constexpr std::string_view kSHA2withEd25519 = "SHA2withEd25519";

// ECDSA curve identifiers, as texts.
using EcdsaType = std::string_view;
inline constexpr std::string_view kNistP224 = "nistp224";
inline constexpr std::string_view kNistP256 = "nistp256";
inline constexpr std::string_view kNistP384 = "nistp384";
inline constexpr std::string_view kNistP521 = "nistp521";

// The curve an identifier names, or nullopt for any other text.
std::optional<crypto::Curve> CurveForEcdsaType(std::string_view identifier);

#if ZELVO_RSA_EXPONENT_BITS == 32
using RsaExponent = int32_t;
#else
using RsaExponent = int64_t;
#endif

// The backend key object behind a key, for callers that hand it to the backend.
using NativeKey = std::shared_ptr<const crypto::Key>;

class PublicKey {
 public:
  virtual ~PublicKey() = default;
  virtual const std::string& Comment() const = 0;
  virtual const std::string& GroupID() const = 0;
  virtual const std::string& ID() const = 0;
  // May be null when the blob's numbers do not make a usable backend key.
  virtual NativeKey Native() const = 0;
  // The SSH key blob.
  virtual Result<Bytes> Serialize() const = 0;
  // Appends the key fields of an OpenSSH certificate body (no type name).
  virtual Status SerializeOpenSshCert(Bytes& out) const = 0;
  virtual int Size() const = 0;
  virtual std::string Type() const = 0;
  virtual Status VerifyData(SignatureAlgorithm algorithm, ByteView data, ByteView signature) const = 0;
  // Verifies an SSH signature blob (string type, string signature bytes).
  virtual Status VerifySsh(ByteView data, ByteView signature_blob) const = 0;
};

using PublicKeyPtr = std::shared_ptr<const PublicKey>;

// The three labels that every kind carries beside its key material.
class LabeledPublicKey : public PublicKey {
 public:
  const std::string& Comment() const override { return comment_; }
  const std::string& GroupID() const override { return group_id_; }
  const std::string& ID() const override { return id_; }

 protected:
  LabeledPublicKey(std::string id, std::string group_id, std::string comment)
      : id_(std::move(id)), group_id_(std::move(group_id)), comment_(std::move(comment)) {}

 private:
  std::string id_, group_id_, comment_;
};

class RsaPublicKey final : public LabeledPublicKey {
 public:
  RsaPublicKey(BigInt n, RsaExponent e, NativeKey native, std::string id, std::string group_id, std::string comment);
  const BigInt& N() const { return n_; }
  RsaExponent E() const { return e_; }

  NativeKey Native() const override { return native_; }
  Result<Bytes> Serialize() const override;
  Status SerializeOpenSshCert(Bytes& out) const override;
  int Size() const override;
  std::string Type() const override { return "ssh-rsa"; }
  Status VerifyData(SignatureAlgorithm algorithm, ByteView data, ByteView signature) const override;
  Status VerifySsh(ByteView data, ByteView signature_blob) const override;
  // "id (fingerprint)" or "group:id (fingerprint)".
  std::string String() const;

 private:
  BigInt n_;
  RsaExponent e_;
  NativeKey native_;
};

class DsaPublicKey final : public LabeledPublicKey {
 public:
  DsaPublicKey(BigInt p, BigInt q, BigInt g, BigInt y, NativeKey native, std::string id, std::string group_id,
               std::string comment);
  const BigInt& P() const { return p_; }
  const BigInt& Q() const { return q_; }
  const BigInt& G() const { return g_; }
  const BigInt& Y() const { return y_; }

  NativeKey Native() const override { return native_; }
  Result<Bytes> Serialize() const override;
  Status SerializeOpenSshCert(Bytes& out) const override;
  int Size() const override;
  std::string Type() const override { return "ssh-dss"; }
  Status VerifyData(SignatureAlgorithm algorithm, ByteView data, ByteView signature) const override;
  Status VerifySsh(ByteView data, ByteView signature_blob) const override;

 private:
  BigInt p_, q_, g_, y_;
  NativeKey native_;
};

class EcdsaPublicKey final : public LabeledPublicKey {
 public:
  // `point` is the uncompressed point (0x04 || X || Y) on `curve`.
  EcdsaPublicKey(std::string identifier, crypto::Curve curve, Bytes point, NativeKey native, std::string id,
                 std::string group_id, std::string comment);
  const std::string& Identifier() const { return identifier_; }
  crypto::Curve Curve() const { return curve_; }
  const Bytes& Point() const { return point_; }
  ByteView X() const;
  ByteView Y() const;

  NativeKey Native() const override { return native_; }
  Result<Bytes> Serialize() const override;
  Status SerializeOpenSshCert(Bytes& out) const override;
  int Size() const override;
  std::string Type() const override { return ssh_type_; }
  Status VerifyData(SignatureAlgorithm algorithm, ByteView data, ByteView signature) const override;
  Status VerifySsh(ByteView data, ByteView signature_blob) const override;

 private:
  std::string ssh_type_, identifier_;
  crypto::Curve curve_;
  Bytes point_;
  NativeKey native_;
};

class Ed25519PublicKey final : public LabeledPublicKey {
 public:
  // `key` is kept as received; `native` is null unless it is 32 bytes.
  Ed25519PublicKey(Bytes key, NativeKey native, std::string id, std::string group_id, std::string comment);
  const Bytes& Key() const { return key_; }

  NativeKey Native() const override { return native_; }
  Result<Bytes> Serialize() const override;
  Status SerializeOpenSshCert(Bytes& out) const override;
  int Size() const override { return 256; }
  std::string Type() const override { return "ssh-ed25519"; }
  Status VerifyData(SignatureAlgorithm algorithm, ByteView data, ByteView signature) const override;
  Status VerifySsh(ByteView data, ByteView signature_blob) const override;
  std::string String() const;

 private:
  Bytes key_;
  NativeKey native_;
};

// Decodes a key blob of any supported type, certificates included (their
// subject key is returned). The labels go to the kind's decoder unchanged.
Result<PublicKeyPtr> DecodePublicKey(ByteView blob, std::string_view id, std::string_view group_id,
                                     std::string_view comment);
Result<std::shared_ptr<const RsaPublicKey>> DecodeRsaPublicKey(ByteView blob, std::string_view id,
                                                               std::string_view group_id, std::string_view comment);
Result<std::shared_ptr<const DsaPublicKey>> DecodeDsaPublicKey(ByteView blob, std::string_view id,
                                                               std::string_view group_id, std::string_view comment);
Result<std::shared_ptr<const EcdsaPublicKey>> DecodeEcdsaPublicKey(ByteView blob, std::string_view id,
                                                                   std::string_view group_id, std::string_view comment);
Result<std::shared_ptr<const Ed25519PublicKey>> DecodeEd25519PublicKey(ByteView blob, std::string_view id,
                                                                       std::string_view group_id,
                                                                       std::string_view comment);

// N from the modulus bytes; E accumulated big-endian into the exponent word,
// so only the last bytes of a longer exponent count.
std::shared_ptr<const RsaPublicKey> MakeRsaPublicKey(ByteView exponent, ByteView modulus, std::string_view id,
                                                     std::string_view group_id, std::string_view comment);
// A DSA key from its four numbers (certificate decoding uses it).
std::shared_ptr<const DsaPublicKey> MakeDsaPublicKey(BigInt p, BigInt q, BigInt g, BigInt y, std::string_view id,
                                                     std::string_view group_id, std::string_view comment);
// Wraps a backend key; only RSA keys are supported.
Result<PublicKeyPtr> NewPublicKey(const crypto::Key& native, std::string_view id, std::string_view group_id,
                                  std::string_view comment);

// "SHA256:" and the unpadded base64 SHA-256 of the key blob. Total for every decoded key.
std::string Fingerprint(const PublicKey& key);
// The agent identity entry: string key blob, string comment.
Bytes EncodeIdentityEntry(ByteView key_blob, std::string_view comment);
// The identity entry of the key with its own blob and comment.
Result<Bytes> AgentSerializePublicKey(const PublicKey& key);

Result<Bytes> ComputeRsaDigest(SignatureAlgorithm algorithm, ByteView data);

// The conventional hex dump: offset, two groups of eight bytes, printable characters between bars.
std::string HexDump(ByteView data);

}  // namespace zelvo::secsh
