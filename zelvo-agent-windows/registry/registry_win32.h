#pragma once
// The current user's registry behind the registry interface, over the
// binding layer's wrappers. The system's "File not found" becomes
// ErrRegistryFileNotFound() in every operation.

#include <memory>
#include <string_view>

#include "zelvo-agent-windows/registry/registry.h"

namespace zelvo::winagent {

// HKEY_CURRENT_USER.
Registry& CurrentUserRegistry();

// HKEY_CURRENT_USER\`path` with all access, created first when `create`. A
// key that could not be opened is returned all the same: each of its
// operations fails with the error of that attempt, so a dialog over it opens
// and reports the failure when it saves.
std::unique_ptr<RegistryKey> CurrentUserKey(std::string_view path, bool create);

}  // namespace zelvo::winagent
