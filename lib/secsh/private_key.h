#pragma once
// Signing keys: the PrivateKey interface every signing key implements, and
// the package-level SignSsh through which the agent answers every sign
// request whatever kind of key signs.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/secsh/crypto/crypto.h"
#include "lib/secsh/public_key.h"
#include "lib/secsh/wire/wire.h"

namespace zelvo::secsh {

// A caller-supplied random source for the standard signer form. The backend
// draws from its own cryptographic source, so implementations may ignore it.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual Status Read(std::span<uint8_t> out) = 0;
};

// Options of the standard signer operation: the hash that made the digest
// (none for a key that signs data itself) and whether to use RSASSA-PSS.
struct SignerOpts {
  std::optional<crypto::Hash> hash;
  bool pss = false;
  int pss_salt_length = -1;  // < 0: as long as the digest
};

class PrivateKey {
 public:
  virtual ~PrivateKey() = default;
  // DER encoding of the private key.
  virtual Result<Bytes> MarshalASN1() const = 0;
  // The public half as a backend key object.
  virtual NativeKey Public() const = 0;
  // The public half with the key's three labels.
  virtual PublicKeyPtr PublicKey() const = 0;
  // The standard signer operation over a digest.
  virtual Result<Bytes> Sign(RandomSource* rand, ByteView digest, const SignerOpts& opts) const = 0;
  // Hashes the data for the algorithm and signs the digest.
  virtual Result<Bytes> SignData(SignatureAlgorithm algorithm, ByteView data) const = 0;
  // Signs a digest the caller made.
  virtual Result<Bytes> SignHash(SignatureAlgorithm algorithm, ByteView digest) const = 0;
  // Signs with the key's own default algorithm; the result is an SSH signature blob.
  virtual Result<Bytes> SignSsh(ByteView data) const = 0;
  // Destroys the secret numbers of this key and of every copy. Must not run
  // while another thread signs with the key.
  virtual void Wipe() = 0;
};

using PrivateKeyPtr = std::shared_ptr<PrivateKey>;

// Signs `data` with `key` for the requested SSH signature type (may be empty:
// the key's own type) and returns the SSH signature blob.
Result<Bytes> SignSsh(const PrivateKey& key, std::string_view requested_type, ByteView data);

// The SSH signature blob: string name, string signature bytes.
Bytes SshSignatureBlob(std::string_view name, ByteView signature);

// Overwrites the integer's bytes with zero in place.
void wipeBigInt(BigInt& v);
void wipeBigIntArray(std::span<BigInt> values);

}  // namespace zelvo::secsh
