/*
 * Builds one line per setting for a Bourne shell, a C shell or both, with names and values put in
 * unquoted. When the caller asks for neither form, it picks one by whether $SHELL ends in "csh".
 */
#include "zelvo-agent-util/shell-exports.h"

#include <cstdlib>
#include <string_view>

#include "lib/base/format.h"

namespace zelvo::util {

std::string ShellExports(const ShellSettings& settings, bool bourne, bool csh) {
  if (!bourne && !csh) {
    const char* shell = std::getenv("SHELL");
    csh = shell && std::string_view(shell).ends_with("csh");
    bourne = !csh;
  }
  std::string out;
  if (bourne) {
    for (const auto& [name, value] : settings) out += Format("%s=%s; export %s;\n", name, value, name);
  }
  if (csh) {
    for (const auto& [name, value] : settings) out += Format("setenv %s %s;\n", name, value);
  }
  return out;
}

}  // namespace zelvo::util
