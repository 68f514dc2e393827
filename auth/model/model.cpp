/*
 * Log forms of the login records. Secret fields are left out, or shown only as true/false flags
 * for whether they are present.
 */
#include "auth/model/model.h"

#include "lib/base/format.h"

namespace zelvo::auth::model {

std::string LoginRequest::String() const {
  return Format("username: '%s' challenge_response: %t", Username, !ChallengeResponse.empty());
}

std::string LoginResponse::String() const {
  return Format("redirect_uri: '%s' state: '%s' mfa: %t password_change_required: %t", RedirectURI, State,
                MFAChallenge.has_value(), PasswordChangeRequired);
}

}  // namespace zelvo::auth::model
