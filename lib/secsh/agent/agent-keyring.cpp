/*
 * Keeps private keys in one map shared by every copy of a Context, keyed by the fingerprint of
 * each key's public half, so any public key with the same fingerprint finds the filed key.
 * SshProxyKey implements the private-key interface, but only SignData works. It maps the algorithm
 * to an SSH signature type and reports a failed login status to the callback without stopping. It
 * then sends the data to the API client's principal-key sign call and unwraps the signature from
 * the answer. The other signing and export calls fail with a fixed message.
 */
#include "lib/secsh/agent/agent-keyring.h"

#include "lib/base/diaglog.h"

namespace zelvo::agent {

// The map is allocated once, here; copying a Context copies only the shared_ptr, so every copy
// files into and reads from the same map.
Context::Context() : keys_(std::make_shared<std::unordered_map<std::string, secsh::PrivateKeyPtr>>()) {}

Context NewContext() { return Context(); }

void Context::AddPrivateKey(secsh::PrivateKeyPtr key) {
  // A null key, or one whose public half is null, is dropped silently and nothing is filed.
  if (!key) return;
  const secsh::PublicKeyPtr pub = key->PublicKey();
  if (!pub) return;
  (*keys_)[secsh::Fingerprint(*pub)] = std::move(key);
}

secsh::PrivateKeyPtr Context::LookupKey(const secsh::PublicKey& key) const {
  // The fingerprint is recomputed from the given key on each lookup; the filed key stays in the
  // map and the caller gets another shared handle.
  auto it = keys_->find(secsh::Fingerprint(key));
  if (it == keys_->end()) return nullptr;
  return it->second;
}

// The function-local static is built once, on first call. Its Sign returns an empty Status and
// leaves the request untouched.
const api::Authorizer& NoAuthorizer() {
  class none final : public api::Authorizer {
   public:
    Status Sign(http::Request&) const override { return {}; }
  };
  static const none instance;
  return instance;
}

SshProxyKey::SshProxyKey(std::shared_ptr<const api::Client> api_client, api::AuthorizerPtr authorizer,
                         LoginErrorCallback login_error, std::string id, std::string group_id,
                         secsh::PublicKeyPtr public_key, http::CancelCheck cancelled)
    : apiClient_(std::move(api_client)),
      authorizer_(std::move(authorizer)),
      loginError_(std::move(login_error)),
      id_(std::move(id)),
      groupID_(std::move(group_id)),
      publicKey_(std::move(public_key)),
      cancelled_(std::move(cancelled)) {}

Result<Bytes> SshProxyKey::MarshalASN1() const { return Fail("MarshalASN1 not supported"); }

secsh::NativeKey SshProxyKey::Public() const { return publicKey_ ? publicKey_->Native() : nullptr; }

Result<Bytes> SshProxyKey::Sign(secsh::RandomSource*, ByteView, const secsh::SignerOpts&) const {
  return Fail("Sign not supported");
}

Result<Bytes> SshProxyKey::SignHash(secsh::SignatureAlgorithm, ByteView) const {
  return Fail("SignHash not supported");
}

Result<Bytes> SshProxyKey::SignSsh(ByteView) const { return Fail("SignSsh not supported"); }

Result<Bytes> SshProxyKey::SignData(secsh::SignatureAlgorithm algorithm, ByteView data) const {
  std::string sig_type;
  // Only the two RSA SHA-2 algorithms get an explicit name. Any other algorithm, SHA-1 with RSA
  // included, sends the key's own type, for example "ssh-rsa" or "ecdsa-sha2-nistp384".
  if (algorithm == secsh::kSHA256withRSA) {
    sig_type = "rsa-sha2-256";
  } else if (algorithm == secsh::kSHA512withRSA) {
    sig_type = "rsa-sha2-512";
  } else {
    sig_type = publicKey_->Type();
  }
  // A bad login status is only reported, and signing goes on. The callback runs only when both the
  // shared pointer and the function it holds are non-empty.
  if (auto st = api::LoginStatus(authorizer_.get()); !st) {
    if (loginError_ && *loginError_) (*loginError_)(st.error());
  }
  diag::Printf("Calling CA to sign with principal key '%s:%s' signature type '%s'", groupID_, id_, sig_type);
  // With no authorizer, NoAuthorizer is used, so the request carries no Authorization header.
  auto answer = apiClient_->SignWithPrincipalKey(id_, groupID_, *publicKey_, sig_type, data,
                                                 authorizer_ ? *authorizer_ : NoAuthorizer(), cancelled_);
  if (!answer) return Fail(answer.error());
  // The answer is two SSH strings: a type name, read only to move the reader past it, then the
  // signature bytes, which are returned. A missing or short second string fails with the reader's
  // error.
  secsh::Reader in(*answer);
  auto name = secsh::DecodeDataView(in);
  if (!name) return Fail(name.error());
  auto signature = secsh::DecodeData(in);
  if (!signature) return Fail(signature.error());
  return signature;
}

}  // namespace zelvo::agent
