#pragma once
// The Pageant channel's Windows side: the client's named mapping, its owner
// and the mapped view around the portable request handling.

// clang-format off
#include <windows.h>
// clang-format on

#include "zelvo-agent-windows/core/pageant.h"

namespace zelvo::winagent {

// Serves the request that a WM_COPYDATA names; 1 when a reply was written
// into the client's mapping, else 0. Everything acquired is released on
// every way out.
LRESULT copyDataRequest(const COPYDATASTRUCT* data, const PageantHandler& handler);

}  // namespace zelvo::winagent
