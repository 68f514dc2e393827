#pragma once
// Code verifier and code challenge of an OAuth 2 authorization-code login
// with Proof Key for Code Exchange. Pure functions, thread-safe.

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace zelvo::pkce {

// "Unsupported code_challenge_method".
const Error& ErrUnsupportedChallengeMethod();

struct Pair {
  std::string verifier;   // 43 characters of URL-safe base64 without "="
  std::string challenge;  // the same form of SHA-256 of the verifier's characters
};

// A fresh verifier from 32 random bytes and its challenge under `method`
// ("S256" only). On an unsupported method the verifier is still returned,
// with an empty challenge, together with the error; on a failed random source
// both are empty.
std::pair<Pair, Status> Generate(std::string_view method);

// The challenge of `verifier` under `method`; other methods are logged and fail.
Result<std::string> challengeFromVerifier(std::string_view method, std::string_view verifier);

}  // namespace zelvo::pkce
