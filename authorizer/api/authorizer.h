#pragma once
// Request authorizers: each adds the "Authorization" header to a request for
// the authorizer service.
//
// Authorizers hold no mutable state once made (the two setters of
// PasswordAuthorizer are for set-up, before the value is shared) and may sign
// on several threads at once; programs share one value among all requests as
// a shared_ptr<const Authorizer>. AgentAuthorizer relies on its TokenProvider
// to guard the token.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/secsh/wire/wire.h"
#include "lib/utils/http/http.h"

namespace zelvo::api {

class Authorizer {
 public:
  virtual ~Authorizer() = default;
  // Adds one more "Authorization" value to `request`. A failure adds nothing
  // and means the request must not be sent.
  virtual Status Sign(http::Request& request) const = 0;
};

using AuthorizerPtr = std::shared_ptr<const Authorizer>;

// What LoginChallenge reports: the texts to show and whether the answer may be echoed.
struct LoginChallengeInfo {
  std::string Instruction;
  std::string Challenge;
  bool Echo = false;
};

// The login source behind AgentAuthorizer. Implementations guard their own
// state: callers use one value from several threads.
class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  // A current access token, or an error when the user is not logged in.
  virtual Result<std::string> GetBearerToken() = 0;
  // Success: logged in; ErrChallengeResponseRequired(): a challenge waits;
  // any other error: the login failed (its text is shown to the user).
  virtual zelvo::Status Login(std::string_view username, std::string_view password) = 0;
  virtual Result<LoginChallengeInfo> LoginChallenge() = 0;
  // The same three outcomes as Login; a further challenge may follow.
  virtual zelvo::Status LoginChallengeResponse(std::string_view answer) = 0;
  // Forgets the login; callers ignore the error.
  virtual zelvo::Status Logout() = 0;
  // Success when the login is good; ErrNoAccessToken() or ErrAccessTokenExpired() otherwise.
  virtual zelvo::Status Status() = 0;
};

// "Basic " and the unpadded standard base64 of user name ":" password.
class PasswordAuthorizer final : public Authorizer {
 public:
  PasswordAuthorizer(std::string username, std::string password);
  ~PasswordAuthorizer() override;
  void SetUsername(std::string username) { username_ = std::move(username); }
  void SetPassword(std::string password);
  zelvo::Status Sign(http::Request& request) const override;

 private:
  std::string username_;
  std::string password_;
};

// "Bearer " and the trimmed standard output of the single-sign-on program,
// started on every request with "-config" and the configuration text.
class SsoAgentAuthorizer final : public Authorizer {
 public:
  // A usable value holds exactly two parts: the program and its configuration.
  explicit SsoAgentAuthorizer(std::vector<std::string> parts) : parts_(std::move(parts)) {}
  const std::vector<std::string>& Parts() const { return parts_; }
  zelvo::Status Sign(http::Request& request) const override;

 private:
  std::vector<std::string> parts_;
};

// "Bearer " and the unpadded base64 of a statement about an account, signed
// with the gateway signer's secret.
class GatewayAuthorizer final : public Authorizer {
 public:
  GatewayAuthorizer(std::string signer_id, Bytes secret, std::string username, std::string username_source,
                    std::string username_source_id, std::string target_username, std::string target_hostname);
  ~GatewayAuthorizer() override;
  GatewayAuthorizer(const GatewayAuthorizer&) = default;
  GatewayAuthorizer& operator=(const GatewayAuthorizer&) = default;
  zelvo::Status Sign(http::Request& request) const override;

 private:
  std::string signerID_;
  Bytes secret_;
  std::string username_;
  std::string usernameSource_;
  std::string usernameSourceID_;
  std::string targetUsername_;
  std::string targetHostname_;
};

// "Bearer " and the unpadded base64 of an unsigned statement that carries the
// provider's access token.
class AgentAuthorizer final : public Authorizer {
 public:
  explicit AgentAuthorizer(std::shared_ptr<TokenProvider> provider) : provider_(std::move(provider)) {}
  const std::shared_ptr<TokenProvider>& GetTokenProvider() const { return provider_; }
  zelvo::Status Sign(http::Request& request) const override;

 private:
  std::shared_ptr<TokenProvider> provider_;
};

std::shared_ptr<PasswordAuthorizer> NewPasswordAuthorizer(std::string username, std::string password);
std::shared_ptr<SsoAgentAuthorizer> NewSsoAgentAuthorizer(std::vector<std::string> parts);
std::shared_ptr<AgentAuthorizer> NewAgentAuthorizer(std::shared_ptr<TokenProvider> provider);
// The token provider's Status when `authorizer` is an AgentAuthorizer with a
// provider; no error for any other authorizer and for none.
zelvo::Status LoginStatus(const Authorizer* authorizer);
// Decodes the secret as standard base64 with its "="; the decoder's error is returned unchanged.
Result<std::shared_ptr<GatewayAuthorizer>> NewGatewayAuthorizer(std::string signer_id, std::string_view secret_base64,
                                                                std::string username, std::string username_source,
                                                                std::string username_source_id,
                                                                std::string target_username,
                                                                std::string target_hostname);

}  // namespace zelvo::api
