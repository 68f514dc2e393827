#pragma once
// The OAuth 2 login client of an agent: the authorization-code flow with
// PKCE against the server's auth service, without a browser (password login,
// any number of multi-factor challenges), and the access token that it keeps
// fresh for the request authorizer, the REST client and the tunnels.
//
// Ownership: built by the program's start-up code and shared (shared_ptr) by
// the REST client and the agent's request authorizer; it keeps its HTTPS
// client alive.
// Thread-safety: one lock guards the token, the login in progress and the
// PKCE pair, and every operation holds it for its whole run, server requests
// included. So a due refresh happens once when several tasks ask for the
// bearer token together, and an asker waits for a login or refresh to end.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "authorizer/api/authorizer.h"
#include "lib/base/error.h"
#include "lib/base/mutex.h"
#include "lib/utils/http/http.h"
#include "lib/utils/json/json.h"

namespace zelvo::agent {

class AgentHttpsClient;

// The OAuth 2 error body of the auth service, read for status 400 replies.
struct ErrorResponse {
  std::string Error;
  std::string ErrorDescription;
  std::string ErrorURI;

  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("error", s.Error, json::kOmitEmpty);
    v("error_description", s.ErrorDescription, json::kOmitEmpty);
    v("error_uri", s.ErrorURI, json::kOmitEmpty);
  }
};

class AgentOAUTHClient final : public api::TokenProvider {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // How long before its expiry a token is refreshed.
  static constexpr std::chrono::seconds kExpiryMargin{60};
  // After a failed refresh the next one waits this long, doubling with each
  // further failure up to the longest wait; the held token serves meanwhile.
  // Once it has expired it serves no request, so a server that recovers is
  // tried again soon: no wait is then longer than kRefreshLongestWaitExpired.
  static constexpr std::chrono::seconds kRefreshFirstWait{1};
  static constexpr std::chrono::seconds kRefreshLongestWait{60};
  static constexpr std::chrono::seconds kRefreshLongestWaitExpired{10};

  AgentOAUTHClient(std::shared_ptr<AgentHttpsClient> httpsClient, std::string clientId, std::string clientSecret,
                   std::string redirectURI, std::string pkceChallengeMethod);
  ~AgentOAUTHClient() override;
  AgentOAUTHClient(const AgentOAUTHClient&) = delete;
  AgentOAUTHClient& operator=(const AgentOAUTHClient&) = delete;

  // The current access token, refreshed first when it is due; an expired
  // token is still returned (with a logged warning). ErrNoAccessToken() when
  // none is held or its type is not bearer.
  Result<std::string> GetBearerToken() override;
  // A full login; ErrChallengeResponseRequired() when an answer is needed.
  zelvo::Status Login(std::string_view username, std::string_view password) override;
  // The pending challenge, or "No challenge".
  Result<api::LoginChallengeInfo> LoginChallenge() override;
  // Sends the answer; ErrChallengeResponseRequired() again for a further one.
  zelvo::Status LoginChallengeResponse(std::string_view answer) override;
  // Forgets the token and any login in progress; sends nothing.
  zelvo::Status Logout() override;
  // Success while a bearer token is held and not expired; else
  // ErrNoAccessToken() or ErrAccessTokenExpired(). May refresh.
  zelvo::Status Status() override;

  // A log rendering without secrets (no client secret, verifier, state or tokens).
  std::string String() const;

  // Replaces the clock that token expiry is measured with (tests).
  void SetClock(Clock clock);

 private:
  struct loginRequest {
    std::string ChallengeResponse;
    std::string State;
    std::string LoginToken;
  };
  struct loginChallenge {
    std::string Instruction;
    std::string Challenge;
    bool Echo = false;
    std::string LoginToken;
  };
  struct accessToken {
    std::string token;
    std::string tokenType;
    std::string refreshToken;
    std::chrono::system_clock::time_point expires;
    std::chrono::seconds expiryMargin = kExpiryMargin;
  };
  // A failed step; `internal` marks causes that users see only as a fixed text.
  struct stepError {
    Error error;
    bool internal = false;
  };
  template <typename T>
  using stepResult = std::expected<T, stepError>;
  // What a login step gave: an authorization code with its state, or a challenge.
  struct loginOutcome {
    std::string code;
    std::string state;
    std::optional<loginChallenge> challenge;
  };

  stepResult<std::string> oauthAuthorize(const std::string& state) REQUIRES(mu_);
  stepResult<loginOutcome> login(const std::string& loginToken, std::string_view username, std::string_view password,
                                 std::string_view answer) REQUIRES(mu_);
  stepResult<accessToken> oauthToken(const std::string& replyState, const std::string& storedState,
                                     const std::string& code) REQUIRES(mu_);
  stepResult<void> refresh() REQUIRES(mu_);
  // False while the wait after a failed refresh runs (the shorter one once the
  // held token has expired).
  bool refreshMayRun(std::chrono::system_clock::time_point now) const REQUIRES(mu_);
  void noteRefreshFailure() REQUIRES(mu_);
  Result<std::string> bearerTokenLocked() REQUIRES(mu_);
  zelvo::Status finishLoginStep(std::string_view username, std::string_view password, std::string_view answer)
      REQUIRES(mu_);
  void resetLoginState() REQUIRES(mu_);
  http::Request newRequest(std::string_view method, std::string_view path) const;
  static Error decodeErrorResponse(const http::Response& response, const Error& fallback);
  // The checks of every auth-service reply that carries a JSON record: a
  // response was had, its status is 200 (a 400 carries an error body) and its
  // body is JSON. Failures are logged as "`what`: error", the replies' own only
  // when `log_reply`; `newline` ends the failed request's line with "\n".
  static stepResult<http::Response> checkJsonReply(Result<http::Response> response, std::string_view what, bool newline,
                                                   bool log_reply);
  static Error filterError(const stepError& err, std::string_view text);

  const std::shared_ptr<AgentHttpsClient> httpsClient_;
  const std::string clientId_;
  const std::string clientSecret_;
  const std::string redirectURI_;
  const std::string pkceChallengeMethod_;

  mutable Mutex mu_;
  std::string pkceVerifier_ GUARDED_BY(mu_);
  std::string pkceChallenge_ GUARDED_BY(mu_);
  std::optional<loginRequest> loginRequest_ GUARDED_BY(mu_);
  std::optional<loginChallenge> loginChallenge_ GUARDED_BY(mu_);
  std::optional<accessToken> token_ GUARDED_BY(mu_);
  Clock clock_ GUARDED_BY(mu_);
  // Zero until a refresh fails; reset by a successful refresh and by every
  // change of login state.
  std::chrono::seconds refreshWait_ GUARDED_BY(mu_){0};
  std::chrono::system_clock::time_point refreshFailedAt_ GUARDED_BY(mu_);
};

std::shared_ptr<AgentOAUTHClient> NewAgentOAUTHClient(std::shared_ptr<AgentHttpsClient> httpsClient,
                                                      std::string clientId, std::string clientSecret,
                                                      std::string redirectURI, std::string pkceChallengeMethod);

}  // namespace zelvo::agent
