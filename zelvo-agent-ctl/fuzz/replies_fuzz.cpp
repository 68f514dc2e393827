// The control program's readers of agent replies. The first input byte picks
// the request; the rest is the reply body the agent sends back.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "lib/secsh/agent/agent-frame.h"
#include "lib/secsh/wire/wire.h"
#include "zelvo-agent-ctl/agent_conn.h"
#include "zelvo-agent-ctl/requests.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelvo;
  if (size < 1 || size > agent::kFrameBufferSize + 64) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  // The reply is queued before the request is sent; the socket buffer holds both.
  zelvo::Bytes frame;
  secsh::AppendUint32(frame, static_cast<uint32_t>(size - 1));
  frame.insert(frame.end(), data + 1, data + size);
  const bool queued = ::write(fds[1], frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
  ::shutdown(fds[1], SHUT_WR);
  if (queued) {
    ctl::AgentConnection conn(fds[0]);
    switch (data[0] % 6) {
      case 0:
        (void)ctl::requestStatus(conn);
        break;
      case 1:
        (void)ctl::requestRoles(conn, 0, 100);
        break;
      case 2:
        (void)ctl::requestAWSRoles(conn, 0, 100);
        break;
      case 3:
        (void)ctl::requestTargets(conn, -1, -1);
        break;
      case 4:
        (void)ctl::login(conn, "user", "password");
        break;
      default:
        (void)ctl::set(conn, 141, "root@web");
        break;
    }
  } else {
    ::close(fds[0]);
  }
  ::close(fds[1]);
  return 0;
}
