/*
 * Gives the daemon its UNIX-domain socket plumbing. ListenUnix clears the path, binds a stream
 * socket under the mask 077 and listens on it. AcceptLoop takes connections through acceptChecked,
 * which closes any peer that PeerAllowed refuses. On accept errors it sleeps through
 * acceptBackoff, and the delay starts over after each connection it serves. WriteAll turns the
 * errno that posix::SendAll returns into an error status.
 */
#include "zelvo-agent-unix/unix-socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "lib/base/diaglog.h"
#include "lib/base/format.h"
#include "lib/utils/posix/io.h"
#include "lib/utils/posix/unix-socket.h"

namespace zelvo::daemon {

Result<int> ListenUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating zero that addr{} leaves in place, so a path exactly as
  // long as sun_path is refused together with an empty one.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Fail(Format("listen unix %s: bind: invalid argument", path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Whatever is there goes, an empty directory included; errors show at bind.
  if (::unlink(path.c_str()) != 0 && (errno == EISDIR || errno == EPERM)) ::rmdir(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Format("listen unix %s: socket: %s", path, std::strerror(errno)));
  // The socket file is made by bind, so the mask has to be in force across that call. bind's errno
  // is saved before umask and close run, so the message reports bind's own failure.
  const mode_t old_mask = ::umask(077);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) {
    ::close(fd);
    return Fail(Format("listen unix %s: bind: %s", path, std::strerror(bind_errno)));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(Format("listen unix %s: listen: %s", path, std::strerror(e)));
  }
  // The caller owns the listening descriptor from here on.
  return fd;
}

bool PeerAllowed(int fd) {
  const auto cred = posix::PeerCredentials(fd);
  // When no credentials can be read, the peer is refused.
  return cred && posix::PeerIsUserOrRoot(*cred);
}

Status WriteAll(int fd, secsh::ByteView data) {
  const int err = posix::SendAll(fd, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (err != 0) return Fail(Format("write: %s", std::strerror(err)));
  return {};
}

namespace {

// One accept with the peer check: the descriptor, -1 on an accept error that
// calls for backing off, -2 when there is nothing to serve this time.
int acceptChecked(int listener) {
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    // An interrupted call or a connection aborted before accept is no fault of the listener: the
    // loop retries at once, without logging or backing off.
    if (errno == EINTR || errno == ECONNABORTED) return -2;
    diag::Printf("accept error: %v\n", Format("accept: %s", std::strerror(errno)));
    return -1;
  }
  if (!PeerAllowed(fd)) {
    // The credentials are read again only for the log line; a peer that cannot be identified is
    // logged as uid 0.
    const auto cred = posix::PeerCredentials(fd);
    diag::Printf("Refused connection from uid %d\n", static_cast<int64_t>(cred ? cred->uid : 0));
    ::close(fd);
    return -2;
  }
  return fd;
}

void acceptBackoff(int& delay_ms) {
  // The delays run 5, 10, 20, 40, 80, 160, 320 and 640 ms, then 1280 is capped to 1000 ms for
  // every later error.
  delay_ms = delay_ms == 0 ? 5 : std::min(delay_ms * 2, 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
}

}  // namespace

void AcceptLoop(int listener, const std::function<void(int)>& serve) {
  int delay_ms = 0;
  for (;;) {
    const int fd = acceptChecked(listener);
    // Nothing to serve leaves the delay as it stands.
    if (fd == -2) continue;
    if (fd < 0) {
      acceptBackoff(delay_ms);
      continue;
    }
    // After a success, the next accept error backs off from 5 ms again.
    delay_ms = 0;
    serve(fd);
  }
}

}  // namespace zelvo::daemon
