#include "zelvo-agent-unix/aws-editor/aws-editor.h"

#include <cstddef>
#include <ctime>

#include "lib/base/format.h"
#include "lib/base/localtime.h"
#include "lib/base/strings.h"

namespace zelvo::daemon {

namespace {

using Clock = std::chrono::system_clock;

constexpr std::string_view kKeyNames[] = {"aws_access_key_id", "aws_secret_access_key", "aws_session_token"};

bool isMarker(std::string_view line) { return line.substr(0, 7) == "# Zelvo"; }
bool isDefaultHeader(std::string_view line) { return TrimSpace(line).starts_with("[default]"); }
bool isHeader(std::string_view line) { return TrimSpace(line).starts_with("["); }

// The index of the key name the line starts with, or -1.
int keyIndex(std::string_view line) {
  std::string_view t = TrimSpace(line);
  for (int i = 0; i < 3; i++) {
    if (t.starts_with(kKeyNames[i])) return i;
  }
  return -1;
}

std::string_view keyValue(const CredentialBlock& c, int index) {
  return index == 0 ? c.accessKeyID : index == 1 ? c.secretAccessKey : c.sessionToken;
}

// Section number of each line: 0 before the first header, k from the k-th header on.
std::vector<int> sections(const std::vector<std::string>& lines) {
  std::vector<int> out(lines.size());
  int current = 0;
  for (size_t i = 0; i < lines.size(); i++) {
    if (!isMarker(lines[i]) && isHeader(lines[i])) current++;
    out[i] = current;
  }
  return out;
}

// The section the block lives in: the marker's, else the last default
// header's, else the lines before the first header.
int blockSection(const std::vector<std::string>& lines, const std::vector<int>& section) {
  for (size_t i = 0; i < lines.size(); i++) {
    if (isMarker(lines[i])) return section[i];
  }
  int found = 0;
  for (size_t i = 0; i < lines.size(); i++) {
    if (isDefaultHeader(lines[i])) found = section[i];
  }
  return found;
}

}  // namespace

std::vector<std::string> editCredentialLines(std::vector<std::string> lines, std::string_view roleName,
                                             const CredentialBlock* creds) {
  const std::vector<int> section = sections(lines);
  const int scope = blockSection(lines, section);
  const std::string expiry = creds ? expiryText(creds->expires) : std::string();
  bool markerSeen = false, defaultSeen = false;
  size_t insertAt = 0;
  std::vector<std::string> out;
  for (size_t i = 0; i < lines.size(); i++) {
    std::string line = std::move(lines[i]);
    if (isMarker(line)) {
      markerSeen = true;
      if (!creds) continue;
      line = Format("# Zelvo - AWS role %s - Expires %s", roleName, expiry);
    }
    if (isDefaultHeader(line)) {
      defaultSeen = true;
      insertAt = out.size() + 1;
    }
    if (const int key = keyIndex(line); key >= 0 && section[i] == scope) {
      if (markerSeen) {
        if (!creds) continue;
        line = std::string(kKeyNames[key]) + " = " + std::string(keyValue(*creds, key));
      } else {
        line.insert(0, "#");
      }
    }
    out.push_back(std::move(line));
  }
  if (markerSeen) return out;
  // The block always sits under a default header; one is added when the file
  // has none, and a short file gets one even for clearing (never a second).
  if (!defaultSeen && (out.size() <= 1 || creds)) {
    out.insert(out.begin(), "[default]");
    insertAt = 1;
  }
  if (creds) {
    const std::vector<std::string> block = {
        Format("# Zelvo - AWS role [%s] - Expires %s", roleName, expiry),
        "aws_access_key_id=" + std::string(creds->accessKeyID),
        "aws_secret_access_key=" + std::string(creds->secretAccessKey),
        "aws_session_token=" + std::string(creds->sessionToken),
    };
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(insertAt), block.begin(), block.end());
  }
  return out;
}

std::string editCredentialText(std::string_view text, std::string_view roleName, const CredentialBlock* creds) {
  return Join(editCredentialLines(Split(text, '\n'), roleName, creds), "\n");
}

std::string expiryText(Clock::time_point t) {
  const auto local = ToLocalTime(Clock::to_time_t(t));
  const std::tm tm = local ? local->fields : std::tm{};
  char buf[96];
  const size_t n = std::strftime(buf, sizeof buf, "%A, %d-%b-%y %H:%M:%S %Z", &tm);
  return std::string(buf, n);
}

}  // namespace zelvo::daemon
