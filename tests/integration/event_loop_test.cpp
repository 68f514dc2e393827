// zelvo-agent with many clients at once: connections and tunnels held open
// cost no thread each, a sign is answered while other clients wait on a
// stalled server, and a client that writes several requests and hangs up
// has all of them carried out, in order.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/secsh/agent/agent-protocol.h"
#include "lib/secsh/wire/wire.h"
#include "lib/utils/posix/io.h"
#include "tests/fake-server/fake_server.h"
#include "tests/integration/agent_conn.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/socket_client.h"
#include "tests/support/wire.h"

namespace zelvo::itest {
namespace {

using testing::DialSocket;
using testing::ReadFile;
using testing::ReadUpTo;
using testing::SendToSocket;
using testing::TempDir;
using testing::WaitForSocket;
using testing::WriteFile;
using namespace std::chrono_literals;

// However many clients it holds, the daemon runs no more threads than this.
constexpr int kThreadBound = 32;

// The threads of process `pid`: its entries in /proc/PID/task; -1 when unreadable.
int taskCount(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec);
  int n = 0;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) ++n;
  return ec ? -1 : n;
}

// The whole frame around `body` (type byte first), as a client writes it.
std::string frame(const Bytes& body) {
  const Bytes f = agent::FrameBuilder(body[0]).Raw(ByteView(body).subspan(1)).Finish();
  return std::string(secsh::AsText(f));
}

const std::string kIdentities = frame({agent::SSH2_AGENTC_REQUEST_IDENTITIES});

// The number of times `what` occurs in `text`.
size_t occurrences(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}
// The same after the first `marker`; 0 without one.
size_t countAfter(std::string_view text, std::string_view marker, std::string_view what) {
  const size_t at = text.find(marker);
  return at == std::string_view::npos ? 0 : occurrences(text.substr(at), what);
}

// Descriptors closed when the test ends, whichever way it ends.
struct HeldFds {
  std::vector<int> fds;
  ~HeldFds() {
    for (int fd : fds) ::close(fd);
  }
};

class ManyClients : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveTool("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  }
  // A fresh fake server and the daemon on it, with `extra` options after the usual ones.
  void startAgent(const std::vector<std::string>& extra = {}) {
    auto server = testing::FakeServer::Start();
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    std::vector<std::string> argv;
    argv.insert(argv.end(), {ZELVO_AGENT_BIN, "-d", "-s", "-a", sock_, "-x", proxy_, "-config", dir_.Path("agent.json"),
                             "-aws-credentials-file", dir_.Path("aws"), "-zelvo", server_->BaseURL(), "-tls-cert",
                             server_->CaCertFile()});
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSERT_TRUE(agent_.Start(argv, log_));
    ASSERT_TRUE(WaitForSocket(sock_, 60s)) << log();
  }
  void startWithCredentials() { startAgent({"-user-credentials", "alice:alice-password"}); }
  // The daemon without credentials, logged in by a login request.
  void startLoggedIn() {
    ASSERT_NO_FATAL_FAILURE(startAgent());
    Bytes login{agent::SSH2_AGENTC_LOGIN};
    secsh::EncodeData(login, std::string_view("alice"));
    secsh::EncodeData(login, std::string_view("alice-password"));
    auto reply = call(login);
    ASSERT_TRUE(reply) << reply.error().Message();
    ASSERT_EQ(*reply, Bytes({agent::SSH_AGENT_SUCCESS, 0, 0, 0, 0})) << log();
  }
  std::string log() const { return ReadFile(log_); }
  // `body` on a new connection; the reply body.
  Result<Bytes> call(const Bytes& body) {
    AgentConn conn;
    if (auto st = conn.Connect(sock_); !st) return Fail(st.error());
    return conn.Call(body);
  }
  std::vector<std::string> status() {
    auto reply = call({agent::SSH2_AGENTC_STATUS_REQUEST});
    EXPECT_TRUE(reply && !reply->empty() && (*reply)[0] == agent::SSH2_AGENTC_STATUS_RESPONSE) << log();
    return reply ? StatusTexts(*reply) : std::vector<std::string>{};
  }
  // Writes `frames` in one write on a new connection and hangs up without reading.
  void sendAndHangUp(const std::string& frames) {
    const int fd = SendToSocket(sock_, frames, true);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // Waits until the daemon's log satisfies `pred`, or `limit` passes.
  bool waitForLog(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred(log())) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  int threads() const { return taskCount(agent_.Pid()); }

  TempDir dir_;
  std::string log_ = dir_.Path("agent.log");
  std::string sock_ = dir_.Path("agent.sock");
  std::string proxy_ = dir_.Path("proxy.sock");
  std::unique_ptr<testing::FakeServer> server_;
  testing::Daemon agent_;
};

TEST_F(ManyClients, HeldConnectionsTakeNoThreadEachAndAreStillServed) {
  ASSERT_NO_FATAL_FAILURE(startWithCredentials());
  constexpr int kHeld = 300;
  HeldFds held;
  for (int i = 0; i < kHeld; ++i) {
    const int fd = DialSocket(sock_);
    ASSERT_GE(fd, 0) << i;
    held.fds.push_back(fd);
    // Every other client has sent the first bytes of a request's length.
    if (i % 2 == 1) {
      ASSERT_EQ(posix::SendAll(fd, kIdentities.substr(0, 3)), 0);
    }
  }
  // Connections are accepted in order: a new client is answered only once
  // the daemon has taken in every held one.
  auto reply = call({agent::SSH2_AGENTC_REQUEST_IDENTITIES});
  ASSERT_TRUE(reply) << reply.error().Message() << log();
  auto ids = ParseIdentities(*reply);
  ASSERT_TRUE(ids && ids->size() > 1) << log();
  EXPECT_LE(threads(), kThreadBound);
  // The held clients are served still: the rest of a half-sent request, and
  // a whole one on a connection that was idle.
  ASSERT_EQ(posix::SendAll(held.fds[1], kIdentities.substr(3)), 0);
  ASSERT_EQ(posix::SendAll(held.fds[kHeld - 1], kIdentities.substr(3)), 0);
  ASSERT_EQ(posix::SendAll(held.fds[0], kIdentities), 0);
  for (int fd : {held.fds[1], held.fds[kHeld - 1], held.fds[0]}) {
    const std::string head = ReadUpTo(fd, 5, 60s);
    ASSERT_EQ(head.size(), 5u) << log();
    EXPECT_EQ(head[4], agent::SSH2_AGENT_IDENTITIES_ANSWER);
  }
}

// A sign with the agent's own key needs no server: clients waiting on a
// stalled one do not hold it up.
TEST_F(ManyClients, SignIsAnsweredWhileClientsWaitOnAStalledServer) {
  ASSERT_NO_FATAL_FAILURE(startWithCredentials());
  auto reply = call({agent::SSH2_AGENTC_REQUEST_IDENTITIES});
  ASSERT_TRUE(reply) << reply.error().Message() << log();
  auto ids = ParseIdentities(*reply);
  ASSERT_TRUE(ids && !ids->empty()) << log();
  const Bytes ephemeral = ids->back().blob;  // the agent lists its own key last
  constexpr std::string_view kCalling = "Calling CA to get identities\n";
  const size_t before = occurrences(log(), kCalling);

  ASSERT_EQ(::kill(server_->Pid(), SIGSTOP), 0);
  // The server goes on once the test ends, so that it can be stopped.
  const struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{server_->Pid()};
  constexpr int kWaiting = 60;
  HeldFds waiting;
  for (int i = 0; i < kWaiting; ++i) {
    const int fd = SendToSocket(sock_, kIdentities, true);
    ASSERT_GE(fd, 0) << i;
    waiting.fds.push_back(fd);
  }
  // The daemon waits on the server for them.
  ASSERT_TRUE(waitForLog([&](const std::string& l) { return occurrences(l, kCalling) >= before + 2; }, 60s)) << log();

  HeldFds signer;
  signer.fds.push_back(
      SendToSocket(sock_, frame(testing::SignRequest(ephemeral, "data to sign", agent::SSH_AGENT_RSA_SHA2_256)), true));
  ASSERT_GE(signer.fds[0], 0);
  // Well within any time limit of the server calls.
  const std::string sign = ReadUpTo(signer.fds[0], 285, 2s);
  // Length 281, type 14, a 276-byte signature blob: the algorithm's name and 256 bytes of RSA signature.
  const Bytes head = testing::Concat({{0, 0, 1, 0x19, agent::SSH2_AGENT_SIGN_RESPONSE, 0, 0, 1, 0x14},
                                      testing::SshString("rsa-sha2-256"),
                                      {0, 0, 1, 0}});
  EXPECT_EQ(sign.size(), 285u) << log();
  EXPECT_EQ(sign.substr(0, head.size()), secsh::AsText(head));
}

TEST_F(ManyClients, ReloadsWrittenTogetherBeforeAHangUpAreAllCarriedOutInOrder) {
  ASSERT_NO_FATAL_FAILURE(startAgent());
  std::string frames;
  for (const char* name : {"one.json", "two.json", "three.json"}) {
    WriteFile(dir_.Path(name), "{\"trusted_servers\":[{\"url\":\"" + server_->BaseURL() + "\"}]}\n");
    Bytes reload{agent::SSH2_AGENTC_RELOAD_REQUEST};
    secsh::EncodeData(reload, dir_.Path(name));
    frames += frame(reload);
  }
  ASSERT_NO_FATAL_FAILURE(sendAndHangUp(frames));
  // Bounded: a daemon that drops the later requests never answers them.
  (void)waitForLog(
      [](const std::string& l) { return countAfter(l, "<SSH2_AGENTC_RELOAD_REQUEST", ">SSH_AGENT_SUCCESS") >= 3; },
      15s);
  const auto texts = status();
  ASSERT_EQ(texts.size(), 9u) << log();
  EXPECT_EQ(texts[8], dir_.Path("three.json")) << log();
}

TEST_F(ManyClients, LogoutAfterIdentitiesInOneWriteBeforeAHangUpIsCarriedOut) {
  ASSERT_NO_FATAL_FAILURE(startLoggedIn());
  ASSERT_EQ(status().at(3), "logged in");
  ASSERT_NO_FATAL_FAILURE(sendAndHangUp(kIdentities + frame({agent::SSH2_AGENTC_LOGOUT})));
  (void)waitForLog([](const std::string& l) { return countAfter(l, "<SSH2_AGENTC_LOGOUT", ">SSH_AGENT_SUCCESS") >= 1; },
                   15s);
  const auto texts = status();
  ASSERT_EQ(texts.size(), 9u) << log();
  EXPECT_EQ(texts[3], "logged out") << log();
}

TEST_F(ManyClients, HeldTunnelsTakeNoThreadEach) {
  ASSERT_NO_FATAL_FAILURE(startLoggedIn());
  constexpr int kTunnels = 200;
  constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\n\r\n";
  HeldFds tunnels;
  for (int i = 0; i < kTunnels; ++i) {
    const int fd = SendToSocket(proxy_, "CONNECT echo:22 HTTP/1.1\r\n\r\n", true);
    ASSERT_GE(fd, 0) << i;
    tunnels.fds.push_back(fd);
    ASSERT_EQ(ReadUpTo(fd, kOk.size(), 30s), kOk) << i << log();
    ASSERT_EQ(posix::SendAll(fd, "ping"), 0);
    ASSERT_EQ(ReadUpTo(fd, 4, 30s), "ping") << i;
  }
  EXPECT_LE(threads(), kThreadBound);
}

}  // namespace
}  // namespace zelvo::itest
