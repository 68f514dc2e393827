// Feeds outside bytes to the edit of the AWS credentials file: the file's
// text, and the role name and credentials that a fetch brought (printable
// ASCII, as the fetch admits them). Layout: a flags byte (bit 0: write
// credentials, else clear), then the role name and the three values, each a
// length byte and bytes mapped to printable ASCII, then the file's text.
//
// Properties: every line outside the block's section stays byte for byte and
// in order, but marker lines, which are the block's wherever they stand; in
// that section every line but the keys and the marker stays; after a clear no
// key is left active there, after a write every active key carries the new
// value; and a refresh keeps the file's length, a second one changes nothing.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/strings.h"
#include "zelvo-agent-unix/aws-editor/aws-editor.h"

namespace {

using zelvo::daemon::CredentialBlock;
using Lines = std::vector<std::string>;

constexpr std::string_view kKeys[] = {"aws_access_key_id", "aws_secret_access_key", "aws_session_token"};

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.remove_suffix(1);
  return s;
}

bool isMarker(std::string_view l) { return l.starts_with("# Zelvo"); }
bool isHeader(std::string_view l) { return !isMarker(l) && trim(l).starts_with("["); }
bool isDefault(std::string_view l) { return trim(l).starts_with("[default]"); }
int keyOf(std::string_view l) {
  for (int i = 0; i < 3; i++) {
    if (trim(l).starts_with(kKeys[i])) return i;
  }
  return -1;
}
// A key line, also when commented out.
bool isKeyish(std::string_view l) {
  while (l.starts_with("#")) l.remove_prefix(1);
  return keyOf(l) >= 0;
}

// The lines of the block's section, and those of every other, as the editor
// places the block: the marker's section, else the last default header's,
// else the lines before the first header.
struct Split {
  int section = 0;  // the block's
  Lines scope, others;
};

// `section`, when given, names the block's section instead.
Split split(const Lines& lines, std::optional<int> section = std::nullopt) {
  std::vector<int> of(lines.size());
  int current = 0, marked = -1, lastDefault = 0;
  for (size_t i = 0; i < lines.size(); i++) {
    if (isHeader(lines[i])) current++;
    of[i] = current;
    if (isMarker(lines[i]) && marked < 0) marked = current;
    if (isDefault(lines[i])) lastDefault = current;
  }
  Split out;
  out.section = section ? *section : marked >= 0 ? marked : lastDefault;
  for (size_t i = 0; i < lines.size(); i++) (of[i] == out.section ? out.scope : out.others).push_back(lines[i]);
  return out;
}

int headers(const Lines& lines) {
  int n = 0;
  for (const auto& l : lines) n += isHeader(l);
  return n;
}

// Every marker line is the block's, in whichever section it stands: a write
// rewrites each one, a clear drops each one.
Lines withoutMarkers(const Lines& lines) {
  Lines out;
  for (const auto& l : lines) {
    if (!isMarker(l)) out.push_back(l);
  }
  return out;
}

Lines outsideBlock(const Lines& scope) {
  Lines out;
  for (const auto& l : scope) {
    if (!isMarker(l) && !isKeyish(l)) out.push_back(l);
  }
  return out;
}

std::string printable(std::string_view& in, char low) {
  if (in.empty()) return "";
  const size_t n = std::min<size_t>(static_cast<unsigned char>(in[0]), in.size() - 1);
  std::string out(in.substr(1, n));
  for (char& c : out) c = static_cast<char>(low + static_cast<unsigned char>(c) % (0x7f - low));
  in.remove_prefix(1 + n);
  return out;
}

// The value of an active key line, "name = value" or "name=value".
std::string_view valueOf(std::string_view line, int key) {
  std::string_view t = trim(line).substr(kKeys[key].size());
  t = trim(t);
  if (t.starts_with("=")) t.remove_prefix(1);
  return trim(t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool write = data[0] & 1;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string role = printable(in, ' ');
  const std::string values[] = {printable(in, '!'), printable(in, '!'), printable(in, '!')};
  const CredentialBlock creds{values[0], values[1], values[2], {}};
  const Lines lines = zelvo::Split(in, '\n');
  const CredentialBlock* given = write ? &creds : nullptr;

  const Lines edited = zelvo::daemon::editCredentialLines(lines, role, given);
  const Split before = split(lines);
  // A clear drops the marker: the block's section is then the one it was in,
  // one further on when a default header was put first.
  const bool headerAdded = headers(edited) > headers(lines);
  const Split after = write ? split(edited) : split(edited, before.section + (headerAdded ? 1 : 0));
  Check(withoutMarkers(before.others) == withoutMarkers(after.others));
  Lines keptBefore = outsideBlock(before.scope), keptAfter = outsideBlock(after.scope);
  // A file without a default header gets one for the block.
  if (!keptAfter.empty() && isDefault(keptAfter.front()) &&
      (keptBefore.empty() || keptBefore.front() != keptAfter.front())) {
    keptAfter.erase(keptAfter.begin());
  }
  Check(keptBefore == keptAfter);
  for (const auto& l : after.scope) {
    const int key = keyOf(l);
    if (key < 0) continue;
    Check(write && valueOf(l, key) == values[key]);
  }
  if (write) {
    // A refresh rewrites the marker in its second form; from then on it is stable.
    const Lines refreshed = zelvo::daemon::editCredentialLines(edited, role, given);
    Check(refreshed.size() == edited.size());
    Check(zelvo::daemon::editCredentialLines(refreshed, role, given) == refreshed);
  }
  return 0;
}
