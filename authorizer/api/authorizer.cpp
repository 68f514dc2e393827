/*
 * Builds the Authorization header values of the four authorizers. Each appends one value to the
 * request, and temporary copies of secrets are cleared with SecureWipe once encoded. The gateway
 * and agent authorizers both fill a SignedAuthorization statement: the gateway one signs it with
 * its decoded secret, the agent one carries the provider's token unsigned. Both go through
 * addStatement. Factory functions wrap construction in shared_ptr, and NewGatewayAuthorizer is the
 * one that can fail, on a bad secret.
 */
#include "authorizer/api/authorizer.h"

#include "authorizer/api/signed-authorization.h"
#include "authorizer/api/sso-program.h"
#include "lib/base/secure-wipe.h"
#include "lib/base/strings.h"
#include "lib/utils/encoding/base64.h"

namespace zelvo::api {

namespace {

constexpr std::string_view kAuthorization = "Authorization";

// Appends rather than replaces, so a request keeps any earlier header; the tests expect the new
// value after an existing Content-Type.
void addAuthorization(http::Request& request, std::string value) {
  request.headers.push_back({std::string(kAuthorization), std::move(value)});
}

void wipe(std::string& s) { SecureWipe(s); }
void wipe(Bytes& b) { SecureWipe(b); }

// JSON text, then unpadded base64, after "Bearer ". A serialization error returns before any
// header is added.
Status addStatement(http::Request& request, const SignedAuthorization& statement) {
  auto text = statement.ToJSON();
  if (!text) return Fail(text.error());
  addAuthorization(request, "Bearer " + misc::RawStdEncoding.EncodeToString(*text));
  return {};
}

}  // namespace

// ---- PasswordAuthorizer ----

PasswordAuthorizer::PasswordAuthorizer(std::string username, std::string password)
    : username_(std::move(username)), password_(std::move(password)) {}

PasswordAuthorizer::~PasswordAuthorizer() { wipe(password_); }

// The old password is cleared before it is replaced, so it does not stay in freed memory.
void PasswordAuthorizer::SetPassword(std::string password) {
  wipe(password_);
  password_ = std::move(password);
}

// credentials holds the password in clear, so it is wiped after encoding. For example "ab" and "c"
// give the 4 bytes "ab:c", which encode to 6 characters with no trailing "==".
Status PasswordAuthorizer::Sign(http::Request& request) const {
  std::string credentials = username_ + ":" + password_;
  addAuthorization(request, "Basic " + misc::RawStdEncoding.EncodeToString(credentials));
  wipe(credentials);
  return {};
}

// ---- GatewayAuthorizer ----

GatewayAuthorizer::GatewayAuthorizer(std::string signer_id, Bytes secret, std::string username,
                                     std::string username_source, std::string username_source_id,
                                     std::string target_username, std::string target_hostname)
    : signerID_(std::move(signer_id)),
      secret_(std::move(secret)),
      username_(std::move(username)),
      usernameSource_(std::move(username_source)),
      usernameSourceID_(std::move(username_source_id)),
      targetUsername_(std::move(target_username)),
      targetHostname_(std::move(target_hostname)) {}

// Each copy owns its own secret bytes and wipes them when destroyed.
GatewayAuthorizer::~GatewayAuthorizer() { wipe(secret_); }

// The program runs through the platform's process runner (none on Windows,
// where every request of this kind fails).
Status SsoAgentAuthorizer::Sign(http::Request& request) const {
  // Checked on each call, so a badly built value fails every request instead of failing at
  // construction.
  if (parts_.size() != 2) return Fail("Invalid SSO agent argument");
  auto out = RunSsoProgram(parts_[0], parts_[1]);
  if (!out) return Fail("Failed to call SSO Agent", out.error());
  // Surrounding whitespace is trimmed, so "tok-123\n" becomes "tok-123". Empty output still
  // succeeds, as "Bearer ".
  std::string token(TrimSpace(*out));
  wipe(*out);
  // The token goes into a header line: a line end inside it would start a new header.
  if (!http::ValidHeaderValue(token)) {
    wipe(token);
    return Fail("Failed to call SSO Agent", Error("token holds a control character"));
  }
  addAuthorization(request, "Bearer " + token);
  wipe(token);
  return {};
}

Status GatewayAuthorizer::Sign(http::Request& request) const {
  SignedAuthorization statement;
  // A fresh creation time on each call makes each signed statement differ.
  statement.UID = -1;
  statement.Created = NowMillis();
  statement.Username = username_;
  statement.UsernameSource = usernameSource_;
  statement.UsernameSourceID = usernameSourceID_;
  statement.TargetUsername = targetUsername_;
  statement.TargetHostname = targetHostname_;
  statement.SignerID = signerID_;
  // A signing failure returns before addStatement, so no header is added.
  if (auto st = statement.Sign(secret_); !st) return st;
  return addStatement(request, statement);
}

// ---- AgentAuthorizer ----

Status AgentAuthorizer::Sign(http::Request& request) const {
  if (!provider_) return Fail("No token provider");
  auto token = provider_->GetBearerToken();
  if (!token) return Fail(token.error());
  SignedAuthorization statement;
  statement.UID = -1;
  statement.Created = NowMillis();
  statement.Token = std::move(*token);
  auto st = addStatement(request, statement);
  // Only the statement's copy is wiped; the encoded header value still carries the token.
  wipe(statement.Token);
  return st;
}

// ---- constructors ----

std::shared_ptr<PasswordAuthorizer> NewPasswordAuthorizer(std::string username, std::string password) {
  return std::make_shared<PasswordAuthorizer>(std::move(username), std::move(password));
}

std::shared_ptr<SsoAgentAuthorizer> NewSsoAgentAuthorizer(std::vector<std::string> parts) {
  return std::make_shared<SsoAgentAuthorizer>(std::move(parts));
}

std::shared_ptr<AgentAuthorizer> NewAgentAuthorizer(std::shared_ptr<TokenProvider> provider) {
  return std::make_shared<AgentAuthorizer>(std::move(provider));
}

zelvo::Status LoginStatus(const Authorizer* authorizer) {
  // Any other authorizer type, or a null pointer, yields an empty success.
  const auto* oauth = dynamic_cast<const AgentAuthorizer*>(authorizer);
  if (!oauth || !oauth->GetTokenProvider()) return {};
  return oauth->GetTokenProvider()->Status();
}

Result<std::shared_ptr<GatewayAuthorizer>> NewGatewayAuthorizer(std::string signer_id, std::string_view secret_base64,
                                                                std::string username, std::string username_source,
                                                                std::string username_source_id,
                                                                std::string target_username,
                                                                std::string target_hostname) {
  // Padded standard base64: "MA" and "MA=" fail, "MDEy" passes.
  auto secret = misc::StdEncoding.DecodeString(secret_base64);
  if (!secret) return Fail(secret.error());
  return std::make_shared<GatewayAuthorizer>(std::move(signer_id), std::move(*secret), std::move(username),
                                             std::move(username_source), std::move(username_source_id),
                                             std::move(target_username), std::move(target_hostname));
}

}  // namespace zelvo::api
