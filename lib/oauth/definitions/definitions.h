#pragma once
// Names shared by the OAuth 2 records of the service models.

#include <string>

namespace zelvo::oauth {

// Names one permission of a role.
using OAuthPermission = std::string;

}  // namespace zelvo::oauth
