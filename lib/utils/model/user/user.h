/*
 * Describes the current user record with its roles, multi-factor status and free-form settings,
 * and maps each member to a JSON key. JsonFields gives the writing order. Members marked
 * kOmitEmpty are dropped when empty, while roles, permissions, mfa and RefreshTimestamp are always
 * written. The password and MFA seed are sent in JSON but kept out of the log forms.
 */
#pragma once
// The current user as the role store returns it. Plain value.

#include <string>
#include <vector>

#include "lib/utils/json/json.h"
#include "lib/utils/model/role/role.h"

namespace zelvo::model::user {

// Holds a multi-factor status text.
using UserMFAStatus = std::string;

// The user's multi-factor shared secret.
struct MFASeed {
  std::string Seed_string;
  std::string Seed_qr_code;

  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("seed_string", s.Seed_string, json::kOmitEmpty);
    v("seed_qr_code", s.Seed_qr_code, json::kOmitEmpty);
  }
  // Never shows the seed.
  std::string String() const { return "{}"; }
  bool operator==(const MFASeed&) const = default;
};

struct MFAStatus {
  UserMFAStatus Status;
  // The member shares the type's name, so the type is spelled user::MFASeed.
  user::MFASeed MFASeed;

  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("status", s.Status, json::kOmitEmpty);
    // The seed record is always written, as {} when both of its strings are empty.
    v("seed", s.MFASeed);
  }
  bool operator==(const MFAStatus&) const = default;
};

struct User {
  std::string ID;
  std::string SourceUserID;
  std::string Created;
  std::string Updated;
  std::string Author;
  std::string UpdatedBy;
  std::string Principal;  // the user's name
  std::string Source;
  std::string SourceType;
  std::string Comment;
  std::vector<std::string> Tags;
  std::vector<role::RoleObject> Roles;
  std::vector<std::string> Permissions;
  std::string GivenName;
  std::string FullName;
  std::string JobTitle;
  std::string Company;
  std::string Department;
  std::string Email;
  std::string Telephone;
  std::string DistinguishedName;
  std::string Locale;
  std::string SamAccountName;
  std::string WindowsAccount;
  std::string UnixAccount;
  std::string Password;  // secret
  MFAStatus MFA;         // holds a secret: the seed
  // Held as the raw JSON text it arrived as; encoding writes it compact.
  json::RawJson Settings;
  std::string ExternalID;
  std::string RefreshTimestamp;

  // Log form; never shows the password or the MFA seed.
  std::string String() const;

  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("id", s.ID, json::kOmitEmpty);
    v("source_user_id", s.SourceUserID, json::kOmitEmpty);
    v("created", s.Created, json::kOmitEmpty);
    v("updated", s.Updated, json::kOmitEmpty);
    v("author", s.Author, json::kOmitEmpty);
    // The key is updatedby without an underscore, unlike the other two-word keys.
    v("updatedby", s.UpdatedBy, json::kOmitEmpty);
    v("principal", s.Principal, json::kOmitEmpty);
    v("source", s.Source, json::kOmitEmpty);
    v("source_type", s.SourceType, json::kOmitEmpty);
    v("comment", s.Comment, json::kOmitEmpty);
    v("tags", s.Tags, json::kOmitEmpty);
    // Roles and permissions are written as [] when empty.
    v("roles", s.Roles);
    v("permissions", s.Permissions);
    v("first_name", s.GivenName, json::kOmitEmpty);
    v("full_name", s.FullName, json::kOmitEmpty);
    v("job_title", s.JobTitle, json::kOmitEmpty);
    v("company", s.Company, json::kOmitEmpty);
    v("department", s.Department, json::kOmitEmpty);
    v("email", s.Email, json::kOmitEmpty);
    v("telephone", s.Telephone, json::kOmitEmpty);
    v("distinguished_name", s.DistinguishedName, json::kOmitEmpty);
    v("locale", s.Locale, json::kOmitEmpty);
    v("samaccountname", s.SamAccountName, json::kOmitEmpty);
    v("windows_account", s.WindowsAccount, json::kOmitEmpty);
    v("unix_account", s.UnixAccount, json::kOmitEmpty);
    // The password goes into encoded JSON when set; only the log forms leave it out.
    v("password", s.Password, json::kOmitEmpty);
    v("mfa", s.MFA);
    v("settings", s.Settings, json::kOmitEmpty);
    v("external_id", s.ExternalID, json::kOmitEmpty);
    // This key alone is capitalised and has no omit-empty. Decoding also accepts refreshtimestamp,
    // since keys match regardless of case.
    v("RefreshTimestamp", s.RefreshTimestamp);
  }
  bool operator==(const User&) const = default;
};

}  // namespace zelvo::model::user
