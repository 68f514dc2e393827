#pragma once
// Protection of the agent's own process object: the user becomes its owner and
// its access list denies everyone the rights to read or change its memory,
// start code in it, take its handles or change its security, while the user
// keeps the rights to query and to end it.

#include "lib/base/error.h"
#include "zelvo-agent-windows/w32/w32.h"

namespace zelvo::w32 {

// Rights denied to everyone and granted to the user.
inline constexpr DWORD kProcessDeniedRights = 0x000C0BFA;
inline constexpr DWORD kProcessGrantedRights = 0x00001405;

// The user's SIDs that the Pageant owner check accepts: two copies of the SID
// of the process token's user, kept for the whole run. Set by setProcessACL
// on the main thread before any window exists, only read afterwards.
struct UserSids {
  SID User;
  SID Default;
};
UserSids& ProcessUserSids();

// A copy, owned by the caller, of the SID of the user of this process's token.
Result<SID> getUserSID();

// Replaces the security of this process: owner the user, and the access list
// of the denied and granted entries above plus an OWNER RIGHTS entry granting
// what the user gets, so that owning the object brings no implicit WRITE_DAC.
// Fills ProcessUserSids, also when a later step fails.
Status setProcessACL();

}  // namespace zelvo::w32
