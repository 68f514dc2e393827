#include "lib/utils/model/role/role.h"

#include "lib/base/format.h"
#include "lib/utils/json/render.h"

namespace zelvo::model::role {

std::string AWSTokenResponse::String() const {
  return Format("access_key_id: '%s' expires: '%s' descriptions: '%s'", AccessKeyID, misc::String(Expires),
                json::Render(Descriptions));
}

namespace {

// True for C0, DEL, C1 and U+2028/U+2029 in UTF-8 text (the JSON decoder
// lets only valid UTF-8 through).
bool holdsControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    const auto c = static_cast<unsigned char>(s[i]);
    const auto next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && next >= 0x80 && next <= 0x9F) return true;
    if (c == 0xE2 && next == 0x80 && i + 2 < s.size() && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) return true;
  }
  return false;
}

bool printableAsciiWithoutBlanks(std::string_view s) {
  for (char c : s) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

Status CheckAWSRoleName(std::string_view name) {
  if (holdsControl(name)) return Fail(Format("AWS role name %q holds a control character", name));
  return {};
}

Status CheckAWSTokenValues(const AWSTokenResponse& creds) {
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"access key ID", &creds.AccessKeyID},
      {"secret access key", &creds.SecretAccessKey},
      {"session token", &creds.SessionToken},
  };
  for (const auto& [field, value] : fields) {
    if (!printableAsciiWithoutBlanks(*value)) {
      return Fail(Format("AWS %s holds a blank or a character outside printable ASCII", field));
    }
  }
  return {};
}

}  // namespace zelvo::model::role
