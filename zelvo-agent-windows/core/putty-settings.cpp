/*
 * Keeps PuTTY's saved sessions in step with the agent's targets. Each target service becomes a
 * subkey named user@host, escaped the way PuTTY escapes session names, and holds a ZelvoManaged
 * marker plus the protocol, host, port and user. clearZelvoSessionRegistry runs first: it
 * enumerates the sessions key, marks the subkeys that removableSession accepts and deletes them
 * only after the enumeration. populateZelvoSessionRegistry then creates the key if needed and
 * writes every service. Most failures below the sessions key are logged through diag and skipped
 * rather than returned, so one bad value or subkey does not stop the rest.
 */
#include "zelvo-agent-windows/core/putty-settings.h"

#include <limits>

#include "lib/base/diaglog.h"
#include "lib/utils/hostport/parse.h"

namespace zelvo::winagent {

namespace {

// Whether the session `name` is one the agent wrote and may remove: it has a
// ZelvoManaged string and no Font value at all.
bool removableSession(RegistryKey& sessions, const std::string& name) {
  // A marker of any text counts, even an empty one. A marker that is missing or is not a string
  // fails GetString, so that session is kept.
  if (!sessions.GetString(name, "ZelvoManaged")) return false;
  auto font = sessions.GetString(name, "Font");
  // Only a definite not-found keeps removal possible. A Font of another type fails with a
  // different error, so such a session stays too.
  return !font && font.error() == ErrRegistryFileNotFound();
}

void setString(RegistryKey& key, std::string_view name, std::string_view text) {
  if (auto st = key.SetString(name, text); !st) diag::Printf("RegSetValueString(%s,%s): %v\n", name, text, st.error());
}

void writeSession(RegistryKey& sessions, const agent::TargetService& service) {
  const std::string name = service.UserName + "@" + service.HostName;
  // The subkey name is escaped but the log line below shows the raw user@host. For example, "dom
  // user@h" is stored as "dom%20user@h".
  auto session = sessions.CreateSubKey(escapeSessionName(name));
  if (!session) {
    diag::Printf("RegCreateKeyEx(%s): %v\n", name, session.error());
    return;
  }
  RegistryKey& key = **session;
  setString(key, "ZelvoManaged", "true");
  setString(key, "Protocol", "ssh");
  // Parse splits off the port and strips brackets: "[::1]:2200" gives "::1" and "2200". "db2"
  // gives an empty port, which sessionPortNumber turns into 22.
  auto [host, port] = hostport::Parse(service.HostName);
  setString(key, "Hostname", host);
  const uint32_t number = sessionPortNumber(port);
  // Each value is written on its own and a failure is only logged, so a session can be left with
  // some values missing. Values this function does not set, such as a user's TerminalType, stay as
  // they were.
  if (auto st = key.SetDWord("PortNumber", number); !st)
    diag::Printf("RegSetValueDWord(%s,%d): %v\n", "PortNumber", number, st.error());
  setString(key, "UserName", service.UserName);
  if (auto st = key.Close(); !st) diag::Printf("RegCloseKey: %v\n", st.error());
}

}  // namespace

std::string escapeSessionName(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    const bool escape =
        c == ' ' || c == '\\' || c == '*' || c == '?' || c == '%' || c < 0x20 || c > 0x7E || (i == 0 && c == '.');
    if (escape) {
      out += '%';
      // The byte becomes two upper-case hex digits, high nibble first: a blank (0x20) gives "%20"
      // and 0xC3 gives "%C3".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

uint32_t sessionPortNumber(std::string_view port) {
  if (port.empty()) return kDefaultSshPort;
  // A lone "0" is read as decimal zero. "022" drops the leading 0 and reads 2*8+2 = 18.
  const bool octal = port.size() > 1 && port[0] == '0';
  const uint64_t base = octal ? 8 : 10;
  uint64_t value = 0;
  for (char c : port.substr(octal ? 1 : 0)) {
    const int digit = c - '0';
    // Any non-digit, or an 8 or 9 in octal as in "08", gives the default port instead of a partial
    // value.
    if (digit < 0 || static_cast<uint64_t>(digit) >= base) return kDefaultSshPort;
    value = value * base + static_cast<uint64_t>(digit);
    // The check runs after each digit, so a run of twenty nines stops long before uint64_t could
    // wrap. "2147483648" and octal "020000000000" both give 22.
    if (value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return kDefaultSshPort;
  }
  return static_cast<uint32_t>(value);
}

Status clearZelvoSessionRegistry(Registry& registry) {
  auto sessions = registry.OpenKey(kPuttySessionsKey, kKeyEnumerateSubKeys);
  if (!sessions) return Fail(sessions.error());
  RegistryKey& key = **sessions;
  // Marked during the enumeration and removed after it, so that no removal
  // shifts the indexes still to be read.
  std::vector<std::string> marked;
  for (uint32_t index = 0;; ++index) {
    auto name = key.EnumSubKey(index);
    if (!name) {
      // The log shows index+1, so a failure at index 2 appears as RegEnumKeyExW(3). Subkeys at and
      // after that index are neither examined nor removed.
      diag::Printf("RegEnumKeyExW(%d): %v\n", index + 1, name.error());
      break;
    }
    // EnumSubKey returns the empty name past the last subkey, which ends the loop.
    if (name->empty()) break;
    if (removableSession(key, *name)) marked.push_back(std::move(*name));
  }
  for (const std::string& name : marked) {
    // A failed delete is logged and the remaining names are still tried; the function reports
    // success either way.
    if (auto st = key.DeleteTree(name); !st) diag::Printf("RegDeleteTreeW(%s): %v\n", name, st.error());
  }
  (void)key.Close();
  return {};
}

Status populateZelvoSessionRegistry(Registry& registry, const std::vector<agent::TargetHost>& targets) {
  // With no targets the sessions key is neither created nor opened for writing.
  if (targets.empty()) return {};
  auto sessions = registry.CreateKey(kPuttySessionsKey, kKeyAllAccess);
  if (!sessions) {
    diag::Printf("RegCreateKeyEx(%s): %v\n", kPuttySessionsKey, sessions.error());
    return Fail(sessions.error());
  }
  for (const agent::TargetHost& host : targets) {
    for (const agent::TargetService& service : host.TargetServices) writeSession(**sessions, service);
  }
  (void)(*sessions)->Close();
  return {};
}

Status initZelvoSessionRegistry(Registry& registry, const std::vector<agent::TargetHost>& targets) {
  // A missing sessions key only means PuTTY has no sessions yet, so it is not logged. Any other
  // clearing error is logged, and populating goes ahead regardless.
  if (auto st = clearZelvoSessionRegistry(registry); !st && st.error() != ErrRegistryFileNotFound())
    diag::Printf("%s", st.error().Text());
  return populateZelvoSessionRegistry(registry, targets);
}

}  // namespace zelvo::winagent
