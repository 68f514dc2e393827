/*
 * Runs the agent's OAuth 2 login without a browser and keeps its access token fresh. Login makes a
 * PKCE pair and a random state, then asks the authorize endpoint, without following redirects, for
 * a 307 whose Location carries a login token. It then posts the credentials. Each challenge reply
 * keeps the login open in loginRequest_ and loginChallenge_ until LoginChallengeResponse posts an
 * answer with the newest login token. A reply with a code ends the login: the code, the verifier
 * and the checked state are traded for the token in token_. GetBearerToken and Status refresh that
 * token inside its expiry margin, backing off through refreshWait_ and refreshFailedAt_ after
 * failures, and every public entry point holds mu_ for its whole run.
 */
#include "lib/secsh/agent/agent-oauth-client.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "auth/model/model.h"
#include "authorizer/api/errors.h"
#include "authorizer/api/services.h"
#include "lib/base/diaglog.h"
#include "lib/base/format.h"
#include "lib/base/secure-wipe.h"
#include "lib/base/strings.h"
#include "lib/pkce/pkce.h"
#include "lib/secsh/agent/agent-https-client.h"
#include "lib/utils/crypt/crypt.h"
#include "lib/utils/encoding/base64.h"
#include "lib/utils/encoding/rfc3339.h"
#include "lib/utils/logging/logging.h"
#include "lib/utils/response/response.h"

namespace zelvo::agent {
namespace {

constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
// This is the one text users see for most login failures, so internal causes and request details
// stay out of the returned error; the details go to the diagnostic log instead.
constexpr std::string_view kLoginFailed = "Login failed: OAUTH error";

// The type is matched as a prefix, so a parameter after it, such as a charset, still counts as
// JSON.
bool isJson(const http::Response& response) { return response.Header("Content-Type").starts_with(kJsonType); }

// The state of an authorization request: the unpadded URL-safe base64 of the
// 16 bytes of a random version-4 UUID; empty when no random UUID can be made.
std::string newState() {
  auto uuid = crypt::NewUuidV4();
  if (!uuid) return "";
  // Sixteen bytes give 22 characters without padding, which is the length the tests check for the
  // state.
  return misc::RawURLEncoding.EncodeToString(std::span<const uint8_t>(uuid->Bytes()));
}

// A point in time as "2006-01-02 15:04:05.123 -0700 MST" in local time.
std::string timeText(std::chrono::system_clock::time_point t) { return misc::String(misc::LocalDateTime(t)); }

// The expiry of a token that lives `seconds` from `now`. A server's
// "expires_in" beyond a century is taken as a century, so the sum cannot
// overflow the clock.
std::chrono::system_clock::time_point expiryAfter(std::chrono::system_clock::time_point now, int64_t seconds) {
  // 100 × 366 × 24 × 3600 = 3,162,240,000 s, a century in which every year is a leap year. For
  // example, an expires_in of INT64_MAX becomes this value, while 3600 passes unchanged.
  constexpr int64_t kLongest = int64_t{100} * 366 * 24 * 3600;
  return now + std::chrono::seconds(std::min(seconds, kLongest));
}

// Maps an OAuth error code to a user text. It returns nullptr for an unlisted code, which
// decodeErrorResponse then shows as "Unknown error: <code>".
const char* oauthErrorText(std::string_view code) {
  static constexpr std::pair<std::string_view, const char*> kTexts[] = {
      {"invalid_request", "Invalid request"},
      {"invalid_client", "Invalid OAUTH client"},
      {"invalid_grant", "Invalid grant"},
      {"unauthorized_client", "Unauthorized OAUTH client"},
      {"unsupported_grant_type", "Unsupported grant type"},
      {"invalid_scope", "Invalid scope"},
  };
  for (const auto& [c, text] : kTexts) {
    // The code must match exactly, case included.
    if (c == code) return text;
  }
  return nullptr;
}

}  // namespace

// The clock defaults to the system clock; SetClock replaces it under mu_.
AgentOAUTHClient::AgentOAUTHClient(std::shared_ptr<AgentHttpsClient> httpsClient, std::string clientId,
                                   std::string clientSecret, std::string redirectURI, std::string pkceChallengeMethod)
    : httpsClient_(std::move(httpsClient)),
      clientId_(std::move(clientId)),
      clientSecret_(std::move(clientSecret)),
      redirectURI_(std::move(redirectURI)),
      pkceChallengeMethod_(std::move(pkceChallengeMethod)),
      clock_([] { return std::chrono::system_clock::now(); }) {}

AgentOAUTHClient::~AgentOAUTHClient() = default;

std::shared_ptr<AgentOAUTHClient> NewAgentOAUTHClient(std::shared_ptr<AgentHttpsClient> httpsClient,
                                                      std::string clientId, std::string clientSecret,
                                                      std::string redirectURI, std::string pkceChallengeMethod) {
  return std::make_shared<AgentOAUTHClient>(std::move(httpsClient), std::move(clientId), std::move(clientSecret),
                                            std::move(redirectURI), std::move(pkceChallengeMethod));
}

void AgentOAUTHClient::SetClock(Clock clock) {
  MutexLock lock(mu_);
  clock_ = std::move(clock);
}

// The URL is the base URL, the auth prefix and the path joined with no separator, so each piece
// must carry its own slashes.
http::Request AgentOAUTHClient::newRequest(std::string_view method, std::string_view path) const {
  return httpsClient_->NewRequest(method,
                                  Format("%s%s%s", httpsClient_->GetBaseURL(), api::services::kAuthPrefix, path));
}

// Drops the token, the login in progress and the refresh backoff together. It runs at the start of
// each Login, on Logout, and once a login step yields anything but a challenge, so a new token
// never inherits the old token's waits. The PKCE pair is left in place.
void AgentOAUTHClient::resetLoginState() {
  token_.reset();
  loginRequest_.reset();
  loginChallenge_.reset();
  refreshWait_ = std::chrono::seconds(0);
}

bool AgentOAUTHClient::refreshMayRun(std::chrono::system_clock::time_point now) const {
  // A clock set back since the failure ends the wait rather than stretching it.
  if (refreshWait_.count() == 0 || now < refreshFailedAt_) return true;
  // The held token is read here, so callers must check token_ first. For example, with a 32 s wait
  // and the token already expired, the wait shrinks to 10 s.
  const auto wait = now > token_->expires ? std::min(refreshWait_, kRefreshLongestWaitExpired) : refreshWait_;
  // For example, after a failure at t=31 with a 32 s wait and the token still valid, an ask at
  // t=59 (28 s on) is held back and one at t=63 may run.
  return now - refreshFailedAt_ >= wait;
}

void AgentOAUTHClient::noteRefreshFailure() {
  refreshFailedAt_ = clock_();
  // The waits run 0 → 1 s, then 2, 4, 8, 16 and 32 s, then 60 s from the seventh failure on,
  // because 64 s is capped.
  refreshWait_ = refreshWait_.count() == 0 ? kRefreshFirstWait : std::min(2 * refreshWait_, kRefreshLongestWait);
}

// Turns an OAuth error body into a user text, or returns fallback when the body is not JSON or
// does not decode. For example, {"error":"invalid_grant","error_description":"Invalid user name or
// password"} gives "Invalid grant: Invalid user name or password".
Error AgentOAUTHClient::decodeErrorResponse(const http::Response& response, const Error& fallback) {
  const std::string type = response.Header("Content-Type");
  if (!type.starts_with(kJsonType)) {
    diag::Printf("Not decoding error response of type: %v\n", type);
    return fallback;
  }
  auto body = json::Decode<ErrorResponse>(response.body);
  if (!body) {
    diag::Printf("Error decoding error response: %v\n", body.error());
    return fallback;
  }
  const char* known = oauthErrorText(body->Error);
  std::string text = known ? std::string(known) : Format("Unknown error: %s", body->Error);
  if (!body->ErrorDescription.empty()) text = Format("%s: %s", text, body->ErrorDescription);
  return Error(std::move(text));
}

AgentOAUTHClient::stepResult<http::Response> AgentOAUTHClient::checkJsonReply(Result<http::Response> response,
                                                                              std::string_view what, bool newline,
                                                                              bool log_reply) {
  if (!response) {
    diag::Printf(newline ? "%s: %v\n" : "%s: %v", what, response.error());
    // A transport failure is not marked internal, so filterError may show its cause to the user.
    return std::unexpected(stepError{response.error()});
  }
  if (response->status_code != 200) {
    Error err(Format("http status %d", response->status_code));
    // Only a 400 is read for an OAuth error body. Any other status keeps the bare text, such as
    // "http status 401".
    if (response->status_code == 400) err = decodeErrorResponse(*response, err);
    if (log_reply) diag::Printf("%s: %v", what, err);
    return std::unexpected(stepError{err});
  }
  if (!isJson(*response)) {
    Error err(Format("Unexpected response content-type %s", response->Header("Content-Type")));
    if (log_reply) diag::Printf("%s: %v", what, err);
    return std::unexpected(stepError{err});
  }
  return std::move(*response);
}

// Chooses the error the user sees. Internal causes get the fixed text. Otherwise the cause inside
// an HTTP request error is used when there is one; the transport test expects it to carry no URL.
// Failing both, the error is returned unchanged.
Error AgentOAUTHClient::filterError(const stepError& err, std::string_view text) {
  if (err.internal) return Error(std::string(text));
  if (const Error* cause = http::RequestErrorCause(err.error)) return *cause;
  return err.error;
}

// Sends the authorization request through the client that does not follow redirects, so the 307
// and its Location can be read. Only a 307 with a Location succeeds; for example, a 302 gives
// "unexpected http status 302".
AgentOAUTHClient::stepResult<std::string> AgentOAUTHClient::oauthAuthorize(const std::string& state) {
  http::Values query;
  query["client_id"] = {clientId_};
  query["code_challenge"] = {pkceChallenge_};
  query["code_challenge_method"] = {pkceChallengeMethod_};
  query["redirect_uri"] = {redirectURI_};
  query["response_type"] = {"code"};
  query["state"] = {state};
  query["user_agent"] = {"zelvo-agent"};
  http::Request request = newRequest("GET", api::services::kAuthAuthorize);
  request.url += "?" + http::EncodeValues(query);

  auto response = httpsClient_->HttpsClientNoRedirect()->Do(request);
  if (!response) {
    diag::Printf("Authorization error: %v\n", response.error());
    return std::unexpected(stepError{response.error()});
  }
  if (response->status_code == 307) {
    std::string location = response->Header("Location");
    if (!location.empty()) return location;
    Error err("redirect URL missing from authorization response");
    diag::Printf("Authorization error: %v", err);
    return std::unexpected(stepError{err});
  }
  Error err(Format("unexpected http status %d", response->status_code));
  // As with JSON replies, a 400 may carry an OAuth error body, which then replaces the status
  // text.
  if (response->status_code == 400) err = decodeErrorResponse(*response, err);
  diag::Printf("Authorization error: %v", err);
  return std::unexpected(stepError{err});
}

// Posts one password step or challenge-answer step. The kind of reply is decided in this order: a
// code with its state ends the login; otherwise a challenge carries the next login token;
// otherwise a token with a redirect URI means only web login is possible. Anything else is an
// internal failure.
AgentOAUTHClient::stepResult<AgentOAUTHClient::loginOutcome> AgentOAUTHClient::login(const std::string& loginToken,
                                                                                     std::string_view username,
                                                                                     std::string_view password,
                                                                                     std::string_view answer) {
  auth::model::LoginRequest body;
  body.Username = std::string(username);
  body.Password = std::string(password);
  body.Token = loginToken;
  body.ChallengeResponse = std::string(answer);
  // Every character escaped (six bytes each) and the keys still fit: the
  // text is written into one buffer, which is wiped with the request.
  const size_t capacity =
      6 * (body.Username.size() + body.Password.size() + body.Token.size() + body.ChallengeResponse.size()) + 128;
  // For example, a 5-character user name, a 14-character password, a 20-character token and no
  // answer reserve 6 × 39 + 128 = 362 bytes.
  auto text = json::Encode(body, json::kCompact, capacity);
  // The copies of the password and the answer are wiped as soon as they are encoded. The request
  // body is wiped after sending, whether or not the send succeeded.
  SecureWipe(body.Password);
  SecureWipe(body.ChallengeResponse);
  if (!text) {
    diag::Printf("Login error: %v", text.error());
    // Marked internal: the encoder's error is logged, but the user sees only kLoginFailed.
    return std::unexpected(stepError{text.error(), true});
  }
  http::Request request = newRequest("POST", api::services::kAuthLogin);
  request.credential_body = true;
  http::SetHeader(request.headers, "Content-Type", kJsonType);
  request.body = std::move(*text);

  auto sent = httpsClient_->HttpsClientNoRedirect()->Do(request);
  SecureWipe(request.body);
  auto response = checkJsonReply(std::move(sent), "Login error", true, true);
  if (!response) return std::unexpected(response.error());
  auto reply = json::Decode<auth::model::LoginResponse>(response->body);
  if (!reply) {
    diag::Printf("Error decoding login response: %v", reply.error());
    return std::unexpected(stepError{reply.error(), true});
  }
  loginOutcome out;
  if (!reply->Code.empty()) {
    out.code = reply->Code;
    out.state = reply->State;
    return out;
  }
  if (reply->MFAChallenge) {
    out.challenge = loginChallenge{reply->MFAChallenge->Instruction, reply->MFAChallenge->Challenge,
                                   reply->MFAChallenge->Echo, reply->Token};
    return out;
  }
  // A token with a redirect URI but no code or challenge cannot be finished here. It gets its own
  // user text and is not marked internal.
  if (!reply->Token.empty() && !reply->RedirectURI.empty()) {
    return std::unexpected(stepError{Error("Failed: Login through web UI is required")});
  }
  Error err("Login response does not contain authorization code, challenge, token or redirect uri");
  diag::Printf("Login error: %v", err);
  return std::unexpected(stepError{err, true});
}

// Trades the authorization code for a token. A reply state that differs from the one sent to
// authorize is refused before any request is made.
AgentOAUTHClient::stepResult<AgentOAUTHClient::accessToken> AgentOAUTHClient::oauthToken(const std::string& replyState,
                                                                                         const std::string& storedState,
                                                                                         const std::string& code) {
  if (replyState != storedState) {
    Error err("invalid OAUTH state");
    diag::Printf("Token request error: %v", err);
    return std::unexpected(stepError{err, true});
  }
  http::Values form;
  // Without a secret, the client is named in the form. With a secret, it travels only as Basic
  // credentials, as the tests show.
  if (clientSecret_.empty()) form["client_id"] = {clientId_};
  form["code"] = {code};
  form["code_verifier"] = {pkceVerifier_};
  form["grant_type"] = {"authorization_code"};
  form["redirect_uri"] = {redirectURI_};
  http::Request request = newRequest("POST", api::services::kAuthToken);
  request.credential_body = true;
  http::SetHeader(request.headers, "Content-Type", kFormType);
  if (!clientSecret_.empty()) {
    http::SetHeader(request.headers, "Authorization", http::BasicCredentials(clientId_, clientSecret_));
  }
  request.body = http::EncodeValues(form);

  auto response = checkJsonReply(httpsClient_->HttpsClient()->Do(request), "Token request error", false, true);
  if (!response) return std::unexpected(response.error());
  auto reply = json::Decode<response::AccessTokenResponse>(response->body);
  if (!reply) {
    diag::Printf("Error decoding access token response: %v", reply.error());
    return std::unexpected(stepError{reply.error(), true});
  }
  // An empty token or an expires_in of zero or less is refused, so expiryAfter only ever gets a
  // positive span.
  if (reply->AccessToken.empty() || reply->ExpiresIn <= 0) {
    Error err("Invalid access token");
    diag::Printf("Error decoding access token response: %v", err);
    return std::unexpected(stepError{err, true});
  }
  accessToken token;
  token.token = std::move(reply->AccessToken);
  token.tokenType = std::move(reply->TokenType);
  token.refreshToken = std::move(reply->RefreshToken);
  // Expiry counts from the clock when the reply arrives. For example, expires_in 3600 read at t
  // gives t+3600 s, and a refresh becomes due from t+3541.
  token.expires = expiryAfter(clock_(), reply->ExpiresIn);
  diag::Printf("Access token granted: token expires %v\n", timeText(token.expires));
  return token;
}

// Trades token_->refreshToken for a new token in place; callers ensure token_ is set and holds a
// refresh token. Basic credentials are always sent, with an empty secret when none is configured.
AgentOAUTHClient::stepResult<void> AgentOAUTHClient::refresh() {
  http::Values form;
  form["client_id"] = {clientId_};
  form["grant_type"] = {"refresh_token"};
  form["refresh_token"] = {token_->refreshToken};
  form["user_agent"] = {"zelvo-agent"};
  http::Request request = newRequest("POST", api::services::kAuthToken);
  request.credential_body = true;
  http::SetHeader(request.headers, "Content-Type", kFormType);
  http::SetHeader(request.headers, "Authorization", http::BasicCredentials(clientId_, clientSecret_));
  request.body = http::EncodeValues(form);

  // log_reply is false because bearerTokenLocked logs the failure once itself.
  auto response = checkJsonReply(httpsClient_->HttpsClient()->Do(request), "Access token refresh error", true, false);
  if (!response) return std::unexpected(response.error());
  auto reply = json::Decode<response::AccessTokenResponse>(response->body);
  // Failures here are not logged, for the same reason; the caller prints the error it returns.
  if (!reply) return std::unexpected(stepError{reply.error(), true});
  if (reply->AccessToken.empty() || reply->ExpiresIn <= 0) {
    return std::unexpected(stepError{Error("Invalid access token"), true});
  }
  token_->token = std::move(reply->AccessToken);
  token_->tokenType = std::move(reply->TokenType);
  token_->expires = expiryAfter(clock_(), reply->ExpiresIn);
  // A reply without a refresh token keeps the old one for the next refresh.
  if (!reply->RefreshToken.empty()) token_->refreshToken = std::move(reply->RefreshToken);
  diag::Printf("Access token refreshed: token expires %v\n", timeText(token_->expires));
  return {};
}

zelvo::Status AgentOAUTHClient::Login(std::string_view username, std::string_view password) {
  MutexLock lock(mu_);
  // Earlier tokens and challenges are dropped first, so a failed login leaves no token behind.
  resetLoginState();
  auto [pair, generated] = pkce::Generate(pkceChallengeMethod_);
  pkceVerifier_ = std::move(pair.verifier);
  pkceChallenge_ = std::move(pair.challenge);
  if (!generated) {
    logging::Errorf("Error generating pkce: %v", generated.error());
    return Fail(filterError(stepError{generated.error()}, "Login failed: Internal error"));
  }

  const std::string state = newState();
  auto location = oauthAuthorize(state);
  if (!location) return Fail(filterError(location.error(), kLoginFailed));
  // The Location must parse and carry exactly one token value; none or two end the login with
  // kLoginFailed.
  auto url = http::ParseUrl(*location);
  if (!url) return Fail(std::string(kLoginFailed));
  const http::Values query = url->Query();
  const auto token = query.find("token");
  if (token == query.end() || token->second.size() != 1) {
    diag::Printf("Login failed: %v", "no login token");
    return Fail(std::string(kLoginFailed));
  }
  // The state is kept so it can be checked against the reply that carries the code.
  loginRequest_ = loginRequest{"", state, token->second.front()};
  return finishLoginStep(username, password, "");
}

// Runs one login step with the held login token. A challenge swaps in the challenge's login token
// and keeps the login open. A failed step leaves loginRequest_ as it was, so an answer may be sent
// again.
zelvo::Status AgentOAUTHClient::finishLoginStep(std::string_view username, std::string_view password,
                                                std::string_view answer) {
  auto outcome = login(loginRequest_->LoginToken, username, password, answer);
  if (!outcome) return Fail(filterError(outcome.error(), kLoginFailed));
  if (outcome->challenge) {
    loginRequest_->LoginToken = outcome->challenge->LoginToken;
    loginChallenge_ = std::move(outcome->challenge);
    return Fail(api::ErrChallengeResponseRequired());
  }
  // Copied first, because resetLoginState clears loginRequest_.
  const std::string storedState = loginRequest_->State;
  resetLoginState();
  if (outcome->code.empty()) {
    diag::Printf("Login failed: %v", "authorization code missing");
    return Fail(std::string(kLoginFailed));
  }
  auto token = oauthToken(outcome->state, storedState, outcome->code);
  // The token step's own errors stay in the log; the user sees only kLoginFailed.
  if (!token) return Fail(std::string(kLoginFailed));
  token_ = std::move(*token);
  return {};
}

Result<api::LoginChallengeInfo> AgentOAUTHClient::LoginChallenge() {
  MutexLock lock(mu_);
  if (!loginChallenge_) return Fail("No challenge");
  return api::LoginChallengeInfo{loginChallenge_->Instruction, loginChallenge_->Challenge, loginChallenge_->Echo};
}

zelvo::Status AgentOAUTHClient::LoginChallengeResponse(std::string_view answer) {
  MutexLock lock(mu_);
  // There is no login in progress before Login, after a successful login or after Logout, so no
  // step can be sent then.
  if (!loginRequest_) return Fail("Login failed: invalid login state");
  // The challenge is cleared before sending. After a rejected answer, LoginChallenge therefore
  // reports "No challenge", while the login token stays for a retry.
  loginChallenge_.reset();
  return finishLoginStep("", "", answer);
}

zelvo::Status AgentOAUTHClient::Logout() {
  MutexLock lock(mu_);
  resetLoginState();
  return {};
}

Result<std::string> AgentOAUTHClient::bearerTokenLocked() {
  // The type is lowered before comparing, so "Bearer" and "bEaReR" both pass and any other type
  // counts as no token.
  if (!token_ || ToLowerAscii(token_->tokenType) != "bearer") return Fail(api::ErrNoAccessToken());
  const auto now = clock_();
  // While a failing server's wait runs, the held token is handed out at once,
  // as after the failure itself: every ask must not become another refresh.
  if (!token_->refreshToken.empty() && now + token_->expiryMargin > token_->expires && refreshMayRun(now)) {
    if (auto refreshed = refresh(); !refreshed) {
      diag::Printf("Access token refresh failed: %v\n", refreshed.error().error);
      noteRefreshFailure();
    } else {
      // A success ends the backoff, so the next failure waits 1 s again.
      refreshWait_ = std::chrono::seconds(0);
    }
  }
  // The clock is read again after a possible refresh, which may have moved the expiry. An expired
  // token is still returned.
  if (clock_() > token_->expires) diag::Printf("Warning: Access token has expired %v\n", timeText(token_->expires));
  return token_->token;
}

Result<std::string> AgentOAUTHClient::GetBearerToken() {
  MutexLock lock(mu_);
  return bearerTokenLocked();
}

// Shares bearerTokenLocked, so a due refresh runs here too. It then fails with
// ErrAccessTokenExpired if the token, refreshed or not, has passed its expiry.
zelvo::Status AgentOAUTHClient::Status() {
  MutexLock lock(mu_);
  if (auto token = bearerTokenLocked(); !token) return Fail(token.error());
  if (clock_() > token_->expires) return Fail(api::ErrAccessTokenExpired());
  return {};
}

std::string AgentOAUTHClient::String() const {
  MutexLock lock(mu_);
  const AgentHttpsClient* https = httpsClient_.get();
  std::string client = "<nil>";
  if (https != nullptr) {
    // The HTTPS client appears as its base URL, its user agent and the addresses of its two inner
    // clients in hex. The PKCE challenge is shown, but the verifier is not.
    client = Format("&{%s %s 0x%x 0x%x}", https->GetBaseURL(), https->GetUserAgent(),
                    reinterpret_cast<uintptr_t>(https->HttpsClient().get()),
                    reinterpret_cast<uintptr_t>(https->HttpsClientNoRedirect().get()));
  }
  return Format(
      "https_client: '%v' client_id: '%s' redirect_uri: '%s' pkce_challenge: '%s' pkce_challenge_method: '%s'", client,
      clientId_, redirectURI_, pkceChallenge_, pkceChallengeMethod_);
}

}  // namespace zelvo::agent
