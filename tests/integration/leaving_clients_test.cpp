// zelvo-agent and clients that do not wait for their answers: a request whose
// client has gone stops waiting for the server, while a client that only
// half-closed its side is still answered.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/secsh/agent/agent-client.h"
#include "lib/secsh/agent/agent-frame.h"
#include "lib/secsh/agent/agent-protocol.h"
#include "lib/utils/posix/io.h"
#include "tests/fake-server/fake_server.h"
#include "tests/integration/agent_conn.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace zelvo::itest {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WaitForSocket;
using namespace std::chrono_literals;

// The number of threads of process `pid`, -1 when it cannot be read.
int threadCount(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// A client of the agent socket that has sent `frames` in one write.
Result<agent::AgentClient> sendFrames(const std::string& path, std::string_view frames) {
  auto client = agent::AgentClient::Connect(path, 64 * 1024);
  if (!client) return client;
  if (int err = posix::SendAll(client->Fd(), frames); err != 0) return Fail(posix::ErrnoText(err));
  return client;
}

const std::string kIdentities("\0\0\0\1\x0b", 5);
const std::string kStatus("\0\0\0\1\x8e", 5);

class LeavingClients : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveTool("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
    auto started = testing::FakeServer::Start();
    ASSERT_TRUE(started) << started.error().Message();
    server_ = std::move(*started);
    sock_ = dir_.Path() + "/agent.sock";
    ASSERT_TRUE(agent_.Start(
        {ZELVO_AGENT_BIN, "-d", "-s", "-a", sock_, "-x", dir_.Path() + "/proxy.sock", "-config",
         dir_.Path() + "/agent.json", "-aws-credentials-file", dir_.Path() + "/aws", "-zelvo", server_->BaseURL(),
         "-tls-cert", server_->CaCertFile(), "-user-credentials", "alice:alice-password"},
        log_));
    ASSERT_TRUE(WaitForSocket(sock_, 60s)) << ReadFile(log_);
  }
  void TearDown() override {
    if (server_) ::kill(server_->Pid(), SIGCONT);
  }
  // Waits until the daemon's log holds `n` lines saying it took up an
  // identities request: it calls the server for it, or drops it as its
  // client has gone.
  bool waitForIdentityCalls(size_t n, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::string log = ReadFile(log_);
      size_t seen = 0;
      for (std::string_view line : {kCalling, kDropped}) {
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++seen;
      }
      if (seen >= n) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
  // Waits until the daemon's log holds `text`.
  bool waitForLog(std::string_view text, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (ReadFile(log_).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // Waits until the daemon runs at most `n` threads; the last count seen.
  int waitForThreads(int n, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    int seen = threadCount(agent_.Pid());
    while (seen > n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
      seen = threadCount(agent_.Pid());
    }
    return seen;
  }

  static constexpr std::string_view kCalling = "Calling CA to get identities\n";
  static constexpr std::string_view kDropped = "<MessageType=11 of a client that has gone: not carried out\n";
  TempDir dir_;
  std::string log_ = dir_.Path() + "/agent.log";
  std::unique_ptr<testing::FakeServer> server_;
  testing::Daemon agent_;
  std::string sock_;
};

TEST_F(LeavingClients, ServerCallsOfClientsThatLeftEndWhileTheServerIsStopped) {
  AgentConn conn;
  ASSERT_TRUE(conn.Connect(sock_));
  auto first = conn.Call(Bytes{agent::SSH2_AGENTC_REQUEST_IDENTITIES});
  ASSERT_TRUE(first && (*first)[0] == agent::SSH2_AGENT_IDENTITIES_ANSWER) << ReadFile(log_);
  auto served = ParseIdentities(*first);
  ASSERT_TRUE(served && served->size() > 1) << ReadFile(log_);
  const int idle = waitForThreads(0, 0ms);
  ASSERT_GT(idle, 0);

  ASSERT_EQ(::kill(server_->Pid(), SIGSTOP), 0);
  // One client half-closes: it cannot send more but waits for its answer.
  auto waiting = sendFrames(sock_, kIdentities);
  ASSERT_TRUE(waiting) << waiting.error().Message();
  ASSERT_EQ(::shutdown(waiting->Fd(), SHUT_WR), 0);
  // The others send two requests and leave without reading.
  constexpr int kLeavers = 20;
  for (int i = 0; i < kLeavers; ++i) {
    ASSERT_TRUE(sendFrames(sock_, kIdentities + kStatus));  // and closed at once
  }
  // Once every request has been taken up, their tasks are gone well before
  // any time limit of the server calls; the half-closed client's task still
  // waits for the server.
  ASSERT_TRUE(waitForIdentityCalls(2 + kLeavers, 60s)) << ReadFile(log_);
  EXPECT_LE(waitForThreads(idle + 1, 5s), idle + 1) << ReadFile(log_);

  ASSERT_EQ(::kill(server_->Pid(), SIGCONT), 0);
  const timeval limit{60, 0};
  ASSERT_EQ(::setsockopt(waiting->Fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  std::vector<uint8_t> buffer(64 * 1024);
  agent::FdStream stream(waiting->Fd());
  auto reply = agent::ReadMessage(buffer, stream);
  ASSERT_TRUE(reply) << reply.error().Message() << ReadFile(log_);
  auto ids = ParseIdentities(Bytes(reply->Rest().begin(), reply->Rest().end()));
  ASSERT_TRUE(ids) << ids.error().Message();
  EXPECT_EQ(ids->size(), served->size());
  // Nothing was written to the clients that left, so no write failed.
  EXPECT_EQ(ReadFile(log_).find("Agent Error"), std::string::npos) << ReadFile(log_);
  // The daemon serves on.
  auto again = conn.Call(Bytes{agent::SSH2_AGENTC_REQUEST_IDENTITIES});
  ASSERT_TRUE(again && (*again)[0] == agent::SSH2_AGENT_IDENTITIES_ANSWER) << ReadFile(log_);
}

// A principal key signs on the server; when its client leaves while the
// server does not answer, the call is given up at once instead of holding
// its thread until the server's time limit.
TEST_F(LeavingClients, PrincipalKeySignOfAClientThatLeftEndsWhileTheServerIsStopped) {
  auto client = sendFrames(sock_, kIdentities);
  ASSERT_TRUE(client) << client.error().Message();
  std::vector<uint8_t> buffer(64 * 1024);
  agent::FdStream stream(client->Fd());
  auto reply = agent::ReadMessage(buffer, stream);
  ASSERT_TRUE(reply) << reply.error().Message() << ReadFile(log_);
  auto ids = ParseIdentities(Bytes(reply->Rest().begin(), reply->Rest().end()));
  ASSERT_TRUE(ids) << ids.error().Message();
  const Identity* principal = nullptr;
  for (const Identity& id : *ids) {
    if (id.comment == "Fake principal RSA") principal = &id;
  }
  ASSERT_NE(principal, nullptr) << ReadFile(log_);

  ASSERT_EQ(::kill(server_->Pid(), SIGSTOP), 0);
  // The key is in this connection's keyring only: the sign goes on it.
  const Bytes sign = agent::FrameBuilder(agent::SSH2_AGENTC_SIGN_REQUEST)
                         .String(principal->blob)
                         .String(std::string_view("data to sign"))
                         .Uint32(agent::SSH_AGENT_RSA_SHA2_256)
                         .Finish();
  ASSERT_EQ(posix::SendAll(client->Fd(), secsh::AsText(sign)), 0);
  ASSERT_TRUE(waitForLog("Calling CA to sign with principal key 'grp/one:principal-rsa'", 30s)) << ReadFile(log_);
  client = Fail("left");  // closes it
  ASSERT_TRUE(waitForLog("Failed to sign data: ", 10s)) << ReadFile(log_);
  EXPECT_NE(ReadFile(log_).find("request cancelled"), std::string::npos) << ReadFile(log_);
}

}  // namespace
}  // namespace zelvo::itest
