#pragma once
// Paths of the server's services. Every path hangs below the server's base
// URL, except the authorizer service's, which hang below the client's
// scheme-and-host root.

#include <string_view>

namespace zelvo::api::services {

// Auth service: prefix, then the operation's path ("%s/auth/api/v1%s").
inline constexpr std::string_view kAuthPrefix = "/auth/api/v1";
inline constexpr std::string_view kAuthAuthorize = "/oauth/authorize";  // status 307, login token in "Location"
inline constexpr std::string_view kAuthLogin = "/login";                // password or multi-factor answer
inline constexpr std::string_view kAuthToken = "/oauth/token";          // token grant and refresh
inline constexpr std::string_view kAuthStatus = "/status";              // status and version

// Role store.
inline constexpr std::string_view kRoleStoreCurrentUser = "/role-store/api/v1/users/current";
inline constexpr std::string_view kRoleStoreAwsRoles = "/role-store/api/v1/users/current/awsroles";
inline constexpr std::string_view kRoleStoreAwsToken = "/role-store/api/v1/roles/%s/awstoken";  // %s: role ID

// Host store.
inline constexpr std::string_view kHostStoreSearch = "/host-store/api/v1/hosts/search";

// SSH proxy: the forwarder is reached at the base URL's ws or wss form.
inline constexpr std::string_view kSshProxyForwarder = "/ssh-proxy/api/v1/ws/forwarder";
inline constexpr std::string_view kSshProxyKeepalivePrefix = "/ssh-proxy/api/v1/forwarder/";  // + ID + suffix
inline constexpr std::string_view kSshProxyKeepaliveSuffix = "/keepalive";
inline constexpr int kKeepaliveSeconds = 30;

// Authorizer service.
inline constexpr std::string_view kAuthorizerHealthCheck = "/authorizer/api/v1/trusted-clients/health-check";
inline constexpr std::string_view kAuthorizerCAs = "/authorizer/api/v1/cas";
inline constexpr std::string_view kAuthorizerIdentities = "/authorizer/api/v1/ca/authorize";
// Filled with the client's root, the group id's URL-safe base64 and the escaped key id.
inline constexpr std::string_view kAuthorizerPrincipalSign = "%s/authorizer/api/v1/principals/%s/sign?key_id=%s";

}  // namespace zelvo::api::services
