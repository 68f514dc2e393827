#include "zelvo-agent-unix/proxy/agent-proxy.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/diaglog.h"
#include "lib/base/format.h"
#include "lib/base/task-pool.h"
#include "lib/base/task.h"
#include "lib/secsh/agent/agent-https-client.h"
#include "lib/secsh/agent/agent-oauth-client.h"
#include "lib/secsh/agent/agent-rest-client.h"
#include "lib/secsh/agent/proxyconn/proxy-connection.h"
#include "lib/utils/eventloop/event-loop.h"
#include "lib/utils/json/json.h"
#include "lib/utils/posix/io.h"
#include "lib/utils/posix/unix-socket.h"
#include "tests/fake-server/agent_clients.h"
#include "tests/fake-server/fake_server_suite.h"
#include "tests/support/env.h"
#include "tests/support/socket_client.h"
#include "tests/support/status.h"

namespace zelvo::daemon {
namespace {

using namespace std::chrono_literals;
using testing::DialSocket;
using ::testing::HasSubstr;
using testing::ReadToEnd;
using testing::ReadUpTo;
using testing::SendToSocket;
using ::testing::StartsWith;

size_t entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

size_t openDescriptors() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

class AgentProxyTest : public testing::FakeServerSuite {
 protected:
  void SetUp() override {
    diag::SetDiscard(true);
    char tmpl[] = "/tmp/zelvo-proxy-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    sock_ = dir_ + "/proxy.sock";
    Control("auth", R"({"reset": true})");
    Control("sshproxy", R"({"reset": true})");
    auto clients = testing::LoggedInAgentClients(*server_);
    ASSERT_OK(clients);
    clients_ = *clients;
    int lfd = posix::ListenUnix(sock_).value_or(-1);
    ASSERT_GE(lfd, 0);
    auto io = agent::TunnelIo::Start();
    ASSERT_OK(io);
    auto loop = eventloop::EventLoop::Start();
    ASSERT_OK(loop);
    loop_ = *loop;
    auto calls = TaskPool::Start("server call task", kCallThreads, kCallsQueued);
    ASSERT_OK(calls);
    calls_ = *calls;
    proxy_ = NewAgentProxy(lfd, sock_, clients_.rest, *io, loop_, calls_);
    ASSERT_OK(proxy_->Start());
  }
  void TearDown() override {
    if (proxy_) {
      proxy_->Shutdown();
      proxy_->CloseConnections();
      proxy_.reset();
    }
    // The pool before the loop that its calls answer on.
    calls_.reset();
    loop_.reset();
    unlink(sock_.c_str());
    rmdir(dir_.c_str());
  }

  // A client that has sent `request` and read the reply head (or what came before the end).
  int Request(std::string_view request) {
    int fd = SendToSocket(sock_, request);
    EXPECT_GE(fd, 0);
    return fd;
  }

  // Waits until the forwarder has been asked for `n` tunnels.
  bool WaitForwardRequests(size_t n, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (Control("sshproxy")["forwards"].size() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    return Control("sshproxy")["forwards"].size() == n;
  }

  // Waits until the forwarder holds `n` open tunnels.
  bool WaitOpenTunnels(size_t n, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Control("sshproxy")["open"].get<size_t>() == n) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  static constexpr int kCallThreads = 4;
  static constexpr size_t kCallsQueued = 8;

  std::string dir_, sock_;
  testing::AgentClients clients_;
  std::shared_ptr<eventloop::EventLoop> loop_;
  std::shared_ptr<TaskPool> calls_;
  std::shared_ptr<AgentProxy> proxy_;
};

constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\n\r\n";

TEST_F(AgentProxyTest, OtherMethodsGet405WithAllowAndNoBody) {
  int fd = Request("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string reply = ReadToEnd(fd);
  close(fd);
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 405 Method Not Allowed\r\n"));
  EXPECT_THAT(reply, HasSubstr("\r\nAllow: CONNECT\r\n"));
  EXPECT_THAT(reply, HasSubstr("\r\nContent-Length: 0\r\n"));
  EXPECT_TRUE(reply.ends_with("\r\n\r\n")) << reply;
}

TEST_F(AgentProxyTest, RefusalsCarryTheirTextAsBody) {
  struct Case {
    const char* request;
    const char* status;
    const char* body;
  } cases[] = {
      {"CONNECT echo HTTP/1.1\r\n\r\n", "HTTP/1.1 503 Service Unavailable", "Target unreachable\n"},
      {"NOT A REQUEST\r\n\r\n", "HTTP/1.1 400 Bad Request", "Bad Request\n"},
      {"CONNECT echo HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request", "Bad Request\n"},
  };
  Control("sshproxy", R"({"status": 3})");
  for (const Case& c : cases) {
    int fd = Request(c.request);
    const std::string reply = ReadToEnd(fd);
    close(fd);
    EXPECT_THAT(reply, StartsWith(std::string(c.status) + "\r\n")) << c.request;
    EXPECT_TRUE(reply.ends_with(std::string("\r\n\r\n") + c.body)) << reply;
    EXPECT_THAT(reply, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
  }
}

// Heads past the per-field or the whole-head bound are refused, whatever the
// parser underneath would have done with them, and the proxy keeps serving.
TEST_F(AgentProxyTest, OversizedHeadsGet431Or400AndTheProxyKeepsServing) {
  struct Case {
    size_t name, value;
  } cases[] = {
      {4, 8u << 10},  {4, 65534}, {4, 65535},    {4, 1u << 20}, {4, 16u << 20},
      {64u << 10, 1}, {70000, 1}, {1u << 20, 1}, {8190, 8190},
  };
  for (const Case& c : cases) {
    const std::string head =
        "CONNECT echo:22 HTTP/1.1\r\n" + std::string(c.name, 'N') + ": " + std::string(c.value, 'v') + "\r\n\r\n";
    int fd = Request(head);
    const std::string reply = ReadToEnd(fd);
    close(fd);
    EXPECT_THAT(reply, ::testing::AnyOf(StartsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n"),
                                        StartsWith("HTTP/1.1 400 Bad Request\r\n")))
        << "name " << c.name << ", value " << c.value << ": " << reply.substr(0, 80);
  }
  int fd = Request("CONNECT echo:22 HTTP/1.1\r\nX-Small: yes\r\n\r\n");
  EXPECT_EQ(ReadUpTo(fd, kOk.size()), kOk);
  close(fd);
}

TEST_F(AgentProxyTest, NotLoggedInGivesTheLoginError) {
  ASSERT_TRUE(clients_.oauth->Logout().has_value());
  int fd = Request("CONNECT echo:22 HTTP/1.1\r\n\r\n");
  const std::string reply = ReadToEnd(fd);
  close(fd);
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_TRUE(reply.ends_with("\r\n\r\nlogged out\n")) << reply;
}

// An HTTP proxy on 127.0.0.1 that answers one CONNECT with `reply`.
class RefusingHttpProxy {
 public:
  explicit RefusingHttpProxy(std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      char ch;
      pollfd q{c, POLLIN, 0};
      while (!head.ends_with("\r\n\r\n") && poll(&q, 1, 5000) == 1 && read(c, &ch, 1) == 1) head += ch;
      posix::SendAll(c, reply_);
      close(c);
    });
  }
  ~RefusingHttpProxy() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  int Port() const { return port_; }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// An HTTP proxy's reason phrase reaches the 503 body, which zelvo-nc copies
// to the terminal: a raw CSI byte, CSI as UTF-8 and a right-to-left override
// are written escaped.
TEST_F(AgentProxyTest, ProxyTextInARefusalIsEscaped) {
  RefusingHttpProxy http_proxy(
      "HTTP/1.1 403 no\x9b"
      "31m\xc2\x9b"
      "2J\xe2\x80\xae"
      "exe.txt\r\nContent-Length: 0\r\n\r\n");
  ASSERT_NE(http_proxy.Port(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(http_proxy.Port());
  testing::ScopedEnv env[] = {{"HTTPS_PROXY", url},         {"HTTP_PROXY", url},        {"https_proxy", std::nullopt},
                              {"http_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}, {"no_proxy", std::nullopt}};
  int fd = Request("CONNECT echo:22 HTTP/1.1\r\n\r\n");
  const std::string reply = ReadToEnd(fd);
  close(fd);
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_TRUE(reply.ends_with("403 no\\x9b31m\\xc2\\x9b2J\\xe2\\x80\\xaeexe.txt\n")) << Quote(reply);
}

// A client that hangs up while its tunnel is being opened: the opening is
// given up at once instead of waiting for the forwarder's answer and
// relaying for nobody.
TEST_F(AgentProxyTest, AClientThatLeavesWhileOpeningGetsNoTunnel) {
  Control("sshproxy", R"({"delay": 60.0})");  // the forwarder holds its answer
  int fd = Request("CONNECT echo:22 HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(WaitForwardRequests(1));
  diag::SetDiscard(false);
  ::testing::internal::CaptureStderr();
  close(fd);
  std::this_thread::sleep_for(1500ms);  // far less than the forwarder holds its answer
  const std::string log = ::testing::internal::GetCapturedStderr();
  diag::SetDiscard(true);
  EXPECT_THAT(log, HasSubstr(">PROXY_RESP_CONNECT: client left before the tunnel opened\n"));
  EXPECT_EQ(Control("sshproxy")["open"].get<size_t>(), 0u);
}

TEST_F(AgentProxyTest, WithoutRestClientTheServiceIsUnavailable) {
  proxy_->SetRestClient(nullptr);
  int fd = Request("CONNECT echo:22 HTTP/1.1\r\n\r\n");
  const std::string reply = ReadToEnd(fd);
  close(fd);
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_TRUE(reply.ends_with("\r\n\r\nService not available\n")) << reply;
}

TEST_F(AgentProxyTest, ReplyEchoesTheVersionAndBytesAfterTheHeadGoFirst) {
  for (std::string version : {"HTTP/1.0", "HTTP/1.1"}) {
    // The bytes after the head arrive in the same write as the head.
    int fd = Request("CONNECT echo HTTP/" + version.substr(5) + "\r\n\r\nearly bytes");
    const std::string ok = version + " 200 OK\r\n\r\n";
    EXPECT_EQ(ReadUpTo(fd, ok.size()), ok);
    EXPECT_EQ(ReadUpTo(fd, 11), "early bytes");
    posix::SendAll(fd, "later");
    EXPECT_EQ(ReadUpTo(fd, 5), "later");
    close(fd);
  }
  const json::Value seen = Control("sshproxy");
  const auto& forwards = seen["forwards"];
  ASSERT_EQ(forwards.size(), 2u);
  EXPECT_EQ(forwards[0]["host"].get<std::string>(), "echo");
}

TEST_F(AgentProxyTest, TargetBytesRightAfterOpeningFollowTheReplyLine) {
  Control("sshproxy", R"({"greeting_hex": "5353482d322e302d66616b650d0a"})");  // "SSH-2.0-fake\r\n"
  int fd = Request("CONNECT echo:22 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ReadUpTo(fd, kOk.size() + 14), std::string(kOk) + "SSH-2.0-fake\r\n");
  close(fd);
}

// A CONNECT starts no thread of its own: a refused thread start does not
// reach it. Server calls all busy refuse that one client with the reason,
// and the next client's tunnel works.
TEST_F(AgentProxyTest, RefusalsOfThreadsAndServerCallsEndOnlyTheirOwnClient) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  struct Case {
    const char* what;
    std::function<void()> before;
    std::string_view reply;  // what the client reads before its end
  } cases[] = {
      {"thread start refused", [] { FailNextTaskStart(); }, kOk},
      {"server calls all busy",
       [&] {
         // Every thread held and the queue full, however soon the threads take their work.
         for (int round = 0; round < 2; ++round) {
           while (calls_->Submit([&] {
             std::unique_lock lock(m);
             cv.wait(lock, [&] { return release; });
           })) {
           }
           std::this_thread::sleep_for(100ms);
         }
       },
       "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nContent-Length: 51\r\nConnection: close\r\n\r\n"
       "too many tunnels are being opened; try again later\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    release = false;
    c.before();
    int fd = Request("CONNECT echo:22 HTTP/1.1\r\n\r\n");
    const std::string reply = c.reply == kOk ? ReadUpTo(fd, kOk.size()) : ReadToEnd(fd);
    close(fd);
    EXPECT_EQ(reply, c.reply);
    {
      std::lock_guard lock(m);
      release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(WaitOpenTunnels(0));

    fd = Request("CONNECT echo:22 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ReadUpTo(fd, kOk.size()), kOk);
    posix::SendAll(fd, "still served");
    EXPECT_EQ(ReadUpTo(fd, 12), "still served");
    close(fd);
    EXPECT_TRUE(WaitOpenTunnels(0));
  }
  // The refusal armed by the first case is still waiting for a thread start.
  EXPECT_FALSE(StartTask("test task", [] {}));
}

TEST_F(AgentProxyTest, ClosingWhileOpeningAbortsTheRequest) {
  Control("sshproxy", R"({"delay": 1.0})");
  int fd = Request("CONNECT echo:22 HTTP/1.1\r\n\r\n");
  std::this_thread::sleep_for(400ms);  // the forward request is out, its answer not yet
  proxy_->CloseConnections();
  const std::string reply = ReadToEnd(fd);
  close(fd);
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_TRUE(reply.ends_with("\r\n\r\naborted\n")) << reply;
  EXPECT_TRUE(WaitOpenTunnels(0));
}

TEST_F(AgentProxyTest, ClosingWhileTheForwardResponseIsHeldAbortsAtOnce) {
  Control("sshproxy", R"({"delay": 60.0})");  // the forwarder holds its answer
  int fd = Request("CONNECT echo:22 HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(WaitForwardRequests(1));
  const auto start = std::chrono::steady_clock::now();
  proxy_->CloseConnections();
  const std::string reply = ReadToEnd(fd, 5s);
  const auto took = std::chrono::steady_clock::now() - start;
  close(fd);
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_TRUE(reply.ends_with("\r\n\r\naborted\n")) << reply;
  EXPECT_LT(took, 1s);
}

// Every open tunnel ends, also when the forwarder gave two of them one
// connection ID.
TEST_F(AgentProxyTest, ClosingConnectionsEndsEveryRelayingTunnel) {
  for (const char* knobs : {R"({"reset": true})", R"({"connection_id": "fwd-same"})"}) {
    SCOPED_TRACE(knobs);
    Control("sshproxy", knobs);
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(Request("CONNECT echo:22 HTTP/1.1\r\n\r\n"));
      ASSERT_EQ(ReadUpTo(clients.back(), kOk.size()), kOk);
    }
    ASSERT_TRUE(WaitOpenTunnels(3));
    proxy_->CloseConnections();
    for (int fd : clients) {
      EXPECT_EQ(ReadToEnd(fd, 5s), "");  // the end of the stream, not a time-out
      pollfd p{fd, POLLIN, 0};
      EXPECT_EQ(poll(&p, 1, 0), 1);
      close(fd);
    }
    EXPECT_TRUE(WaitOpenTunnels(0));
  }
}

TEST_F(AgentProxyTest, RequestHeadHasTenSecondsWhateverTheClientSends) {
  int fd = DialSocket(sock_);
  ASSERT_GE(fd, 0);
  const std::string head = "CONNECT echo:22 HTTP/1.1\r\n\r\n";
  const auto start = std::chrono::steady_clock::now();
  std::string got;
  bool closed = false;
  for (size_t i = 0; i < head.size() && !closed; ++i) {
    posix::SendAll(fd, head.substr(i, 1));
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) == 1) {
      char buf[256];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      closed = n <= 0;
    }
  }
  const auto took = std::chrono::steady_clock::now() - start;
  close(fd);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, "");
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 13s);
}

TEST_F(AgentProxyTest, OtherUsersAreClosedWithoutAReply) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  chmod(dir_.c_str(), 0755);
  chmod(sock_.c_str(), 0777);
  // A separate process drops to nobody before it connects.
  const std::string script =
      "import os,socket\n"
      "os.setgid(65534); os.setuid(65534)\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "s.settimeout(5)\n"
      "s.connect('" +
      sock_ +
      "')\n"
      "try:\n"
      "    # The proxy may close before the request is out: that is no reply either.\n"
      "    s.sendall(b'CONNECT echo:22 HTTP/1.1\\r\\n\\r\\n')\n"
      "    r = s.recv(1000)\n"
      "except (BrokenPipeError, ConnectionResetError):\n"
      "    r = b''\n"
      "print('closed' if r == b'' else r)\n";
  const std::string path = dir_ + "/other_user.py";
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(script.c_str(), f);
  fclose(f);
  chmod(path.c_str(), 0644);
  FILE* p = popen(("/usr/bin/python3 " + path).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string result;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) result += buf;
  EXPECT_EQ(pclose(p), 0);
  unlink(path.c_str());
  if (!result.empty() && result.back() == '\n') result.pop_back();
  EXPECT_EQ(result, "closed");
  EXPECT_EQ(Control("sshproxy")["forwards"].size(), 0u);
}

TEST_F(AgentProxyTest, NoDescriptorLeaksAfterManyTunnels) {
  auto tunnel = [&](int i) {
    int fd = Request("CONNECT echo:22 HTTP/1.1\r\n\r\n");
    ASSERT_EQ(ReadUpTo(fd, kOk.size()), kOk);
    const std::string msg = "tunnel " + std::to_string(i);
    posix::SendAll(fd, msg);
    ASSERT_EQ(ReadUpTo(fd, msg.size()), msg);
    close(fd);
  };
  // The count once tunnels that just ended have let go of their descriptors.
  auto settled = [&] {
    EXPECT_TRUE(WaitOpenTunnels(0, 30s));
    size_t last = openDescriptors();
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(200ms);
      const size_t now = openDescriptors();
      if (now == last) break;
      last = now;
    }
    return last;
  };
  tunnel(-1);  // first use of the TLS and resolver machinery
  const size_t before = settled();
  for (int i = 0; i < 200; ++i) tunnel(i);
  EXPECT_LE(settled(), before);
}

// Held tunnels cost descriptors and buffers, not threads: 200 tunnels open
// at once relay their own bytes while the process's threads stay the fixed
// set it had before the first of them.
TEST_F(AgentProxyTest, TwoHundredHeldTunnelsRelayOnAFixedSetOfThreads) {
  constexpr int kTunnels = 200;
  // Room for what comes and goes beside the tunnels (a resolver thread of
  // the HTTPS client); far below one thread per tunnel.
  constexpr size_t kSlack = 8;
  const size_t before = entries("/proc/self/task");
  std::vector<int> fds;
  for (int i = 0; i < kTunnels; ++i) {
    fds.push_back(Request("CONNECT echo:22 HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(ReadUpTo(fds.back(), kOk.size()), kOk) << "tunnel " << i;
  }
  ASSERT_TRUE(WaitOpenTunnels(kTunnels, 30s));
  const size_t held = entries("/proc/self/task");
  for (int i = 0; i < kTunnels; ++i) posix::SendAll(fds[i], Format("tunnel %03d", i));
  for (int i = 0; i < kTunnels; ++i) EXPECT_EQ(ReadUpTo(fds[i], 10), Format("tunnel %03d", i));
  for (int fd : fds) close(fd);
  EXPECT_LE(held, before + kSlack) << "threads with " << kTunnels << " tunnels held, " << before << " before";
  EXPECT_TRUE(WaitOpenTunnels(0, 30s));
}

// Nothing crosses an idle tunnel but the server's pings: unanswered, the
// server's side would take the tunnel for dead and drop it under its client.
TEST_F(AgentProxyTest, IdleTunnelAnswersTheServersPingsAndStillRelays) {
  Control("sshproxy", R"({"ping_interval": 0.5, "connection_id": "fwd-idle"})");
  int fd = Request("CONNECT echo:22 HTTP/1.1\r\n\r\n");
  ASSERT_EQ(ReadUpTo(fd, kOk.size()), kOk);
  std::this_thread::sleep_for(3s);

  const json::Value seen = Control("sshproxy");
  ASSERT_TRUE(seen["pings"].contains("fwd-idle")) << seen.dump();
  const auto& pings = seen["pings"]["fwd-idle"];
  const int sent = pings["sent"].get<int>();
  const int pongs = pings["pongs"].get<int>();
  EXPECT_GE(pongs, 2) << pings.dump();
  // Only the latest ping may still be on its way back.
  EXPECT_GE(pongs, sent - 1) << pings.dump();
  EXPECT_EQ(seen["open"].get<size_t>(), 1u);

  posix::SendAll(fd, "after the pings");
  EXPECT_EQ(ReadUpTo(fd, 15), "after the pings");
  close(fd);
}

// A client that writes without reading is held back: what the tunnel takes is
// bounded by socket buffers, not by memory.
TEST_F(AgentProxyTest, StalledClientHoldsBackTheRelay) {
  int fd = Request("CONNECT echo:22 HTTP/1.1\r\n\r\n");
  ASSERT_EQ(ReadUpTo(fd, kOk.size()), kOk);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  const std::string chunk(64 * 1024, 'x');
  size_t written = 0;
  auto lastProgress = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - lastProgress < 1500ms && written < (256u << 20)) {
    ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<size_t>(n);
      lastProgress = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_LT(written, 64u << 20) << "the relay kept taking bytes that nobody read";
  close(fd);
}

}  // namespace
}  // namespace zelvo::daemon
