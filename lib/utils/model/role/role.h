#pragma once
// Role store records: a user's roles, linked AWS roles and temporary AWS
// credentials. Plain values.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/oauth/definitions/definitions.h"
#include "lib/utils/json/datetime.h"
#include "lib/utils/json/json.h"

namespace zelvo::model::role {

// One role of a user (inside User).
struct RoleObject {
  std::string ID;
  std::string Name;
  bool Explicit = false;
  bool Implicit = false;
  bool System = false;
  std::string GrantType;
  std::string GrantStart;
  std::string GrantEnd;
  int64_t FloatingLength = 0;
  std::string Comment;
  std::vector<oauth::OAuthPermission> Permissions;
  std::vector<std::string> PrincipalPublicKeys;
  bool PermitAgent = false;  // only roles with it set serve the agents

  // The built-in roles, by exact name and the system flag.
  bool IsZelvoUser() const { return System && Name == "zelvo-user"; }
  bool IsZelvoAdmin() const { return System && Name == "zelvo-admin"; }

  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("id", s.ID);
    v("name", s.Name, json::kOmitEmpty);
    v("explicit", s.Explicit);
    v("implicit", s.Implicit);
    v("system", s.System);
    v("grant_type", s.GrantType, json::kOmitEmpty);
    v("grant_start", s.GrantStart, json::kOmitEmpty);
    v("grant_end", s.GrantEnd, json::kOmitEmpty);
    v("floating_length", s.FloatingLength, json::kOmitEmpty);
    v("comment", s.Comment, json::kOmitEmpty);
    v("permissions", s.Permissions);
    v("principal_public_key_strings", s.PrincipalPublicKeys, json::kOmitEmpty);
    v("permit_agent", s.PermitAgent, json::kOmitEmpty);
  }
  bool operator==(const RoleObject&) const = default;
};

// One AWS role linked to the current user.
struct LinkedAWSRole {
  std::string ID;
  std::string DisplayName;
  std::string ARN;
  std::string Description;

  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("id", s.ID, json::kOmitEmpty);
    v("name", s.DisplayName, json::kOmitEmpty);
    v("arn", s.ARN, json::kOmitEmpty);
    v("description", s.Description, json::kOmitEmpty);
  }
  bool operator==(const LinkedAWSRole&) const = default;
};

struct LinkedAWSRolesResponse {
  int64_t Count = 0;
  std::vector<LinkedAWSRole> Items;

  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("count", s.Count);
    v("items", s.Items);
  }
  bool operator==(const LinkedAWSRolesResponse&) const = default;
};

// Temporary AWS credentials for one AWS role.
struct AWSTokenResponse {
  std::string AccessKeyID;
  std::string SecretAccessKey;  // secret
  std::string SessionToken;     // secret
  misc::DateTime Expires;
  std::vector<std::string> Descriptions;

  // Log form; never shows the secret access key or the session token.
  std::string String() const;

  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("access_key_id", s.AccessKeyID, json::kOmitEmpty);
    v("secret_access_key", s.SecretAccessKey, json::kOmitEmpty);
    v("session_token", s.SessionToken, json::kOmitEmpty);
    v("expires", s.Expires);
    v("descriptions", s.Descriptions, json::kOmitEmpty);
  }
  bool operator==(const AWSTokenResponse&) const = default;
};

// What may go into the line-based AWS credentials file. A role name must hold
// no control character (C0, DEL, C1, U+2028, U+2029); a credential value only
// printable ASCII without blanks (0x21-0x7E, which every AWS key and token
// fits). The error names the field, never a credential value.
Status CheckAWSRoleName(std::string_view name);
Status CheckAWSTokenValues(const AWSTokenResponse& creds);

}  // namespace zelvo::model::role
