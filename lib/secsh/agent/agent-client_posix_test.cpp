// The agent client over real UNIX sockets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/secsh/agent/agent-client.h"
#include "lib/secsh/agent/agent-protocol.h"
#include "lib/utils/posix/unix-socket.h"
#include "tests/support/files.h"
#include "tests/support/status.h"

namespace zelvo::agent {
namespace {

using testing::TempDir;

// The client's descriptor is close-on-exec, the request reaches the agent as
// the one frame given, and the reply body comes back from the type byte on.
TEST(AgentClient, ConnectsCloseOnExecAndCalls) {
  TempDir dir;
  const int listener = posix::ListenUnix(dir.Path("agent.sock")).value_or(-1);
  ASSERT_GE(listener, 0);
  auto client = AgentClient::Connect(dir.Path("agent.sock"), 64);
  ASSERT_OK(client);
  EXPECT_NE(::fcntl(client->Fd(), F_GETFD) & FD_CLOEXEC, 0);
  const int agent = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(agent, 0);
  const Bytes reply = EncodeAgentSuccess("r1");
  ASSERT_EQ(::write(agent, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));

  const Bytes request = FrameBuilder(SSH2_AGENTC_SELECT_ROLE_REQUEST).String("admin").Finish();
  auto body = client->Call(request);
  ASSERT_OK(body);
  EXPECT_EQ(Bytes(body->Rest().begin(), body->Rest().end()), Bytes(reply.begin() + 4, reply.end()));
  Bytes got(request.size() + 1);
  EXPECT_EQ(::read(agent, got.data(), got.size()), static_cast<ssize_t>(request.size()));
  got.resize(request.size());
  EXPECT_EQ(got, request);
  ::close(agent);
  ::close(listener);
}

TEST(AgentClient, ConnectErrors) {
  TempDir dir;
  testing::WriteFile(dir.Path("plain"), "");
  const std::string too_long = dir.Path(std::string(120, 'x'));
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {dir.Path("missing"), "dial unix " + dir.Path("missing") + ": connect: no such file or directory"},
      {dir.Path("plain"), "dial unix " + dir.Path("plain") + ": connect: connection refused"},
      {too_long, "dial unix " + too_long + ": connect: invalid argument"},
  };
  for (const Case& c : cases) {
    auto client = AgentClient::Connect(c.path, 64);
    ASSERT_FALSE(client.has_value()) << c.path;
    EXPECT_EQ(client.error().Message(), c.error);
  }
}

// What the agent end does after the client is made, and what the call returns.
TEST(AgentClient, CallOutcomes) {
  struct Case {
    std::string name;
    Bytes reply;        // written by the agent before the call
    bool close_first;   // the agent end is closed before the call
    std::string error;  // expected error, or "" for the reply body
  } cases[] = {
      {"reply at the limit", Bytes{0, 0, 0, 8, SSH_AGENT_FAILURE, 1, 2, 3, 4, 5, 6, 7}, false, ""},
      {"reply over the limit", Bytes{0, 0, 0, 9, SSH_AGENT_FAILURE, 1, 2, 3, 4, 5, 6, 7, 8}, false, "Message too long"},
      {"agent closes without a reply", {}, false, "EOF"},
      {"agent gone before the request", {}, true, "write: broken pipe"},
  };
  for (const Case& c : cases) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    AgentClient client(sv[0], 8);
    if (!c.reply.empty()) {
      ASSERT_EQ(::write(sv[1], c.reply.data(), c.reply.size()), static_cast<ssize_t>(c.reply.size()));
    }
    ::shutdown(sv[1], SHUT_WR);
    if (c.close_first) ::close(sv[1]);
    auto body = client.Call(FrameBuilder(SSH2_AGENTC_STATUS_REQUEST).Finish());
    if (!c.close_first) ::close(sv[1]);
    if (c.error.empty()) {
      ASSERT_OK(body) << c.name;
      EXPECT_EQ(Bytes(body->Rest().begin(), body->Rest().end()), Bytes(c.reply.begin() + 4, c.reply.end())) << c.name;
    } else {
      ASSERT_FALSE(body.has_value()) << c.name;
      EXPECT_EQ(body.error().Message(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace zelvo::agent
