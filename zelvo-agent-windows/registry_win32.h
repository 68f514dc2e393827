#pragma once
// The current user's registry as the tray agent's registry interface, over
// the binding layer's wrappers.

#include "zelvo-agent-windows/core/registry.h"

namespace zelvo::winagent {

// HKEY_CURRENT_USER. The system's "File not found" becomes ErrRegistryFileNotFound().
Registry& CurrentUserRegistry();

}  // namespace zelvo::winagent
