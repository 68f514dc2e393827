#pragma once
// A login source for tests whose answers the test sets and whose calls it
// counts. Made with a token it is logged in (Status succeeds); made without
// one it is logged out (no access token). Header only: link the authorizer
// API client to use it. Not thread-safe beyond the call counters.

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

#include "authorizer/api/authorizer.h"
#include "authorizer/api/errors.h"

namespace zelvo::testing {

class FakeTokenProvider final : public api::TokenProvider {
 public:
  FakeTokenProvider() = default;
  explicit FakeTokenProvider(Result<std::string> bearer)
      : token(std::move(bearer)), status_result(token ? zelvo::Status{} : zelvo::Status(Fail(token.error()))) {}

  Result<std::string> GetBearerToken() override {
    ++token_calls;
    return token;
  }
  zelvo::Status Login(std::string_view username, std::string_view password) override {
    ++logins;
    last_user = std::string(username);
    last_password = std::string(password);
    return login_result;
  }
  Result<api::LoginChallengeInfo> LoginChallenge() override { return challenge; }
  zelvo::Status LoginChallengeResponse(std::string_view answer) override {
    last_answer = std::string(answer);
    return response_result;
  }
  zelvo::Status Logout() override {
    ++logouts;
    return {};
  }
  zelvo::Status Status() override { return status_result; }

  Result<std::string> token = Fail(api::ErrNoAccessToken());
  zelvo::Status status_result = Fail(api::ErrNoAccessToken());
  zelvo::Status login_result;
  zelvo::Status response_result;
  Result<api::LoginChallengeInfo> challenge = api::LoginChallengeInfo{"Enter the code", "Code: ", false};
  std::atomic<int> token_calls{0}, logins{0}, logouts{0};
  std::string last_user, last_password, last_answer;
};

}  // namespace zelvo::testing
