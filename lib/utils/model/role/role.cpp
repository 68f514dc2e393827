/*
 * Builds the log form of temporary AWS credentials and checks text before it goes into the AWS
 * credentials file. String shows the key ID, the expiry and the descriptions, leaving out the
 * secret key and the session token. Role names are scanned rune by rune for control characters,
 * and credential values byte by byte for anything outside 0x21-0x7E.
 */
#include "lib/utils/model/role/role.h"

#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/utils/json/render.h"

namespace zelvo::model::role {

std::string AWSTokenResponse::String() const {
  return Format("access_key_id: '%s' expires: '%s' descriptions: '%s'", AccessKeyID, misc::String(Expires),
                json::Render(Descriptions));
}

namespace {

// True for C0, DEL, C1 and U+2028/U+2029 in the text; bytes that are no
// UTF-8 hold none (the JSON decoder lets only valid UTF-8 through anyway).
bool holdsControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const Utf8Rune r = DecodeUtf8(s, i);
    if (r.len != 0 && (r.cp < 0x20 || (r.cp >= 0x7F && r.cp < 0xA0) || r.cp == 0x2028 || r.cp == 0x2029)) return true;
    // Stepping one byte when len is 0 keeps the loop from stalling on an invalid byte.
    i += r.len == 0 ? 1 : r.len;
  }
  return false;
}

bool printableAsciiWithoutBlanks(std::string_view s) {
  for (char c : s) {
    // With a signed char, bytes 0x80 and up are negative and fail the first test; with an unsigned
    // char they fail the second. Either way non-ASCII is rejected.
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

Status CheckAWSRoleName(std::string_view name) {
  // %q quotes and escapes the name, so a newline shows as \n in the message.
  if (holdsControl(name)) return Fail(Format("AWS role name %q holds a control character", name));
  return {};
}

Status CheckAWSTokenValues(const AWSTokenResponse& creds) {
  // The label and pointer pairs keep the field names in one table. The first failing field is
  // reported, and its value never enters the message.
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
