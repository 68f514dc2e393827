#pragma once
// The shell commands that point SSH clients at the agent, as the daemon prints
// them at start and the control program's setenv command prints them again.

#include <string>
#include <utility>
#include <vector>

namespace zelvo::util {

using ShellSettings = std::vector<std::pair<std::string, std::string>>;

// The commands that set `settings` in their order: "NAME=VALUE; export NAME;\n"
// each for a Bourne shell, then "setenv NAME VALUE;\n" each for a C shell.
// Without either form asked for, the user's shell picks one: the C shell form
// when $SHELL ends in "csh", else the Bourne form.
std::string ShellExports(const ShellSettings& settings, bool bourne, bool csh);

}  // namespace zelvo::util
