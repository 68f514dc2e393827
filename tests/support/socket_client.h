#pragma once
// The client side of a daemon's UNIX sockets for tests (the agent socket and
// the proxy socket): connect, send a request, read what comes back, each
// bounded in time. Descriptors are plain ones that the caller closes. Unix
// only.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace zelvo::testing {

// A blocking, close-on-exec connection to the socket at `path`; -1 when it
// cannot be made. A listener whose backlog is full is tried again until
// `limit` has passed.
int DialSocket(const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A connection to the socket at `path` that has sent `request`; -1 when it
// cannot be made. A proxy may refuse the rest of a request it will not take
// (an oversized head) and still answer it, so a send that fails keeps the
// connection, unless `whole` asks for all of `request` to be sent: then it is
// closed and the result is -1.
int SendToSocket(const std::string& path, std::string_view request, bool whole = false);

// Up to `want` bytes from `fd`; less when the peer closes or `limit` passes.
std::string ReadUpTo(int fd, size_t want, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Everything until the peer closes, or until `limit` passes.
std::string ReadToEnd(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace zelvo::testing
