#pragma once
// Records of the auth service's login step. Plain values; see
// lib/utils/json/json.h for how they read and write.

#include <optional>
#include <string>

#include "lib/utils/json/json.h"

namespace zelvo::auth::model {

// A pending multi-factor challenge.
struct MFAChallenge {
  std::string Instruction;
  std::string Challenge;
  bool Echo = false;  // whether the answer may be shown while it is typed

  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("instruction", s.Instruction, json::kOmitEmpty);
    v("challenge", s.Challenge);
    v("echo", s.Echo);
  }
  bool operator==(const MFAChallenge&) const = default;
};

// Body of one login step.
struct LoginRequest {
  std::string Username;
  std::string Password;
  std::string Token;              // the current login token
  std::string ChallengeResponse;  // the multi-factor answer

  // Log form; never shows the password, the login token or the answer.
  std::string String() const;

  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("username", s.Username, json::kOmitEmpty);
    v("password", s.Password, json::kOmitEmpty);
    v("token", s.Token, json::kOmitEmpty);
    v("challenge_response", s.ChallengeResponse, json::kOmitEmpty);
  }
  bool operator==(const LoginRequest&) const = default;
};

// Reply of one login step.
struct LoginResponse {
  std::string RedirectURI;
  std::string Code;
  std::string State;
  std::string Token;
  std::optional<model::MFAChallenge> MFAChallenge;
  bool PasswordChangeRequired = false;

  // Log form; never shows the authorization code or the login token.
  std::string String() const;

  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("redirect_uri", s.RedirectURI, json::kOmitEmpty);
    v("code", s.Code, json::kOmitEmpty);
    v("state", s.State, json::kOmitEmpty);
    v("token", s.Token, json::kOmitEmpty);
    v("mfa", s.MFAChallenge, json::kOmitEmpty);
    v("password_change_required", s.PasswordChangeRequired, json::kOmitEmpty);
  }
  bool operator==(const LoginResponse&) const = default;
};

}  // namespace zelvo::auth::model
