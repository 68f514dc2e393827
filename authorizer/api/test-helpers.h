#pragma once
// Helpers shared by this folder's tests (header only; no library code uses it).

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "authorizer/api/authorizer.h"

namespace zelvo::api::testhelp {

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// A login source that hands out one fixed token (or error) and does nothing else.
class FixedToken final : public TokenProvider {
 public:
  explicit FixedToken(Result<std::string> token) : token_(std::move(token)) {}
  Result<std::string> GetBearerToken() override { return token_; }
  zelvo::Status Login(std::string_view, std::string_view) override { return {}; }
  Result<LoginChallengeInfo> LoginChallenge() override { return LoginChallengeInfo{}; }
  zelvo::Status LoginChallengeResponse(std::string_view) override { return {}; }
  zelvo::Status Logout() override { return {}; }
  zelvo::Status Status() override { return {}; }

 private:
  Result<std::string> token_;
};

}  // namespace zelvo::api::testhelp
