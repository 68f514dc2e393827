/*
 * Builds SSH signatures from any PrivateKey. SignSsh picks the signature algorithm and wire name
 * from the key's public type and the requested type, signs through the key's SignData and wraps
 * the result with SshSignatureBlob. The two wipe helpers zero integer bytes in place.
 */
#include "lib/secsh/private_key.h"

#include <algorithm>

#include "lib/base/format.h"
#include "lib/base/secure-wipe.h"

namespace zelvo::secsh {

Bytes SshSignatureBlob(std::string_view name, ByteView signature) {
  Bytes out;
  // Room for two 4-byte length prefixes plus both payloads.
  out.reserve(8 + name.size() + signature.size());
  EncodeData(out, name);
  EncodeData(out, signature);
  return out;
}

Result<Bytes> SignSsh(const PrivateKey& key, std::string_view requested_type, ByteView data) {
  const PublicKeyPtr pub = key.PublicKey();
  const std::string key_type = pub ? pub->Type() : std::string();
  SignatureAlgorithm algorithm;
  std::string name;
  // A key with no public half gets an empty type and fails at this check.
  const bool known = key_type == "ssh-rsa" || key_type == "ssh-ed25519" || key_type == "ssh-dss" ||
                     key_type.starts_with("ecdsa-sha2-");
  if (!known) return Fail(Format("Unsupported key type %s", key_type));
  if (key_type == "ssh-rsa") {
    if (requested_type == "rsa-sha2-256") {
      algorithm = kSHA256withRSA;
      name = "rsa-sha2-256";
    } else if (requested_type == "rsa-sha2-512") {
      algorithm = kSHA512withRSA;
      name = "rsa-sha2-512";
    } else if (requested_type == "ssh-rsa" || requested_type.empty()) {
      algorithm = kSHA1withRSA;
      name = "ssh-rsa";
    }
  } else if (requested_type == key_type || requested_type.empty()) {
    name = key_type;
    // Every ecdsa-sha2- type maps to the same kSHA2withECDSA, whatever the curve.
    algorithm = key_type == "ssh-ed25519" ? kSHA2withEd25519 : key_type == "ssh-dss" ? kSHA1withDSA : kSHA2withECDSA;
  }
  if (name.empty()) {
    return Fail(Format("Key %s does not support signature type %s", key_type, requested_type));
  }
  auto sig = key.SignData(algorithm, data);
  if (!sig) return Fail("Failed to sign data", sig.error());
  return SshSignatureBlob(name, *sig);
}

// Only the bytes are zeroed; the magnitude keeps its length.
void wipeBigInt(BigInt& v) { SecureWipe(v.magnitude.data(), v.magnitude.size()); }

void wipeBigIntArray(std::span<BigInt> values) {
  for (auto& v : values) wipeBigInt(v);
}

}  // namespace zelvo::secsh
