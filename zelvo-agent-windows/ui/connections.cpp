/*
 * Builds the connections dialog's combo box contents and turns a chosen client and target into a
 * launch. The role and target lists start with the "-" entry; each list selects its last entry
 * equal to the current value, else position 0. Connect commands come from REG_SZ registry values
 * in enumeration order, or from two defaults. connectWords checks the target's characters and
 * splits the chosen command line at single blanks, putting the target in place of each "$TARGET"
 * word. QuoteArgument and CommandLine quote those words for the C runtime's parser.
 */
#include "zelvo-agent-windows/ui/connections.h"

#include <ranges>

#include "lib/base/diaglog.h"
#include "lib/base/strings.h"

namespace zelvo::winagent::ui {
namespace {

// Position of the last entry equal to `value`, or `fallback`.
int lastEqual(const std::vector<std::string>& entries, std::string_view value, int fallback) {
  int found = fallback;
  // Later matches overwrite earlier ones, so entries {"-","a","a"} with value "a" select 2.
  for (size_t i = 0; i < entries.size(); i++) {
    if (entries[i] == value) found = static_cast<int>(i);
  }
  return found;
}

bool offeredUnder(const TargetServiceEntry& service, std::string_view role) {
  // An empty role offers every service.
  if (role.empty()) return true;
  for (const auto& r : service.roles) {
    if (r == role) return true;
  }
  return false;
}

// A combo box cannot hold a text with a NUL: such an entry is left out, so
// that every position counted here is one the box shows.
void addShown(std::vector<std::string>& entries, std::string entry) {
  if (entry.find('\0') == std::string::npos) entries.push_back(std::move(entry));
}

bool safeTargetChar(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // Blanks, quotes and characters such as & | ^ % are outside this set, so they reject the whole
  // target.
  return std::string_view("._@:/[]-").find(c) != std::string_view::npos;
}

}  // namespace

ComboList roleList(const std::vector<std::string>& roles, std::string_view role) {
  ComboList list;
  list.entries.emplace_back(kNoneEntry);
  for (const auto& r : roles) addShown(list.entries, r);
  // When no role is given or none matches, position 0, the "-" entry, is selected.
  list.selected = lastEqual(list.entries, role, 0);
  return list;
}

ComboList targetList(const std::vector<TargetHostEntry>& targets, std::string_view role, std::string_view target) {
  ComboList list;
  list.entries.emplace_back(kNoneEntry);
  for (const auto& host : targets) {
    for (const auto& service : host.services) {
      if (offeredUnder(service, role)) addShown(list.entries, service.user + "@" + service.host);
    }
  }
  list.selected = lastEqual(list.entries, target, 0);
  return list;
}

ComboList clientList(const std::vector<std::string>& clients, std::string_view client) {
  ComboList list;
  // There is no "-" here, so the fallback 0 is the first client; with no clients the list is empty
  // and selected is still 0.
  for (const auto& c : clients) addShown(list.entries, c);
  list.selected = lastEqual(list.entries, client, 0);
  return list;
}

std::string selectionValue(std::string_view entry) { return entry == kNoneEntry ? "" : std::string(entry); }

ConnectCommands defaultConnectCommands() {
  return {{"PuTTY", "PSFTP"},
          {{"PuTTY", "cmd.exe /C start /B putty.exe -load $TARGET"},
           {"PSFTP", "cmd.exe /C start psftp.exe -load $TARGET"}}};
}

ConnectCommands readConnectCommands(RegistryKey* key) {
  ConnectCommands found;
  // A null key runs no iteration. An enumeration error is logged with a one-based index and stops
  // the loop, and so does an empty name. A duplicate name keeps its first label position and takes
  // the last text.
  for (uint32_t i = 0; key != nullptr; i++) {
    auto info = key->EnumValue(i);
    if (!info) {
      diag::Printf("RegEnumValueW(%d): %v\n", i + 1, info.error());
      break;
    }
    if (info->name.empty()) break;
    if (info->type != kRegSz) continue;
    auto text = key->GetString("", info->name);
    if (!text || text->empty()) continue;
    if (!found.commands.contains(info->name)) found.labels.push_back(info->name);
    found.commands[info->name] = *text;
  }
  // The defaults apply only when no usable value was read.
  if (found.commands.empty()) return defaultConnectCommands();
  return found;
}

const Error& ErrInvalidConnectCommand() {
  static const Error err("Invalid connect command");
  return err;
}

Result<std::vector<std::string>> connectWords(std::string_view label, const ConnectCommands& commands,
                                              std::string_view target) {
  auto it = commands.commands.find(std::string(label));
  if (it == commands.commands.end() || it->second.empty()) return Fail(ErrInvalidConnectCommand());
  for (char c : target) {
    if (!safeTargetChar(c)) return Fail(ErrInvalidConnectCommand());
  }
  std::vector<std::string> words;
  std::string_view line = it->second;
  // Each single blank splits, so two blanks give an empty word: "a  b" becomes {"a","","b"}. Only
  // a whole word equal to $TARGET is replaced, so "-load $TARGET" gives {"-load", target}.
  for (size_t start = 0;;) {
    const size_t blank = line.find(' ', start);
    std::string_view word =
        line.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start);
    words.emplace_back(word == kTargetWord ? target : word);
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  return words;
}

std::string QuoteArgument(std::string_view word) {
  // A non-empty word with no whitespace or quote stays bare; an empty word becomes "".
  if (!word.empty() && word.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(word);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : word) {
    if (c == '\\') {
      backslashes++;
      continue;
    }
    // Backslashes count only before a quote: there they are doubled, and the
    // quote itself is escaped.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(2 * backslashes, '\\');
  out.push_back('"');
  return out;
}

std::string CommandLine(const std::vector<std::string>& words) {
  return Join(words | std::views::transform(QuoteArgument), " ");
}

std::string JoinWords(const std::vector<std::string>& words) { return Join(words, " "); }

}  // namespace zelvo::winagent::ui
