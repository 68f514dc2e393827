/*
 * Talks to the authorization service's REST API on behalf of the agent. Every authorized call goes
 * through bearerCall, which gets a bearer token from the OAuth client, sends the request with the
 * HTTPS client and decodes a 200 JSON reply, logging each failing step with that request kind's
 * log lines. Listing targets takes two calls, the current user and a host search, and buildTargets
 * keeps only the principals reached through the user's agent-permitted roles. Role and AWS role
 * selection try an exact name first, then a unique prefix. AWS role selection also fetches a
 * temporary token and checks it before the role is accepted.
 */
#include "lib/secsh/agent/agent-rest-client.h"

#include <algorithm>
#include <utility>

#include "authorizer/api/services.h"
#include "lib/base/diaglog.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/secsh/agent/agent-https-client.h"
#include "lib/secsh/agent/agent-oauth-client.h"
#include "lib/utils/hostport/hostport.h"
#include "lib/utils/http/http.h"
#include "lib/utils/json/json.h"
#include "lib/utils/misc/status.h"
#include "lib/utils/response/response.h"

namespace zelvo::agent {
namespace {

// Compared as a prefix, so a header with parameters after the media type, such as a charset, still
// passes.
constexpr std::string_view kJsonType = "application/json";

// The log lines of one kind of request, in the order of its steps.
struct logLines {
  const char* token;
  const char* send;
  const char* contentType;
  const char* read;
  const char* decode;
};

// fetchAWSRoles also logs with these lines, so its failures read as current-user errors.
constexpr logLines kCurrentUserLog{"Error adding authorization to current user request: %v\n",
                                   "Error fetching current user: %v\n", "Error fetching current user: %v",
                                   "Error reading current user response body: %v\n",
                                   "Error decoding current user response: %v"};
constexpr logLines kTemporaryTokenLog{"Error adding authorization to temporary token request: %v\n",
                                      "Error fetching temporary token: %v\n", "Error fetching temporary token: %v",
                                      "Error reading temporary token response body: %v\n",
                                      "Error decoding temporary token response: %v"};
constexpr logLines kHostSearchLog{"Error adding authorization to host search request: %v\n",
                                  "Error searching hosts: %v\n", "Error fetching hosts: %v\n",
                                  "Error reading hosts search response body: %v\n",
                                  "Error decoding hosts search response: %v"};

bool isJson(const http::Response& response) { return response.Header("Content-Type").starts_with(kJsonType); }

Error unexpectedType(const http::Response& response) {
  return Error(Format("Unexpected response content-type %s", response.Header("Content-Type")));
}

// Drops the first `offset` items (below 0 counts as 0), then keeps at most
// `limit` (below 0: all).
template <typename T>
std::vector<T> window(std::vector<T> items, int32_t offset, int32_t limit) {
  // With 6 items, offset 2 and limit 3 keep items 2 to 4, offset 10 gives an empty list, and limit
  // -1 keeps all 4 items left after offset 2.
  const size_t skip = offset < 0 ? 0 : static_cast<size_t>(offset);
  // Returning here keeps the erase below from reaching past the end.
  if (skip >= items.size()) return {};
  items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(skip));
  if (limit >= 0 && static_cast<size_t>(limit) < items.size()) items.resize(static_cast<size_t>(limit));
  return items;
}

}  // namespace

// A function-local static, so every call returns the same object, built on first use.
const Error& ErrUnknownSSHTarget() {
  static const Error err("Unknown SSH target");
  return err;
}

const Error& ErrUnknownRole() {
  static const Error err("Unknown role");
  return err;
}

const Error& ErrMultipleRolesMatch() {
  static const Error err("Multiple roles match, please be more specific");
  return err;
}

// Roles "admin" and "dev" give "[admin dev]"; no roles give "[]".
std::string TargetService::RolesString() const { return "[" + Join(Roles, " ") + "]"; }

AgentRestClient::AgentRestClient(std::shared_ptr<AgentHttpsClient> httpsClient,
                                 std::shared_ptr<AgentOAUTHClient> oauthClient)
    : httpsClient_(std::move(httpsClient)), oauthClient_(std::move(oauthClient)) {}

std::shared_ptr<AgentRestClient> NewAgentRestClient(std::shared_ptr<AgentHttpsClient> httpsClient,
                                                    std::shared_ptr<AgentOAUTHClient> oauthClient) {
  return std::make_shared<AgentRestClient>(std::move(httpsClient), std::move(oauthClient));
}

const std::string& AgentRestClient::GetBaseURL() const { return httpsClient_->GetBaseURL(); }

// The fields read from the current-user reply. GetRoles and buildTargets skip any role whose
// PermitAgent is false.
struct AgentRestClient::CurrentUser {
  struct Role {
    std::string ID;
    std::string Name;
    bool PermitAgent = false;
    template <typename V, typename S>
    static void JsonFields(V& v, S& s) {
      v("id", s.ID);
      v("name", s.Name);
      v("permit_agent", s.PermitAgent);
    }
  };
  std::string Principal;
  std::vector<Role> Roles;
  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("principal", s.Principal);
    v("roles", s.Roles);
  }
};

struct AgentRestClient::HostsPage {
  struct Service {
    std::string Service;  // "SSH", "RDP", ...
    std::string Address;
    int64_t Port = 0;
    template <typename V, typename S>
    static void JsonFields(V& v, S& s) {
      v("service", s.Service);
      v("address", s.Address);
      v("port", s.Port);
    }
  };
  struct Principal {
    std::string Principal;
    // buildTargets matches these entries to the user's roles by ID and reports them by this Name.
    std::vector<model::host::HostRoleObject> Roles;
    std::vector<model::host::HostPrincipalApplicationsObject> Applications;
    template <typename V, typename S>
    static void JsonFields(V& v, S& s) {
      v("principal", s.Principal);
      v("roles", s.Roles);
      v("applications", s.Applications);
    }
  };
  struct Host {
    std::string ID;
    std::string CommonName;  // the display name
    std::vector<Service> Services;
    std::vector<Principal> Principals;
    template <typename V, typename S>
    static void JsonFields(V& v, S& s) {
      v("id", s.ID);
      v("common_name", s.CommonName);
      v("services", s.Services);
      v("principals", s.Principals);
    }
  };
  std::vector<Host> Items;
  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("items", s.Items);
  }
};

namespace {

// A list reply's bounds and the name its refusals give it.
struct listBounds {
  // name is only used to start the "too large" messages that decodeError builds.
  const char* name;
  json::Bounds bounds;
};
constexpr listBounds kRolesBounds{"Roles", AgentRestClient::kRolesReplyBounds};
constexpr listBounds kAWSRolesBounds{"AWS roles", AgentRestClient::kAWSRolesReplyBounds};
constexpr listBounds kHostsBounds{"Hosts search", AgentRestClient::kHostsReplyBounds};

// A decode error, or the refusal of a reply beyond its bounds.
Error decodeError(const Error& err, const listBounds* list, size_t size) {
  // A call without bounds passes its decode error through unchanged.
  if (list == nullptr) return err;
  if (err == json::ErrTooManyBytes()) return Error(Format("%s response too large: %d bytes", list->name, size));
  if (err == json::ErrTooManyRecords()) {
    // The limit reported is the one the bounds give for this body's size.
    return Error(Format("%s response too large: more than %d records", list->name, list->bounds.RecordsFor(size)));
  }
  return err;
}

// Sends a request that carries the bearer token and decodes a 200 JSON reply
// as T, within `list`'s bounds when given. Failures are logged with `lines`
// and returned; the token's error comes back unchanged. A non-200 response
// is handed to `onStatus` when given.
template <typename T, typename OnStatus>
Result<T> bearerCall(const AgentHttpsClient& https, AgentOAUTHClient& oauth, http::Request request,
                     const logLines& lines, const listBounds* list, OnStatus onStatus) {
  // A token refresh is not worth waiting for on behalf of a caller that has gone.
  if (request.cancelled && request.cancelled()) {
    return Fail(http::RequestError(request.method, request.url, http::ErrRequestCancelled()));
  }
  // A token is requested on every call; any caching is left to the OAuth client.
  auto token = oauth.GetBearerToken();
  if (!token) {
    diag::Printf(lines.token, token.error());
    return Fail(token.error());
  }
  request.headers.push_back({"Authorization", Format("Bearer %s", *token)});
  auto response = https.HttpsClient()->Do(request);
  if (!response) {
    diag::Printf(lines.send, response.error());
    return Fail(response.error());
  }
  // onStatus chooses the error text; it is then logged with the send line, like a transport
  // failure.
  if (response->status_code != 200) {
    Error err = onStatus(*response);
    diag::Printf(lines.send, err);
    return Fail(err);
  }
  // The type is checked before decoding, so a non-JSON body is reported by its type rather than as
  // a decode error.
  if (!isJson(*response)) {
    Error err = unexpectedType(*response);
    diag::Printf(lines.contentType, err);
    return Fail(err);
  }
  auto record = json::Decode<T>(response->body, list ? list->bounds : json::Bounds{});
  if (!record) {
    Error err = decodeError(record.error(), list, response->body.size());
    diag::Printf(lines.decode, err);
    return Fail(err);
  }
  return record;
}

Error statusError(const http::Response& response) { return Error(Format("http status %d", response.status_code)); }

}  // namespace

// Makes an unauthenticated request and does not check the status code; any JSON reply that decodes
// is accepted. The version is cut at its first space, so "1.2.3 (x)" gives "1.2.3"; with no space,
// find returns npos and substr keeps the whole string.
Result<std::string> AgentRestClient::GetServerVersion(const http::CancelCheck& cancelled) const {
  http::Request request = httpsClient_->NewRequest(
      "GET", Format("%s%s%s", GetBaseURL(), api::services::kAuthPrefix, api::services::kAuthStatus));
  request.cancelled = cancelled;
  auto response = httpsClient_->HttpsClient()->Do(request);
  if (!response) {
    diag::Printf("Status error: %v\n", response.error());
    return Fail(response.error());
  }
  if (!isJson(*response)) {
    Error err = unexpectedType(*response);
    diag::Printf("Status error: %v", err);
    return Fail(err);
  }
  auto status = json::Decode<misc::ServiceStatus>(response->body);
  if (!status) {
    diag::Printf("Error decoding status response: %v", status.error());
    return Fail(status.error());
  }
  const std::string& version = status->Version;
  return version.substr(0, version.find(' '));
}

Status AgentRestClient::forwarderKeepAlive(std::string_view id) const {
  // The id is path-escaped before it is put between the prefix and suffix.
  const std::string url = Format("%s%s%s%s", GetBaseURL(), api::services::kSshProxyKeepalivePrefix,
                                 http::PathEscape(id), api::services::kSshProxyKeepaliveSuffix);
  // The URL is parsed only to check it, so a malformed one fails before a token is fetched.
  if (auto parsed = http::ParseUrl(url); !parsed) {
    diag::Printf("Error encoding forwarder keepalive request: %v", parsed.error());
    return Fail(parsed.error());
  }
  // Unlike bearerCall, this request has no cancel check and reads no reply body; any 200 is
  // success.
  auto token = oauthClient_->GetBearerToken();
  if (!token) {
    diag::Printf("Error adding authorization to forwarder keepalive request: %v", token.error());
    return Fail(token.error());
  }
  http::Request request = httpsClient_->NewRequest("POST", url);
  request.headers.push_back({"Authorization", Format("Bearer %s", *token)});
  auto response = httpsClient_->HttpsClient()->Do(request);
  if (!response) {
    diag::Printf("Error posting forwarder keepalive: %v", response.error());
    return Fail(response.error());
  }
  if (response->status_code != 200) {
    Error err = statusError(*response);
    diag::Printf("Error posting forwarder keepalive: %v", err);
    return Fail(err);
  }
  return {};
}

// Bounded as a roles list, since the reply carries the user's roles; the caller's cancel check
// goes with the request.
Result<AgentRestClient::CurrentUser> AgentRestClient::getCurrentUser(const http::CancelCheck& cancelled) const {
  http::Request request =
      httpsClient_->NewRequest("GET", Format("%s%s", GetBaseURL(), api::services::kRoleStoreCurrentUser));
  request.cancelled = cancelled;
  return bearerCall<CurrentUser>(*httpsClient_, *oauthClient_, std::move(request), kCurrentUserLog, &kRolesBounds,
                                 statusError);
}

// No cancel check is set on this request.
Result<model::role::LinkedAWSRolesResponse> AgentRestClient::fetchAWSRoles() const {
  return bearerCall<model::role::LinkedAWSRolesResponse>(
      *httpsClient_, *oauthClient_,
      httpsClient_->NewRequest("GET", Format("%s%s", GetBaseURL(), api::services::kRoleStoreAwsRoles)), kCurrentUserLog,
      &kAWSRolesBounds, statusError);
}

Result<model::role::AWSTokenResponse> AgentRestClient::GetAWSTemporaryToken(std::string_view roleID) const {
  // The escaped role ID fills the placeholder in the path format, and the full URL is logged.
  const std::string url = GetBaseURL() + Format(api::services::kRoleStoreAwsToken, http::PathEscape(roleID));
  diag::Printf("Endpoint %s", url);
  return bearerCall<model::role::AWSTokenResponse>(
      *httpsClient_, *oauthClient_, httpsClient_->NewRequest("GET", url), kTemporaryTokenLog, nullptr,
      [](const http::Response& response) {
        // A refusal says why in its "error_message"; without one, the status has to do.
        auto body = json::Decode<response::ErrorResponseMessage>(response.body);
        // Uses the server's message when the body decodes and has a non-empty one; otherwise it
        // falls back to the status code.
        if (body && !body->ErrorMessage.empty()) return Error(body->ErrorMessage);
        return Error(Format("Error: http status %d", response.status_code));
      });
}

Result<AgentRestClient::HostsPage> AgentRestClient::getHosts(int32_t offset, int32_t limit, const ServiceType& service,
                                                             std::string_view keywords) const {
  http::Values query;
  // filter=accessible is always sent. limit is sent only when it is 0 or more, and offset only
  // when it is above 0, so offset 0 or a negative offset sends none.
  query["filter"] = {"accessible"};
  if (limit >= 0) query["limit"] = {Format("%d", limit)};
  if (offset > 0) query["offset"] = {Format("%d", offset)};
  model::host::HostSearchObject search;
  search.Keywords = std::string(keywords);
  search.Service = {service};
  auto body = json::Encode(search);
  if (!body) {
    diag::Printf("Error encoding host search request body: %v\n", body.error());
    return Fail(body.error());
  }
  // The paging and filter go in the query string, and the search terms go in the JSON body.
  http::Request request = httpsClient_->NewRequest(
      "POST", Format("%s%s?%s", GetBaseURL(), api::services::kHostStoreSearch, http::EncodeValues(query)));
  request.body = std::move(*body);
  return bearerCall<HostsPage>(*httpsClient_, *oauthClient_, std::move(request), kHostSearchLog, &kHostsBounds,
                               statusError);
}

std::vector<TargetHost> AgentRestClient::buildTargets(const CurrentUser& user, const HostsPage& hosts,
                                                      const ServiceType& service) {
  // A service on this default port is named by its bare address; any other port is joined to the
  // address.
  const int64_t defaultPort = service == "RDP" ? 3389 : 22;
  struct holder {
    const HostsPage::Principal* principal;
    std::vector<std::string> names;
  };
  std::vector<TargetHost> out;
  for (const auto& host : hosts.Items) {
    std::vector<holder> holders;
    for (const auto& principal : host.Principals) {
      std::vector<std::string> names;
      // Each role of the principal adds its name once for every agent-permitted user role with the
      // same ID, so a user role listed twice adds the name twice.
      for (const auto& ref : principal.Roles) {
        for (const auto& role : user.Roles) {
          if (role.PermitAgent && role.ID == ref.ID) names.push_back(ref.Name);
        }
      }
      // Principals that no permitted role reaches are dropped.
      if (!names.empty()) holders.push_back({&principal, std::move(names)});
    }
    // Hosts where no principal is reachable are left out entirely.
    if (holders.empty()) continue;
    // A host that passes but has no service of the wanted type still appears, with no services.
    TargetHost target{host.ID, host.CommonName, {}};
    for (const auto& svc : host.Services) {
      if (svc.Service != service) continue;
      const std::string hostName =
          svc.Port == defaultPort ? svc.Address : hostport::Join(svc.Address, Format("%d", svc.Port));
      // One entry per pair of matching service and reachable principal: 2 SSH services and 2
      // principals give 4.
      for (const auto& h : holders) {
        target.TargetServices.push_back(
            TargetService{host.ID, hostName, h.principal->Principal, h.names, h.principal->Applications});
      }
    }
    out.push_back(std::move(target));
  }
  return out;
}

Result<std::vector<TargetHost>> AgentRestClient::GetTargets(int32_t offset, int32_t limit, const ServiceType& service,
                                                            std::string_view keywords) const {
  // Either failure is replaced by a fixed message; the underlying error only reaches the log
  // inside bearerCall.
  auto user = getCurrentUser();
  if (!user) return Fail("Failed to get user information from server");
  auto hosts = getHosts(offset, limit, service, keywords);
  if (!hosts) return Fail("Failed to get target hosts from server");
  return buildTargets(*user, *hosts, service);
}

// Walks up to kMaxTargetPages pages of kTargetPageSize hosts, fetching the user again on each
// page, and returns the first service whose TargetString equals name exactly.
Result<TargetService> AgentRestClient::SelectSSHTarget(std::string_view name) const {
  int32_t offset = 0;
  for (int page = 0; page < kMaxTargetPages; ++page) {
    auto user = getCurrentUser();
    if (!user) return Fail("Failed to get user information from server");
    auto hosts = getHosts(offset, kTargetPageSize, "SSH", "");
    if (!hosts) return Fail("Failed to get target hosts from server");
    for (auto& host : buildTargets(*user, *hosts, "SSH")) {
      for (auto& target : host.TargetServices) {
        // The moved target belongs to the temporary vector, which stays alive until the loop ends.
        if (target.TargetString() == name) return std::move(target);
      }
    }
    // The server's own page size says whether more may follow; hosts that
    // granted nothing were dropped above but still count.
    if (hosts->Items.size() < static_cast<size_t>(kTargetPageSize)) break;
    // Example: with a page size of 100, a full page moves the offset to 100, while a page of 40
    // ended the loop above.
    offset += kTargetPageSize;
  }
  return Fail(ErrUnknownSSHTarget());
}

// The window is applied after the filter, so offset and limit count only agent-permitted roles.
Result<std::vector<Role>> AgentRestClient::GetRoles(int32_t offset, int32_t limit) const {
  auto user = getCurrentUser();
  if (!user) return Fail("Failed to get roles from server");
  std::vector<Role> roles;
  for (const auto& role : user->Roles) {
    if (role.PermitAgent) roles.push_back(Role{role.ID, role.Name, "", ""});
  }
  return window(std::move(roles), offset, limit);
}

// Unlike GetRoles, this looks at every role, whether or not PermitAgent is set. The user's error
// is returned as it is, not replaced.
Result<Role> AgentRestClient::SelectRole(std::string_view name) const {
  auto user = getCurrentUser();
  if (!user) return Fail(user.error());
  for (const auto& role : user->Roles) {
    // An exact name wins even when other names share it as a prefix: with "dev" and "dev-ops",
    // "dev" picks "dev", while "de" is ambiguous.
    if (role.Name == name) return Role{role.ID, role.Name, "", ""};
  }
  const CurrentUser::Role* match = nullptr;
  for (const auto& role : user->Roles) {
    // An empty name is a prefix of every role, so it only succeeds when the user has exactly one
    // role.
    if (!role.Name.starts_with(name)) continue;
    if (match != nullptr) return Fail(ErrMultipleRolesMatch());
    match = &role;
  }
  if (match == nullptr) return Fail(ErrUnknownRole());
  return Role{match->ID, match->Name, "", ""};
}

Result<std::vector<Role>> AgentRestClient::GetAWSRoles(int32_t offset, int32_t limit) const {
  auto linked = fetchAWSRoles();
  if (!linked) return Fail(linked.error());
  std::vector<Role> roles;
  roles.reserve(linked->Items.size());
  for (const auto& role : linked->Items) {
    // Only this listing carries the ARN; the role chosen by SelectAWSRole leaves it empty.
    roles.push_back(Role{role.ID, role.DisplayName, role.Description, role.ARN});
  }
  return window(std::move(roles), offset, limit);
}

Result<Role> AgentRestClient::getMatchingAWSRole(std::string_view name) const {
  auto linked = fetchAWSRoles();
  if (!linked) return Fail(linked.error());
  const model::role::LinkedAWSRole* match = nullptr;
  for (const auto& role : linked->Items) {
    // The loop does not stop, so among equal display names the last one wins.
    if (role.DisplayName == name) match = &role;
  }
  if (match == nullptr) {
    for (const auto& role : linked->Items) {
      if (!role.DisplayName.starts_with(name)) continue;
      if (match != nullptr) return Fail(ErrMultipleRolesMatch());
      match = &role;
    }
  }
  if (match == nullptr) return Fail("Cannot select AWS role which is not mapped to the user");
  // Both end up in the AWS credentials file: a role whose text would add lines there is refused now.
  if (auto st = model::role::CheckAWSRoleName(match->DisplayName); !st) return Fail(st.error());
  // The token is fetched only so that its values can be checked; it is not returned.
  auto credentials = GetAWSTemporaryToken(match->ID);
  if (!credentials) return Fail(credentials.error());
  if (auto st = model::role::CheckAWSTokenValues(*credentials); !st) return Fail(st.error());
  return Role{match->ID, match->DisplayName, match->Description, ""};
}

Result<Role> AgentRestClient::SelectAWSRole(std::string_view name) const { return getMatchingAWSRole(name); }

Result<std::string> AgentRestClient::GetLoginStatus(const http::CancelCheck& cancelled) const {
  auto user = getCurrentUser(cancelled);
  // Any failure, including a network or decode error, is reported as "logged out".
  if (!user) return Fail("logged out");
  return user->Principal;
}

bool IsUnknownAuthorityError(const Error& err) {
  // The transport's certificate error carries the named cause directly;
  // other wrappings than the request error's do not count.
  if (err == http::ErrUnknownAuthority() || (err.Cause() != nullptr && *err.Cause() == http::ErrUnknownAuthority()))
    return true;
  // Request errors are unwrapped recursively, so a certificate error nested inside several request
  // errors is still found.
  if (const Error* cause = http::RequestErrorCause(err)) return IsUnknownAuthorityError(*cause);
  return false;
}

}  // namespace zelvo::agent
