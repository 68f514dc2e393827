#pragma once
// The keyring: private keys filed under the fingerprint of their public half,
// and SshProxyKey, the server-backed key whose private half stays on the
// server.
//
// A Context is a handle: copies refer to one map. It has no lock; one task
// uses a keyring at a time (its connection's task in the daemon). It also
// carries how to tell that its client has gone, which each copy keeps for
// itself. An SshProxyKey is immutable and holds no private material.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "authorizer/api/authorizer.h"
#include "authorizer/api/client.h"
#include "lib/base/error.h"
#include "lib/secsh/private_key.h"
#include "lib/secsh/public_key.h"
#include "lib/secsh/wire/wire.h"

namespace zelvo::agent {

class Context {
 public:
  Context();
  // Files `key` under the fingerprint of its public half, replacing any key
  // filed there before. A key without a public half is not filed.
  void AddPrivateKey(secsh::PrivateKeyPtr key);
  // The key filed under `key`'s fingerprint, or null.
  secsh::PrivateKeyPtr LookupKey(const secsh::PublicKey& key) const;
  size_t Size() const { return keys_->size(); }

  // True once the client that the keyring serves can no longer receive an
  // answer. The server calls of requests whose only outcome is their answer
  // (identities, health check, status, principal-key signs) stop then; requests that change the
  // agent's state run to their end. Unset: the client never goes.
  void SetClientGone(http::CancelCheck gone) { clientGone_ = std::move(gone); }
  const http::CancelCheck& ClientGone() const { return clientGone_; }

  // Set once the client has bound the connection as one that an SSH client
  // forwards to a remote host; it is never cleared. Each copy keeps its own.
  void MarkForwarded() { forwarded_ = true; }
  bool Forwarded() const { return forwarded_; }

 private:
  std::shared_ptr<std::unordered_map<std::string, secsh::PrivateKeyPtr>> keys_;
  http::CancelCheck clientGone_;
  bool forwarded_ = false;
};

// An empty keyring.
Context NewContext();

// The authorizer of a request made without credentials: it adds no header.
const api::Authorizer& NoAuthorizer();

// A principal key whose signatures the authorizer service makes. It keeps
// shared handles to the API client, the request authorizer of the identities
// request that reported it and the login-error callback (null when none is
// installed), so it stays usable after the agent state is rebuilt.
class SshProxyKey final : public secsh::PrivateKey {
 public:
  using LoginErrorCallback = std::shared_ptr<const std::function<void(const Error&)>>;

  SshProxyKey(std::shared_ptr<const api::Client> api_client, api::AuthorizerPtr authorizer,
              LoginErrorCallback login_error, std::string id, std::string group_id, secsh::PublicKeyPtr public_key,
              http::CancelCheck cancelled = {});

  Result<Bytes> MarshalASN1() const override;
  secsh::NativeKey Public() const override;
  secsh::PublicKeyPtr PublicKey() const override { return publicKey_; }
  Result<Bytes> Sign(secsh::RandomSource* rand, ByteView digest, const secsh::SignerOpts& opts) const override;
  // Asks the server to sign `data`; returns the bare signature bytes of its answer.
  Result<Bytes> SignData(secsh::SignatureAlgorithm algorithm, ByteView data) const override;
  Result<Bytes> SignHash(secsh::SignatureAlgorithm algorithm, ByteView digest) const override;
  Result<Bytes> SignSsh(ByteView data) const override;
  void Wipe() override {}

  const std::string& ID() const { return id_; }
  const std::string& GroupID() const { return groupID_; }
  const api::AuthorizerPtr& Authorizer() const { return authorizer_; }

 private:
  std::shared_ptr<const api::Client> apiClient_;
  api::AuthorizerPtr authorizer_;
  LoginErrorCallback loginError_;
  std::string id_;
  std::string groupID_;
  secsh::PublicKeyPtr publicKey_;
  http::CancelCheck cancelled_;  // the sign call is given up when this says so (its client has gone)
};

}  // namespace zelvo::agent
