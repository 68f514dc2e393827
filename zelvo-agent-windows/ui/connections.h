#pragma once
// The connections dialog's lists and the connect commands: what each combo
// box holds and selects, which clients the registry offers, and the argument
// words and command line of a launch.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "zelvo-agent-windows/registry/registry.h"

namespace zelvo::winagent::ui {

// One target service as the dialog lists it: "user@host", offered under the
// roles it names.
struct TargetServiceEntry {
  std::string user;
  std::string host;
  std::vector<std::string> roles;
};
struct TargetHostEntry {
  std::vector<TargetServiceEntry> services;
};

// The entries of one combo box and the position to select.
struct ComboList {
  std::vector<std::string> entries;
  int selected = 0;
};

// Names that hold a NUL are left out of every list (a combo box cannot show
// them); the positions count only the entries listed.

// The entry that stands for no role or no target.
inline constexpr std::string_view kNoneEntry = "-";

// "-" and the role names; `role` selected (the last equal name), else "-".
ComboList roleList(const std::vector<std::string>& roles, std::string_view role);
// "-" and "user@host" of every service offered under `role` (every service
// when `role` is empty); `target` selected (the last equal entry), else "-".
ComboList targetList(const std::vector<TargetHostEntry>& targets, std::string_view role, std::string_view target);
// The client names; `client` selected, else the first.
ComboList clientList(const std::vector<std::string>& clients, std::string_view client);
// A selected entry's value: "" for "-".
std::string selectionValue(std::string_view entry);

// The connect commands: labels in their order and each label's command line.
struct ConnectCommands {
  std::vector<std::string> labels;
  std::map<std::string, std::string> commands;
};

inline constexpr std::string_view kTargetWord = "$TARGET";

// "PuTTY" and "PSFTP" with their command lines.
ConnectCommands defaultConnectCommands();
// The REG_SZ values of the opened ConnectCommand key (none when `key` is
// null) up to the first empty name, skipping unreadable and empty ones; the
// defaults when that leaves none. A failed enumeration is logged and ends it.
ConnectCommands readConnectCommands(RegistryKey* key);

// The argument words of `label`'s command line for `target`: split at every
// single blank, each word "$TARGET" replaced by the target. "Invalid connect
// command" for an unknown label, an empty command line, or a target holding a
// character outside [A-Za-z0-9._@:/\[\]-] (server text never reaches a
// command interpreter unchecked).
Result<std::vector<std::string>> connectWords(std::string_view label, const ConnectCommands& commands,
                                              std::string_view target);
const Error& ErrInvalidConnectCommand();

// One argument quoted so that the C runtime's argument parser gives it back unchanged.
std::string QuoteArgument(std::string_view word);
// The words quoted and joined by blanks: the command line of a launch.
std::string CommandLine(const std::vector<std::string>& words);
// The words joined by blanks, unquoted, as the launch's messages show them.
std::string JoinWords(const std::vector<std::string>& words);

}  // namespace zelvo::winagent::ui
