/*
 * Each error is a function-local static built on first call, so every call returns the same object
 * for identity comparison.
 */
#include "authorizer/api/errors.h"

namespace zelvo::api {

const Error& ErrChallengeResponseRequired() {
  static const Error err("Challenge response required");
  return err;
}

const Error& ErrNoAccessToken() {
  static const Error err("No access token available");
  return err;
}

const Error& ErrAccessTokenExpired() {
  static const Error err("Access token has expired");
  return err;
}

}  // namespace zelvo::api
