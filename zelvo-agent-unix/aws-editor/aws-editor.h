#pragma once
// The edit of the AWS shared credentials file's text: the marked block of
// temporary credentials under "[default]", written, refreshed or cleared,
// with every other line of the user's kept. Text in, text out: it knows no
// file, lock or fetch, which the daemon's credentials file policy adds.
// Functions without state; expiryText reads the local time zone.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::daemon {

// The values that the block carries, viewed for the length of one edit.
struct CredentialBlock {
  std::string_view accessKeyID;
  std::string_view secretAccessKey;
  std::string_view sessionToken;
  std::chrono::system_clock::time_point expires;
};

// The edit of the file's lines, `lines` split at "\n". With `creds`: writes
// or refreshes the block for `roleName`; without (null): clears it.
std::vector<std::string> editCredentialLines(std::vector<std::string> lines, std::string_view roleName,
                                             const CredentialBlock* creds);

// The same edit of the whole text: split at every "\n" and joined again, so
// the text keeps its final line end, or its lack of one.
std::string editCredentialText(std::string_view text, std::string_view roleName, const CredentialBlock* creds);

// The expiry as the marker shows it: RFC 850 in the local zone,
// "Monday, 02-Jan-06 15:04:05 MST".
std::string expiryText(std::chrono::system_clock::time_point t);

}  // namespace zelvo::daemon
