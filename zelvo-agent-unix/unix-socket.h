#pragma once
// The UNIX-domain sockets of the daemon: listening with an owner-only mask,
// the peer check of accepted connections, and whole writes that never raise
// SIGPIPE.

#include <functional>
#include <string>

#include "lib/base/error.h"
#include "lib/secsh/wire/wire.h"

namespace zelvo::daemon {

// Removes whatever is at `path` (a file, a socket or an empty directory),
// then listens there on a stream socket made under the file-creation mask 077
// (the previous mask is restored). The descriptor is close-on-exec.
Result<int> ListenUnix(const std::string& path);

// True when the connected peer runs as this process's user or as root.
// A peer that cannot be identified is refused.
bool PeerAllowed(int fd);

// Writes all of `data`; a peer that went away is an error, not a signal.
Status WriteAll(int fd, secsh::ByteView data);

// Accepts connections on `listener` for ever, handing each one that passes
// the peer check to `serve` (which owns the descriptor from then on). Accept
// errors are logged as "accept error: %v\n" and back off from 5 ms, doubling
// up to 1 s, so a full descriptor table does not spin the loop.
[[noreturn]] void AcceptLoop(int listener, const std::function<void(int)>& serve);

}  // namespace zelvo::daemon
