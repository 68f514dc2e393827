/*
 * Creates and uses UNIX-domain stream sockets. ListenUnix and DialUnix turn the path into a
 * sockaddr_un through unixAddress, which refuses an empty path or one that leaves no room for a
 * terminating zero. The listener is bound under umask 077 and then listened on. DialUnix connects
 * non-blocking in a retry loop and switches the descriptor back to blocking once connected.
 * PeerCredentials, PeerHungUp and BoundPath query an existing socket, and AcceptLoop serves a
 * listener until its failure callback says to stop.
 */
#include "lib/utils/posix/unix-socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

namespace zelvo::posix {
namespace {

// A path of sizeof sun_path bytes or more is refused, so the zeroed addr always keeps a
// terminating zero after the copy.
std::optional<sockaddr_un> unixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

const sockaddr* asSockaddr(const sockaddr_un& addr) { return reinterpret_cast<const sockaddr*>(&addr); }

}  // namespace

// A client that finds the queue of accepted-but-unserved connections full
// waits in connect, woken in turn as the queue drains; one that gets in waits
// behind everything queued ahead of it. A short queue keeps that wait short
// when many clients connect at once (and is what ssh-agent uses).
constexpr int kListenBacklog = 128;

SysResult<int> ListenUnix(const std::string& path) {
  const auto addr = unixAddress(path);
  if (!addr) return std::unexpected(SysFailure{"bind", path, EINVAL});
  // Whatever is there goes, an empty directory included; errors show at bind.
  if (::unlink(path.c_str()) != 0 && (errno == EISDIR || errno == EPERM)) ::rmdir(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(SysFailure{"socket", path, errno});
  // umask is process-wide, so the mask is changed only around bind; bindErr is taken before umask
  // is called again.
  const mode_t oldMask = ::umask(077);
  const int bound = ::bind(fd, asSockaddr(*addr), sizeof *addr);
  const int bindErr = errno;
  ::umask(oldMask);
  // failure starts as the bind error and becomes the listen error when bind succeeded but listen
  // did not; fd is closed on both paths.
  SysFailure failure{"bind", path, bindErr};
  if (bound == 0) {
    if (::listen(fd, kListenBacklog) == 0) return fd;
    failure = SysFailure{"listen", path, errno};
  }
  ::close(fd);
  return std::unexpected(failure);
}

SysResult<int> DialUnix(const std::string& path, std::chrono::milliseconds limit) {
  const auto addr = unixAddress(path);
  if (!addr) return std::unexpected(SysFailure{"connect", path, EINVAL});
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Non-blocking while connecting: a full backlog answers at once instead
    // of holding the caller without a bound.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(SysFailure{"socket", path, errno});
    int rc;
    do {
      rc = ::connect(fd, asSockaddr(*addr), sizeof *addr);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    const int err = errno;
    ::close(fd);
    // Only EAGAIN, a full backlog on a non-blocking connect, is retried, each time with a fresh
    // socket after a 20 ms sleep. A 100 ms limit allows about six tries. With the default limit of
    // milliseconds::max the check never passes.
    if (err != EAGAIN) return std::unexpected(SysFailure{"connect", path, err});
    if (std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start) >= limit) {
      return std::unexpected(SysFailure{"connect", path, ETIMEDOUT});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string DialFailureText(const SysFailure& f) {
  // ETIMEDOUT here is the one DialUnix reports for a spent limit. A refused connect to /run/x.sock
  // reads "dial unix /run/x.sock: connect: " followed by ErrnoText(ECONNREFUSED).
  const std::string cause = f.err == ETIMEDOUT ? std::string("i/o timeout") : ErrnoText(f.err);
  return "dial unix " + f.file + ": " + std::string(f.op) + ": " + cause;
}

std::expected<ucred, int> PeerCredentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::unexpected(errno);
  // A shorter length means the kernel did not fill a whole ucred, reported as EINVAL.
  if (len != sizeof cred) return std::unexpected(EINVAL);
  return cred;
}

bool PeerIsUserOrRoot(const ucred& peer) { return peer.uid == ::geteuid() || peer.uid == 0; }

bool PeerHungUp(int fd, int waitMs) {
  // events is 0, yet POLLHUP, POLLERR and POLLNVAL are always reported, so a result of 1 means one
  // of them and nothing is read.
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, waitMs) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

std::string BoundPath(int listener) {
  sockaddr_un addr{};
  socklen_t len = sizeof addr;
  // An unbound or non-UNIX socket gives ""; strnlen stops at the first zero, or at the end of
  // sun_path when there is none.
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sun_family != AF_UNIX) return "";
  return std::string(addr.sun_path, ::strnlen(addr.sun_path, sizeof addr.sun_path));
}

void AcceptLoop(int listener, const std::function<void(int fd)>& serve, const std::function<bool(int err)>& failed) {
  std::chrono::milliseconds delay{0};
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      delay = std::chrono::milliseconds{0};
      serve(fd);
      continue;
    }
    const int err = errno;
    // Retried at once, without calling `failed` or backing off.
    if (err == EINTR || err == ECONNABORTED) continue;
    if (!failed(err)) return;
    // Each failure the callback accepts lengthens the sleep: 5, 10, 20, 40 ms and so on, capped at
    // 1000; a successful accept resets it to 0.
    delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
    std::this_thread::sleep_for(delay);
  }
}

}  // namespace zelvo::posix
