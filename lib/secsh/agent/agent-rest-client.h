#pragma once
// The REST client of an agent: the server version, the current user and the
// roles that may serve agents, the AWS roles linked to the user with their
// temporary credentials, and the SSH targets that the user's roles reach;
// and the matching of the names users type to select a role, an AWS role or
// a target.
//
// Ownership: shares the HTTPS client and the OAuth client (shared_ptr).
// Thread-safety: no mutable state of its own and nothing cached; any number
// of tasks may call it at once. Every call but the version request carries
// the OAuth client's bearer token. Returned records are fresh values owned by
// the caller.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/utils/http/http.h"
#include "lib/utils/json/json.h"
#include "lib/utils/model/host/host.h"
#include "lib/utils/model/role/role.h"

namespace zelvo::agent {

class AgentHttpsClient;
class AgentOAUTHClient;

// A role or an AWS role. Description and AWSArn are filled for AWS roles only.
struct Role {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string AWSArn;

  // The name.
  std::string String() const { return Name; }
  // "name|description".
  std::string LongString() const { return Name + "|" + Description; }
  bool operator==(const Role&) const = default;
};

// One account on a host that the user's roles grant.
struct TargetService {
  std::string HostID;
  // The address SSH clients connect to, with ":port" when the port is not the service's default.
  std::string HostName;
  std::string UserName;
  // Names of the user's roles that grant the account.
  std::vector<std::string> Roles;
  std::vector<model::host::HostPrincipalApplicationsObject> Applications;

  // "user@host".
  std::string TargetString() const { return UserName + "@" + HostName; }
  // "[a b c]".
  std::string RolesString() const;
};

struct TargetHost {
  std::string HostID;
  std::string Name;
  std::vector<TargetService> TargetServices;
};

// The name of a host service; agents ask for "SSH".
using ServiceType = std::string;

const Error& ErrUnknownSSHTarget();    // "Unknown SSH target"
const Error& ErrUnknownRole();         // "Unknown role"
const Error& ErrMultipleRolesMatch();  // "Multiple roles match, please be more specific"

class AgentRestClient {
 public:
  // Host pages asked for while looking for a target, and the most that are walked.
  static constexpr int32_t kTargetPageSize = 1000;
  static constexpr int kMaxTargetPages = 100;

  // The largest replies of the role store and the host store that are
  // decoded: their bytes, and their records as json::Bounds counts them in
  // what the agent reads (the roles; the AWS roles; the hosts with their
  // services, principals, principals' roles and applications). A larger reply
  // is refused before it is parsed, one with more records as the record past
  // the bound starts, before it is built, each with its own text: "Roles
  // response too large: N bytes" or "...: more than N records", and so for
  // "AWS roles" and "Hosts search". A role takes some 50 to 100 bytes of the
  // reply and one record (an AWS role with its ARN no less than 60), a host of
  // the fake server 600 bytes and four records, so the bounds leave room for
  // 16,384 roles or AWS roles and for pages of kTargetPageSize hosts of up to
  // 16 KiB and 65 records each, and every record pays for itself at one per
  // 32 bytes (48 for an AWS role); junk (empty records, say) costs no more
  // than the records before the bound, each some 130 bytes (a role), 270 (an
  // AWS role, answered to the client as well) or 190 (a host).
  static constexpr json::Bounds kRolesReplyBounds{.bytes = 4u << 20, .records = 16384, .textPerRecord = 32};
  static constexpr json::Bounds kAWSRolesReplyBounds{.bytes = 4u << 20, .records = 16384, .textPerRecord = 48};
  static constexpr json::Bounds kHostsReplyBounds{.bytes = 16u << 20, .records = 65536, .textPerRecord = 32};

  AgentRestClient(std::shared_ptr<AgentHttpsClient> httpsClient, std::shared_ptr<AgentOAUTHClient> oauthClient);

  // The first word of the auth service's version; any status with a JSON body
  // counts. `cancelled` abandons the call (http::CancelCheck).
  Result<std::string> GetServerVersion(const http::CancelCheck& cancelled = {}) const;
  // The current user's principal; "logged out" on any failure. `cancelled`
  // abandons the call before the bearer token is asked for, or while it runs.
  Result<std::string> GetLoginStatus(const http::CancelCheck& cancelled = {}) const;
  // The user's agent roles, windowed by offset (below 0 counts as 0) and limit (below 0: all).
  Result<std::vector<Role>> GetRoles(int32_t offset, int32_t limit) const;
  // An exact name first, else the one role whose name begins with `name`.
  Result<Role> SelectRole(std::string_view name) const;
  Result<std::vector<Role>> GetAWSRoles(int32_t offset, int32_t limit) const;
  // Matches as getMatchingAWSRole does.
  Result<Role> SelectAWSRole(std::string_view name) const;
  // Matches an AWS role by name (the last exact match, else the one prefix
  // match) and proves it with a credentials request.
  Result<Role> getMatchingAWSRole(std::string_view name) const;
  Result<model::role::AWSTokenResponse> GetAWSTemporaryToken(std::string_view roleID) const;
  Result<std::vector<TargetHost>> GetTargets(int32_t offset, int32_t limit, const ServiceType& service,
                                             std::string_view keywords) const;
  // The SSH target "user@host", looked up page by page.
  Result<TargetService> SelectSSHTarget(std::string_view name) const;
  const std::string& GetBaseURL() const;

  // POSTs the keepalive of the forwarder connection `id` with the bearer
  // token, which refreshes a token near expiry. Failures are logged and returned.
  Status forwarderKeepAlive(std::string_view id) const;

  // What the forwarder's websocket takes over: trust anchors, User-Agent, bearer token.
  const std::shared_ptr<AgentHttpsClient>& HttpsClient() const { return httpsClient_; }
  const std::shared_ptr<AgentOAUTHClient>& OAUTHClient() const { return oauthClient_; }

 private:
  // The parts of the role store's current user and of a host page that the
  // agent reads, decoded as such: nothing else of the reply is built.
  struct CurrentUser;
  struct HostsPage;

  Result<CurrentUser> getCurrentUser(const http::CancelCheck& cancelled = {}) const;
  Result<model::role::LinkedAWSRolesResponse> fetchAWSRoles() const;
  Result<HostsPage> getHosts(int32_t offset, int32_t limit, const ServiceType& service,
                             std::string_view keywords) const;
  // The targets of one host page: hosts with at least one principal that an
  // agent role of the user grants, each with the accounts on its services of
  // the asked kind.
  static std::vector<TargetHost> buildTargets(const CurrentUser& user, const HostsPage& hosts,
                                              const ServiceType& service);

  std::shared_ptr<AgentHttpsClient> httpsClient_;
  std::shared_ptr<AgentOAUTHClient> oauthClient_;
};

std::shared_ptr<AgentRestClient> NewAgentRestClient(std::shared_ptr<AgentHttpsClient> httpsClient,
                                                    std::shared_ptr<AgentOAUTHClient> oauthClient);

// True when the error, or the cause of a request error at any depth, is a
// server certificate signed by an unknown authority.
bool IsUnknownAuthorityError(const Error& err);

}  // namespace zelvo::agent
