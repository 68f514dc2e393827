/*
 * Builds User's log form in two Format calls. Lists go through json::Render, the MFA part shows
 * only its status, and the settings appear as their raw text. The password and the MFA seed are
 * never passed in. updated_by is printed before author, the reverse of the field order.
 */
#include "lib/utils/model/user/user.h"

#include "lib/base/format.h"
#include "lib/utils/json/render.h"

namespace zelvo::model::user {

std::string User::String() const {
  std::string out = Format(
      "id: '%s' source_user_id: '%s' created: '%s' updated: '%s' updated_by: '%s' author: '%s' principal: '%s' "
      "source: '%s' source_type: '%s' comment: '%s' tags: '%s' roles: '%v' permissions: '%s' ",
      ID, SourceUserID, Created, Updated, UpdatedBy, Author, Principal, Source, SourceType, Comment, json::Render(Tags),
      json::Render(Roles), json::Render(Permissions));
  // Settings.text is the settings JSON as it arrived, spacing included.
  out += Format(
      "first_name: '%s' full_name: '%s' job_title: '%s' company: '%s' department: '%s' email: '%s' "
      "telephone: '%s' distinguished_name: '%s' locale: '%s' samaccountname: '%s' windows_account: '%s' "
      "unix_account: '%s' mfa: '%s' settings: '%s' external_id: '%s' refresh_timestamp: '%s'",
      GivenName, FullName, JobTitle, Company, Department, Email, Telephone, DistinguishedName, Locale, SamAccountName,
      WindowsAccount, UnixAccount, MFA.Status, Settings.text, ExternalID, RefreshTimestamp);
  return out;
}

}  // namespace zelvo::model::user
