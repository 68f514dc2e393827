#pragma once
// The login source's named errors. Each is one value made at start; callers
// compare with Is() or ==, never by text.

#include "lib/base/error.h"

namespace zelvo::api {

const Error& ErrChallengeResponseRequired();  // "Challenge response required"
const Error& ErrNoAccessToken();              // "No access token available"
const Error& ErrAccessTokenExpired();         // "Access token has expired"

}  // namespace zelvo::api
