#pragma once
// UNIX-domain stream sockets: the owner-only listener, the dial, the peer's
// credentials and the accept loop with its back-off.
//
// No state; every function may run on any thread.

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "lib/utils/posix/io.h"

namespace zelvo::posix {

// Removes whatever is at `path` (a file, a socket or an empty directory),
// then listens there on a close-on-exec stream socket made under the
// file-creation mask 077 (the previous mask is restored). Failures: "socket",
// "bind" (EINVAL for a path that does not fit) or "listen".
SysResult<int> ListenUnix(const std::string& path);

// Connects to the socket at `path`; the descriptor is close-on-exec and
// blocking. A listener whose backlog is full is tried again until `limit`
// has passed (then ETIMEDOUT). Failures: "socket" or "connect" (EINVAL for a
// path that does not fit).
SysResult<int> DialUnix(const std::string& path, std::chrono::milliseconds limit = std::chrono::milliseconds::max());

// A failed dial in Go's words: "dial unix PATH: connect: <cause>", where a
// dial that ran out of its limit is "i/o timeout".
std::string DialFailureText(const SysFailure& f);

// The connected peer's process, user and group ids, or errno.
std::expected<ucred, int> PeerCredentials(int fd);
// True for a peer of this process's user or root: the one peer check.
bool PeerIsUserOrRoot(const ucred& peer);

// True when the peer of the connected socket `fd` can receive nothing more:
// it closed its end or shut both directions down. A peer that only ended its
// sending side still reads, so it does not count. Reads nothing from `fd`;
// waits up to `waitMs` for the hang-up.
bool PeerHungUp(int fd, int waitMs = 0);

// The path `listener` is bound to; empty when it has none.
std::string BoundPath(int listener);

// Accepts close-on-exec connections on `listener`, handing each to `serve`,
// which owns it from then on. An interrupted or aborted accept is tried
// again; any other failure goes to `failed` with errno: when it says to go
// on, the loop backs off from 5 ms, doubling up to 1 s until an accept
// succeeds, so a full descriptor table does not spin it; otherwise the loop
// returns.
void AcceptLoop(int listener, const std::function<void(int fd)>& serve, const std::function<bool(int err)>& failed);

}  // namespace zelvo::posix
