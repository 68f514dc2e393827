#pragma once
// PuTTY saved sessions for the user's targets. The agent writes one session
// per target service under PuTTY's sessions key, marked with a ZelvoManaged
// value, and removes its marked sessions before each rewrite and at exit,
// except those the user has saved from PuTTY (they have a Font value).
// Called on the agent's window thread only; PuTTY may touch the same key at
// the same time, so values are written one by one and no lock is taken.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/secsh/agent/agent-rest-client.h"
#include "zelvo-agent-windows/registry/registry.h"

namespace zelvo::winagent {

inline constexpr uint32_t kDefaultSshPort = 22;

// Removes the stale sessions, then writes the current set; the populating
// step's error is the result.
Status initZelvoSessionRegistry(Registry& registry, const std::vector<agent::TargetHost>& targets);
// Removes the marked sessions that have no Font value. The error of opening
// the sessions key is the result (ErrRegistryFileNotFound() when PuTTY has none).
Status clearZelvoSessionRegistry(Registry& registry);
// Writes one session per target service; only a failure to create the
// sessions key is returned, every other failure is logged and skipped.
Status populateZelvoSessionRegistry(Registry& registry, const std::vector<agent::TargetHost>& targets);

// The subkey name PuTTY stores a session under: a blank, '\', '*', '?', '%',
// a leading '.' and bytes outside 0x20-0x7E become %XX; other bytes stay.
std::string escapeSessionName(std::string_view name);
// The port of a target's host text: its digits read with the base their
// prefix gives (a leading 0 is octal) when they fit in 32 signed bits, else 22;
// 22 when there is no port.
uint32_t sessionPortNumber(std::string_view port);

}  // namespace zelvo::winagent
