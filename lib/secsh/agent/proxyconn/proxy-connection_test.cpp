#include "lib/secsh/agent/proxyconn/proxy-connection.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/diaglog.h"
#include "lib/base/mutex.h"
#include "lib/base/task-pool.h"
#include "lib/base/task.h"
#include "lib/secsh/agent/agent-https-client.h"
#include "lib/secsh/agent/agent-oauth-client.h"
#include "lib/secsh/agent/agent-rest-client.h"
#include "lib/secsh/agent/proxyconn/proxy-connection_internal.h"
#include "lib/utils/json/json.h"
#include "tests/fake-server/agent_clients.h"
#include "tests/fake-server/fake_server_suite.h"
#include "tests/support/process.h"
#include "tests/support/status.h"

namespace zelvo::agent {
namespace {

using namespace std::chrono_literals;
using proxyconn_internal::decodeRespForward;
using proxyconn_internal::encodeReqForward;
using proxyconn_internal::ProxyFromEnvironment;
using proxyconn_internal::ProxyKind;
namespace socks5 = proxyconn_internal::socks5;
using ::testing::HasSubstr;

TEST(ForwarderURL, KeepsHostPortAndPathAndSwapsTheScheme) {
  struct Case {
    const char* base;
    const char* want;
  } cases[] = {
      {"https://zelvo.example.com", "wss://zelvo.example.com/ssh-proxy/api/v1/ws/forwarder"},
      {"http://zelvo.example.com:8080", "ws://zelvo.example.com:8080/ssh-proxy/api/v1/ws/forwarder"},
      {"https://h:8443/base", "wss://h:8443/base/ssh-proxy/api/v1/ws/forwarder"},
  };
  for (const Case& c : cases) EXPECT_EQ(ForwarderURL(c.base), c.want) << c.base;
}

TEST(ForwardRequest, IsTypeFortyThenTargetAndTokenAsStrings) {
  auto req = encodeReqForward("abcd", "tok");
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(*req, Bytes({0x28, 0, 0, 0, 4, 'a', 'b', 'c', 'd', 0, 0, 0, 3, 't', 'o', 'k'}));
}

TEST(ForwardResponse, StatusesAndMalformedBodies) {
  struct Case {
    int type;
    Bytes body;
    const char* want;  // the ID, or the error's message after "!"
  } cases[] = {
      {2, {0x3C, 0, 0, 0, 0, 2, 'i', 'd'}, "id"},
      {2, {0x3C, 0, 0, 0, 0, 0}, "!Bad response"},
      {2, {0x3C, 1, 0, 0, 0, 0}, "!Bad request"},
      {2, {0x3C, 2, 0, 0, 0, 0}, "!Administratively prohibited"},
      {2, {0x3C, 3, 0, 0, 0, 0}, "!Target unreachable"},
      {2, {0x3C, 4, 0, 0, 0, 0}, "!Internal error"},
      {2, {0x3C, 7, 0, 0, 0, 0}, "!Unknown error (7)"},
      {2, {0x3C, 0xFF, 0, 0, 0, 0}, "!Unknown error (-1)"},
      {2, {0x3D, 0, 0, 0, 0, 0}, "!Received unexpected message type 61"},
      {2, {0xC8, 0, 0, 0, 0, 0}, "!Received unexpected message type -56"},
      {1, {0x3C, 0, 0, 0, 0, 2, 'i', 'd'}, "!Received unexpected websocket message type 1"},
      {2, {0x3C, 0, 0, 0}, "!unexpected EOF"},
      {2, {}, "!EOF"},
  };
  for (const Case& c : cases) {
    auto id = decodeRespForward(c.type, c.body);
    std::string got = id ? *id : "!" + id.error().Message();
    EXPECT_EQ(got, c.want);
  }
}

// Sets or clears environment variables for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      unsetenv(name);
    }
    for (auto [name, value] : vars) setenv(name, value, 1);
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ProxyFromEnvironment, PicksTheVariableOfTheSchemeAndHonoursNoProxy) {
  struct Case {
    std::initializer_list<std::pair<const char*, const char*>> env;
    const char* url;
    const char* want;  // "host port auth", "" for none, "!" for an error
  } cases[] = {
      {{}, "wss://z.example.com/x", ""},
      {{{"https_proxy", "http://proxy:3128"}}, "wss://z.example.com/x", "proxy 3128 "},
      {{{"HTTPS_PROXY", "proxy:3128"}}, "wss://z.example.com/x", "proxy 3128 "},
      {{{"HTTPS_PROXY", "http://proxy"}}, "wss://z.example.com/x", "proxy 80 "},
      {{{"HTTPS_PROXY", "http://proxy:1"}}, "ws://z.example.com/x", ""},
      {{{"http_proxy", "http://proxy:1"}}, "ws://z.example.com/x", "proxy 1 "},
      {{{"HTTPS_PROXY", "http://u:p@proxy:1"}}, "wss://z/x", "proxy 1 Basic dTpw"},
      {{{"HTTPS_PROXY", "http://proxy:1"}, {"NO_PROXY", "example.com"}}, "wss://z.example.com/x", ""},
      {{{"HTTPS_PROXY", "http://proxy:1"}, {"no_proxy", ".example.com"}}, "wss://example.com/x", ""},
      {{{"HTTPS_PROXY", "http://proxy:1"}, {"NO_PROXY", "other.com, *"}}, "wss://z.example.com/x", ""},
      {{{"HTTPS_PROXY", "http://proxy:1"}, {"NO_PROXY", "z.example.com:80"}}, "wss://z.example.com/x", "proxy 1 "},
      {{{"HTTPS_PROXY", "http://proxy:1"}, {"NO_PROXY", "127.0.0.1"}}, "wss://127.0.0.1:9/x", ""},
      {{{"HTTPS_PROXY", "http://proxy:1"}, {"NO_PROXY", "ample.com"}}, "wss://example.com/x", "proxy 1 "},
      {{{"HTTPS_PROXY", "socks5://proxy:1"}}, "wss://z/x", "proxy 1  socks5"},
      {{{"HTTPS_PROXY", "socks5h://proxy"}}, "wss://z/x", "proxy 1080  socks5h"},
      {{{"HTTPS_PROXY", "SOCKS5H://u%40x:p%3A@proxy:2"}}, "wss://z/x", "proxy 2  socks5h u@x/p:"},
      {{{"HTTP_PROXY", "socks5://u@proxy:2"}}, "ws://z/x", "proxy 2  socks5 u/"},
      {{{"HTTPS_PROXY", "socks4://proxy:1"}}, "wss://z/x", "! proxy: unsupported proxy scheme \"socks4\""},
      {{{"HTTPS_PROXY", "https://proxy:1"}}, "wss://z/x", "! proxy: unsupported proxy scheme \"https\""},
  };
  for (const Case& c : cases) {
    ScopedEnv env(c.env);
    auto url = http::ParseUrl(c.url);
    ASSERT_TRUE(url.has_value());
    auto proxy = ProxyFromEnvironment(*url);
    std::string got;
    if (!proxy) {
      got = "! " + proxy.error().Message();
    } else if (*proxy) {
      got = (*proxy)->host + " " + (*proxy)->port + " " + (*proxy)->authorization;
      if ((*proxy)->kind != ProxyKind::kHttp) got += (*proxy)->kind == ProxyKind::kSocks5 ? " socks5" : " socks5h";
      if ((*proxy)->credentials) got += " " + (*proxy)->credentials->first + "/" + (*proxy)->credentials->second;
    }
    EXPECT_EQ(got, c.want) << c.url;
  }
}

// A malformed proxy address is quoted in errors, which reach the 503 body and
// the log: never with its user name and password.
TEST(ProxyFromEnvironment, MalformedAddressIsQuotedWithoutItsUserInformation) {
  const std::pair<const char*, const char*> cases[] = {
      {"socks5://user:s3cret@:1080", "invalid proxy address \"socks5://:1080\""},
      {"http://user:s3cret@:3128/x", "invalid proxy address \"http://:3128/x\""},
      {"user:s3cret@proxy:8x", "invalid proxy address: parse \"http://proxy:8x\""},
      {"http://us%zzer:s3cret@proxy:1", "invalid proxy address: bad user information"},
  };
  auto url = http::ParseUrl("wss://z/x");
  ASSERT_TRUE(url.has_value());
  for (const auto& [text, want] : cases) {
    ScopedEnv env({{"HTTPS_PROXY", text}});
    auto proxy = ProxyFromEnvironment(*url);
    ASSERT_FALSE(proxy.has_value()) << text;
    EXPECT_THAT(proxy.error().Message(), ::testing::StartsWith(want)) << text;
    EXPECT_THAT(proxy.error().Message(), ::testing::Not(::testing::HasSubstr("s3cret"))) << text;
  }
}

TEST(Socks5, RequestsAndAnswers) {
  EXPECT_EQ(socks5::Greeting(false), (Bytes{5, 1, 0}));
  EXPECT_EQ(socks5::Greeting(true), (Bytes{5, 2, 0, 2}));
  struct Method {
    Bytes answer;
    bool withCredentials;
    std::string want;  // the method, or the error
  } methods[] = {
      {{5, 0}, false, "0"},
      {{5, 2}, true, "2"},
      {{5, 2}, false, "socks5: the proxy chose an authentication method not offered (2)"},
      {{5, 0xFF}, true, "socks5: the proxy accepts none of our authentication methods"},
      {{4, 0}, false, "socks5: the proxy does not speak SOCKS5"},
      {{5}, false, "socks5: the proxy does not speak SOCKS5"},
  };
  for (const Method& m : methods) {
    auto got = socks5::ChosenMethod(m.answer, m.withCredentials);
    EXPECT_EQ(got ? std::to_string(*got) : got.error().Message(), m.want);
  }
  EXPECT_EQ(*socks5::PasswordRequest("ab", "c"), (Bytes{1, 2, 'a', 'b', 1, 'c'}));
  EXPECT_FALSE(socks5::PasswordRequest(std::string(256, 'u'), "p"));
  EXPECT_FALSE(socks5::PasswordRequest("", "p"));
  EXPECT_TRUE(socks5::PasswordAccepted(Bytes{1, 0}));
  EXPECT_EQ(socks5::PasswordAccepted(Bytes{1, 1}).error().Message(),
            "socks5: the proxy refused the user name and password");
  EXPECT_EQ(*socks5::ConnectRequest("127.0.0.1", 443), (Bytes{5, 1, 0, 1, 127, 0, 0, 1, 1, 0xBB}));
  EXPECT_EQ(*socks5::ConnectRequest("::1", 22),
            (Bytes{5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 22}));
  EXPECT_EQ(*socks5::ConnectRequest("z.io", 80), (Bytes{5, 1, 0, 3, 4, 'z', '.', 'i', 'o', 0, 80}));
  EXPECT_FALSE(socks5::ConnectRequest(std::string(256, 'h'), 80));
  struct Reply {
    Bytes first;
    std::string want;  // the whole length, or the error
  } replies[] = {
      {{5, 0, 0, 1, 0}, "10"},
      {{5, 0, 0, 4, 0}, "22"},
      {{5, 0, 0, 3, 9}, "16"},
      {{5, 0, 0, 3, 255}, "262"},
      {{5, 5, 0, 1, 0}, "socks5: the proxy refused the tunnel: connection refused"},
      {{5, 2, 0, 1, 0}, "socks5: the proxy refused the tunnel: connection not allowed by ruleset"},
      {{5, 42, 0, 1, 0}, "socks5: the proxy refused the tunnel: unknown reply code 42"},
      {{5, 0, 0, 7, 0}, "socks5: the proxy answered with the address type 7"},
      {{4, 0, 0, 1, 0}, "socks5: malformed answer to the CONNECT"},
      {{5, 0, 0, 1}, "socks5: malformed answer to the CONNECT"},
  };
  for (const Reply& r : replies) {
    auto got = socks5::ReplyLength(r.first);
    EXPECT_EQ(got ? std::to_string(*got) : got.error().Message(), r.want);
  }
}

class ProxyConnectionTest : public testing::FakeServerSuite {
 protected:
  void SetUp() override {
    diag::SetDiscard(true);
    auto io = TunnelIo::Start();
    ASSERT_OK(io);
    io_ = *io;
    Control("auth", R"({"reset": true})");
    Control("sshproxy", R"({"reset": true})");
    auto clients = testing::LoggedInAgentClients(*server_);
    ASSERT_OK(clients);
    clients_ = *clients;
  }

  // Options on the suite's io threads.
  ProxyConnectionOptions Opts() const {
    ProxyConnectionOptions opts;
    opts.io = io_;
    return opts;
  }
  proxyconn_internal::DialOptions Dial(std::string url) const {
    proxyconn_internal::DialOptions dial;
    dial.io = io_;
    dial.url = std::move(url);
    return dial;
  }

  std::shared_ptr<ProxyConnection> Open(std::string_view target = "echo") { return Open(target, Opts()); }
  std::shared_ptr<ProxyConnection> Open(std::string_view target, ProxyConnectionOptions opts) {
    if (!opts.io) opts.io = io_;
    auto conn = NewProxyConnection(clients_.rest, target, opts);
    EXPECT_TRUE(conn.has_value()) << conn.error().Message();
    return conn ? *conn : nullptr;
  }

  static std::string ReadSome(ProxyConnection& conn, size_t max) {
    std::vector<uint8_t> buf(max);
    auto n = conn.Read(buf);
    EXPECT_TRUE(n.has_value()) << n.error().Message();
    return n ? std::string(buf.begin(), buf.begin() + static_cast<long>(*n)) : "";
  }

  std::shared_ptr<TunnelIo> io_;
  testing::AgentClients clients_;
};

TEST_F(ProxyConnectionTest, ForwardRequestCarriesTargetTokenAndUserAgent) {
  auto conn = Open("echo");
  ASSERT_TRUE(conn);
  EXPECT_THAT(conn->ID(), ::testing::StartsWith("fwd-"));
  json::Value seen = Control("sshproxy");
  const auto& forwards = seen["forwards"];
  ASSERT_EQ(forwards.size(), 1u);
  EXPECT_EQ(forwards[0]["host"].get<std::string>(), "echo");
  EXPECT_TRUE(forwards[0]["token_ok"].get<bool>());
  EXPECT_EQ(forwards[0]["user_agent"].get<std::string>(), "Zelvo-SSH-Agent/12.1");
  EXPECT_TRUE(conn->Close().has_value());
}

TEST_F(ProxyConnectionTest, EmptyUserAgentSendsNoUserAgentHeader) {
  clients_.https->SetUserAgent("");
  auto conn = Open("echo");
  ASSERT_TRUE(conn);
  json::Value seen = Control("sshproxy");
  EXPECT_TRUE(seen["forwards"][0]["user_agent"].is_null());
  for (const auto& h : seen["forwards"][0]["headers"]) {
    std::string name = h[0].get<std::string>();
    EXPECT_TRUE(name == "Host" || name == "Upgrade" || name == "Connection" || name.starts_with("Sec-WebSocket-"))
        << name;
  }
}

TEST_F(ProxyConnectionTest, ReadHandsOutAMessageInPiecesOfTheBuffer) {
  auto conn = Open("echo");
  ASSERT_TRUE(conn);
  const std::string first = "0123456789abcdefghijKLMNO";  // 25 bytes
  ASSERT_TRUE(conn->Write(secsh::AsBytes(first)).has_value());
  EXPECT_EQ(ReadSome(*conn, 10), "0123456789");
  EXPECT_EQ(ReadSome(*conn, 10), "abcdefghij");
  // A second message already waits; the third read still gives only the rest of the first.
  ASSERT_TRUE(conn->Write(secsh::AsBytes(std::string_view("next"))).has_value());
  EXPECT_EQ(ReadSome(*conn, 10), "KLMNO");
  EXPECT_EQ(ReadSome(*conn, 10), "next");
}

TEST_F(ProxyConnectionTest, RefusalsAndUnexpectedReplies) {
  struct Case {
    const char* knobs;
    const char* want;
  } cases[] = {
      {R"({"status": 3})", "Target unreachable"},
      {R"({"status": 2})", "Administratively prohibited"},
      {R"({"response_hex": "3c0000000000"})", "Bad response"},
      {R"({"response_hex": "3c0700000000"})", "Unknown error (7)"},
      {R"({"response_text": "hello"})", "Received unexpected websocket message type 1"},
  };
  for (const Case& c : cases) {
    Control("sshproxy", std::string(R"({"reset": true, )") + (c.knobs + 1));
    auto conn = NewProxyConnection(clients_.rest, "echo", Opts());
    ASSERT_FALSE(conn.has_value()) << c.knobs;
    EXPECT_EQ(conn.error().Message(), c.want);
  }
  // An unknown target without a configured address is unreachable.
  Control("sshproxy", R"({"reset": true})");
  auto conn = NewProxyConnection(clients_.rest, "nowhere:22", Opts());
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().Message(), "Target unreachable");
}

TEST_F(ProxyConnectionTest, WithoutLoginOpeningFailsAndSendsNothing) {
  ASSERT_TRUE(clients_.oauth->Logout().has_value());
  auto conn = NewProxyConnection(clients_.rest, "echo", Opts());
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().Message(), "logged out");
  EXPECT_EQ(Control("sshproxy")["forwards"].size(), 0u);
}

TEST_F(ProxyConnectionTest, UntrustedServerIsRefused) {
  auto other = NewAgentHttpsClient(server_->BaseURL(), "ua");
  // The server's own certificate is accepted as an anchor; another CA is not.
  ASSERT_TRUE(other->AddRootCA(server_->ReadDer("server.der")).has_value());
  auto oauth = NewAgentOAUTHClient(other, "zelvo-ui", "", "/oauth-callback", "S256");
  ASSERT_TRUE(oauth->Login("alice", "alice-password").has_value());
  auto rest = NewAgentRestClient(other, oauth);
  auto conn = NewProxyConnection(rest, "echo", Opts());
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  (void)(*conn)->Close();

  // The websocket takes the anchors alone: another server's CA is refused, this one's accepted.
  auto fake = testing::FakeServer::Start();
  ASSERT_TRUE(fake.has_value());
  proxyconn_internal::DialOptions dial = Dial(ForwarderURL(server_->BaseURL()));
  dial.roots = {(*fake)->ReadDer("ca.der")};
  auto refused = proxyconn_internal::DialWebSocket(dial);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), HasSubstr("certificate verify failed"));
  dial.roots = {server_->ReadDer("ca.der")};
  dial.url = "wss://localhost:" + std::to_string(server_->Port()) + "/ssh-proxy/api/v1/ws/forwarder";
  auto accepted = proxyconn_internal::DialWebSocket(dial);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().Message();
}

TEST_F(ProxyConnectionTest, CloseTwiceDoesNotBlockAndLaterCallsFail) {
  auto conn = Open("echo");
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->Close().has_value());
  auto second = conn->Close();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "use of closed network connection");
  std::vector<uint8_t> buf(4);
  auto r = conn->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("Read error: "));
  auto w = conn->Write(secsh::AsBytes(std::string_view("x")));
  ASSERT_FALSE(w.has_value());
  EXPECT_THAT(w.error().Message(), ::testing::StartsWith("Write error: "));
}

TEST_F(ProxyConnectionTest, CloseWakesABlockedRead) {
  auto conn = Open("echo");
  ASSERT_TRUE(conn);
  std::atomic<bool> done{false};
  std::string err;
  std::thread reader([&] {
    std::vector<uint8_t> buf(16);
    auto r = conn->Read(buf);
    if (!r) err = r.error().Message();
    done = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done);
  EXPECT_TRUE(conn->Close().has_value());
  reader.join();
  EXPECT_THAT(err, ::testing::StartsWith("Read error: "));
}

// Readers, writers and a closer on one tunnel at once: run under the tsan
// preset this shows that the TLS stream is never touched by two threads.
TEST_F(ProxyConnectionTest, ConcurrentReadWriteAndClose) {
  for (int round = 0; round < 3; ++round) {
    auto conn = Open("echo");
    ASSERT_TRUE(conn);
    std::atomic<size_t> echoed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&] {
        const std::string piece(1000, 'w');
        for (int k = 0; k < 200; ++k) {
          if (!conn->Write(secsh::AsBytes(piece))) return;
        }
      });
      threads.emplace_back([&] {
        std::vector<uint8_t> buf(700);
        while (true) {
          auto n = conn->Read(buf);
          if (!n) return;
          echoed += *n;
        }
      });
    }
    threads.emplace_back([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20 * (round + 1)));
      (void)conn->Close();
    });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(conn->Read(std::span<uint8_t>()).has_value());
  }
}

TEST_F(ProxyConnectionTest, KeepaliveRunsOnItsIntervalAndAFailureKeepsTheTunnel) {
  ProxyConnectionOptions opts = Opts();
  opts.keepalive_interval = 200ms;
  Control("sshproxy", R"({"keepalive_status": 401})");
  ::testing::internal::CaptureStderr();
  diag::SetDiscard(false);
  auto conn = Open("echo", opts);
  ASSERT_TRUE(conn);
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(conn->Write(secsh::AsBytes(std::string_view("still"))).has_value());
  EXPECT_EQ(ReadSome(*conn, 16), "still");
  EXPECT_TRUE(conn->Close().has_value());
  std::this_thread::sleep_for(300ms);
  diag::SetDiscard(true);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("Error posting forwarder keepalive: http status 401"));

  json::Value seen = Control("sshproxy");
  const auto& reqs = seen["keepalive_requests"];
  ASSERT_GE(reqs.size(), 2u);
  ASSERT_LE(reqs.size(), 4u);
  const size_t afterClose = reqs.size();
  for (const auto& r : reqs) {
    EXPECT_EQ(r["id"].get<std::string>(), conn->ID());
    EXPECT_TRUE(r["authorization_ok"].get<bool>());
    EXPECT_EQ(r["user_agent"].get<std::string>(), "Zelvo-SSH-Agent/12.1");
  }
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(Control("sshproxy")["keepalive_requests"].size(), afterClose);
}

// The keepalive timer runs on the io threads and each call gets a task of
// its own: a call that cannot get one is skipped, the next comes on time,
// and the tunnel stays open.
TEST_F(ProxyConnectionTest, KeepaliveWithoutATaskIsSkippedAndTheNextOneComes) {
  ProxyConnectionOptions opts = Opts();
  opts.keepalive_interval = 300ms;
  ::testing::internal::CaptureStderr();
  diag::SetDiscard(false);
  FailNextTaskStart();
  auto conn = Open("echo", opts);
  ASSERT_TRUE(conn);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (Control("sshproxy")["keepalive_requests"].size() < 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  diag::SetDiscard(true);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("Cannot start tunnel keepalive task: thread start refused"));
  EXPECT_EQ(Control("sshproxy")["keepalive_requests"].size(), 1u);
  ASSERT_TRUE(conn->Write(secsh::AsBytes(std::string_view("alive"))).has_value());
  EXPECT_EQ(ReadSome(*conn, 16), "alive");
  EXPECT_TRUE(conn->Close().has_value());
}

// With a server-call pool the keepalive calls run there, no task started for
// them; a pool that takes nothing more skips them (logged) and the tunnel
// stays open.
TEST_F(ProxyConnectionTest, KeepaliveCallsRunOnThePoolAndAFullPoolSkipsThem) {
  struct Case {
    const char* what;
    size_t queued;
    bool called;
    const char* logged;
  } cases[] = {
      {"pool with room", 4, true, "Error posting forwarder keepalive: http status 401"},
      {"pool that takes nothing", 0, false, "Tunnel keepalive skipped: the server calls are all busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Control("sshproxy", R"({"reset": true, "keepalive_status": 401})");
    auto pool = TaskPool::Start("server call task", 1, c.queued);
    ASSERT_OK(pool);
    ProxyConnectionOptions opts = Opts();
    opts.keepalive_interval = 200ms;
    opts.calls = *pool;
    ::testing::internal::CaptureStderr();
    diag::SetDiscard(false);
    FailNextTaskStart();
    auto conn = Open("echo", opts);
    ASSERT_TRUE(conn);
    std::this_thread::sleep_for(700ms);
    ASSERT_TRUE(conn->Write(secsh::AsBytes(std::string_view("alive"))).has_value());
    EXPECT_EQ(ReadSome(*conn, 16), "alive");
    EXPECT_TRUE(conn->Close().has_value());
    // The refusal is still armed: no keepalive started a task.
    EXPECT_FALSE(StartTask("test task", [] {}));
    diag::SetDiscard(true);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr(c.logged));
    EXPECT_EQ(Control("sshproxy")["keepalive_requests"].size() >= 2, c.called);
  }
}

// Accepts one connection and never answers: the handshake must give up.
TEST_F(ProxyConnectionTest, HandshakeHasATimeLimit) {
  const testing::LoopbackListener listener = testing::ListenOnLoopback();
  const int lfd = listener.fd;
  ASSERT_GE(lfd, 0);
  auto silent = NewAgentHttpsClient("https://127.0.0.1:" + std::to_string(listener.port), "ua");
  proxyconn_internal::DialOptions dial = Dial(ForwarderURL(silent->GetBaseURL()));
  dial.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto ws = proxyconn_internal::DialWebSocket(dial);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(ws.has_value());
  EXPECT_EQ(ws.error().Message(), "websocket handshake timed out");
  EXPECT_LT(took, 3s);
  close(lfd);
}

TEST_F(ProxyConnectionTest, ForwardResponseWaitIsBoundedAndCanBeGivenUp) {
  EXPECT_EQ(ProxyConnectionOptions{}.response_timeout, 30s);
  Control("sshproxy", R"({"delay": 30.0})");  // the forwarder holds its answer
  ProxyConnectionOptions opts = Opts();
  opts.response_timeout = 500ms;
  auto start = std::chrono::steady_clock::now();
  auto timedOut = NewProxyConnection(clients_.rest, "echo", opts);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_EQ(timedOut.error().Message(), "Timed out waiting for the forward response");

  opts = Opts();
  opts.cancel = std::make_shared<OpeningCancel>();
  std::thread canceller([&] {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (Control("sshproxy")["forwards"].size() < 2 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    start = std::chrono::steady_clock::now();
    opts.cancel->Cancel();
  });
  auto given = NewProxyConnection(clients_.rest, "echo", opts);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(given.has_value());
  // Once given up, an opening with it fails before it reaches the server.
  EXPECT_FALSE(NewProxyConnection(clients_.rest, "echo", opts).has_value());
  EXPECT_EQ(Control("sshproxy")["forwards"].size(), 2u);
}

// A proxy that takes the connection (the kernel completes it in the backlog)
// and never answers: giving the opening up must end the dial at once, long
// before the handshake limit.
TEST_F(ProxyConnectionTest, CancelEndsADialThatTheProxyStalls) {
  for (const char* scheme : {"socks5h", "socks5", "http"}) {
    const testing::LoopbackListener stalling = testing::ListenOnLoopback();
    ASSERT_GE(stalling.fd, 0);
    const std::string proxyUrl = std::string(scheme) + "://127.0.0.1:" + std::to_string(stalling.port);
    ScopedEnv env({{"HTTPS_PROXY", proxyUrl.c_str()}});
    ProxyConnectionOptions opts = Opts();
    opts.handshake_timeout = 20s;
    opts.cancel = std::make_shared<OpeningCancel>();
    auto cancelled = std::chrono::steady_clock::now();
    std::thread canceller([&] {
      pollfd arrived{stalling.fd, POLLIN, 0};
      (void)poll(&arrived, 1, 10000);
      std::this_thread::sleep_for(100ms);  // the dial is waiting for the proxy's answer by now
      cancelled = std::chrono::steady_clock::now();
      opts.cancel->Cancel();
    });
    auto given = NewProxyConnection(clients_.rest, "echo", opts);
    canceller.join();
    const auto took = std::chrono::steady_clock::now() - cancelled;
    EXPECT_FALSE(given.has_value()) << scheme;
    EXPECT_LT(took, 2s) << scheme << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms after the cancel";
    EXPECT_EQ(Control("sshproxy")["forwards"].size(), 0u) << scheme;
    close(stalling.fd);
  }
}

// A CONNECT proxy for one tunnel: records the request head and relays.
class ConnectProxy {
 public:
  explicit ConnectProxy(int targetPort) : targetPort_(targetPort) {
    const testing::LoopbackListener listener = testing::ListenOnLoopback();
    lfd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~ConnectProxy() {
    shutdown(lfd_, SHUT_RDWR);
    thread_.join();
    close(lfd_);
  }
  int Port() const { return port_; }
  std::string Head() {
    MutexLock lock(m_);
    return head_;
  }

 private:
  void serve() {
    int c = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string head;
    char ch;
    while (!head.ends_with("\r\n\r\n") && read(c, &ch, 1) == 1) head += ch;
    {
      MutexLock lock(m_);
      head_ = head;
    }
    int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(targetPort_));
    if (connect(t, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
      (void)!write(c, ok, sizeof ok - 1);
      pollfd fds[2] = {{c, POLLIN, 0}, {t, POLLIN, 0}};
      char buf[16384];
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (std::chrono::steady_clock::now() < until && poll(fds, 2, 200) >= 0) {
        bool end = false;
        for (int i = 0; i < 2; ++i) {
          if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          ssize_t n = read(fds[i].fd, buf, sizeof buf);
          if (n <= 0 || write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n) end = true;
        }
        if (end) break;
      }
    }
    close(t);
    close(c);
  }

  int targetPort_;
  int lfd_ = -1;
  int port_ = 0;
  std::thread thread_;
  Mutex m_;
  std::string head_ GUARDED_BY(m_);
};

TEST_F(ProxyConnectionTest, GoesThroughTheEnvironmentsProxy) {
  ConnectProxy proxy(server_->Port());
  ScopedEnv env({{"HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.Port())).c_str()}});
  auto conn = Open("echo");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Write(secsh::AsBytes(std::string_view("via proxy"))).has_value());
  EXPECT_EQ(ReadSome(*conn, 64), "via proxy");
  const std::string authority = "127.0.0.1:" + std::to_string(server_->Port());
  EXPECT_EQ(proxy.Head(), "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  EXPECT_TRUE(conn->Close().has_value());
}

// A name no hosts file knows: its lookup goes to the name server.
constexpr const char* kUnknownName = "zelvo.invalid-test";
// Set in the child process that runs a case under the silent name server.
constexpr const char* kSilentDnsChild = "ZELVO_TEST_SILENT_DNS_CHILD";
constexpr std::string_view kNoSilentDns = "no silent name server here: ";

// In the child: gives this thread, and the threads started from it from now
// on, a resolver configuration whose only name server takes the queries and
// never answers, with glibc's default time-outs (a lookup gives up after
// about 10 s). Empty when it is in place, else why not.
std::string silenceTheNameServer() {
  const auto failed = [](const char* what) { return std::string(what) + ": " + std::strerror(errno); };
  if (unshare(CLONE_NEWNS) != 0) return failed("unshare(CLONE_NEWNS)");
  // Private first: the bind mount below must not reach the host's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("making / private");
  // Left open until the process ends, so that no query is refused either.
  const int server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (server < 0) return failed("socket");
  // resolv.conf knows no ports: port 53 on one of the loopback addresses.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  bool bound = false;
  for (uint32_t host = 1; host < 64 && !bound; ++host) {
    addr.sin_addr.s_addr = htonl((127u << 24) | (53u << 16) | host);
    bound = bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  if (!bound) return failed("binding port 53 on the loopback");
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  char dir[] = "/tmp/zelvo-silent-dns-XXXXXX";
  if (!mkdtemp(dir)) return failed("mkdtemp");
  const std::string conf = std::string(dir) + "/resolv.conf";
  std::ofstream(conf) << "nameserver " << text << "\noptions timeout:5 attempts:2\n";
  if (mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return failed("bind-mounting it");
  return "";
}

// In the test process: the current case run again in a child process, where
// it goes on under the silent name server. Nothing in that child.
std::optional<testing::RunResult> rerunUnlessChild() {
  if (std::getenv(kSilentDnsChild)) return std::nullopt;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  return testing::RunTool({self, std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
                          {{kSilentDnsChild, "1"}}, "", 60s);
}

void adoptChildOutcome(const testing::RunResult& run) {
  if (auto at = run.out.find(kNoSilentDns); at != std::string::npos) {
    GTEST_SKIP() << run.out.substr(at, run.out.find('\n', at) - at);
  }
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
}

// In the child: io threads started under the silent name server. A lookup
// given up may still hold a thread of theirs when the case ends; the
// process's exit ends it.
std::shared_ptr<TunnelIo> silentIo() {
  static std::shared_ptr<TunnelIo>* kept = nullptr;
  auto io = TunnelIo::Start();
  EXPECT_TRUE(io.has_value());
  if (!io) return nullptr;
  kept = new std::shared_ptr<TunnelIo>(*io);
  return *kept;
}

// Each case runs in a child process of its own (the test process only
// starts it and takes its outcome), under the silent name server.
class ProxyConnectionLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv(kSilentDnsChild)) return;
    diag::SetDiscard(true);
    if (auto why = silenceTheNameServer(); !why.empty()) GTEST_SKIP() << kNoSilentDns << why;
    io_ = silentIo();
    ASSERT_TRUE(io_);
  }

  // The opening's dial to a server known by a name only.
  proxyconn_internal::DialOptions DialByName() const {
    proxyconn_internal::DialOptions dial;
    dial.io = io_;
    dial.url = std::string("wss://") + kUnknownName + "/ssh-proxy/api/v1/ws/forwarder";
    dial.timeout = kForwarderHandshakeTimeout;
    return dial;
  }

  std::shared_ptr<TunnelIo> io_;
};

TEST_F(ProxyConnectionLookup, StalledNameServerGivesTheHandshakeTimeOut) {
  if (auto child = rerunUnlessChild()) return adoptChildOutcome(*child);
  const proxyconn_internal::DialOptions dial = DialByName();
  const auto start = std::chrono::steady_clock::now();
  auto ws = proxyconn_internal::DialWebSocket(dial);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(ws.has_value());
  EXPECT_EQ(ws.error().Message(), "websocket handshake timed out");
  EXPECT_GE(took, kForwarderHandshakeTimeout - 100ms);
  // The resolver alone would take 10 s.
  EXPECT_LT(took, kForwarderHandshakeTimeout + 2s)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// A cancel ends the lookup of the server's name, and for a socks5 proxy
// (named by its address) that of the target, at once.
TEST_F(ProxyConnectionLookup, CancelEndsALookupThatTheNameServerStalls) {
  if (auto child = rerunUnlessChild()) return adoptChildOutcome(*child);
  for (bool socks5 : {false, true}) {
    proxyconn_internal::DialOptions dial = DialByName();
    if (socks5) {
      dial.proxy.emplace();
      dial.proxy->host = "127.0.0.1";
      dial.proxy->port = std::to_string(testing::FreePort());
      dial.proxy->kind = ProxyKind::kSocks5;
    }
    OpeningCancel cancel;
    dial.cancel = &cancel;
    auto cancelled = std::chrono::steady_clock::now();
    std::thread canceller([&] {
      std::this_thread::sleep_for(1s);
      cancelled = std::chrono::steady_clock::now();
      cancel.Cancel();
    });
    auto ws = proxyconn_internal::DialWebSocket(dial);
    const auto ended = std::chrono::steady_clock::now();
    canceller.join();
    ASSERT_FALSE(ws.has_value()) << socks5;
    EXPECT_THAT(ws.error().Message(), HasSubstr("Operation canceled")) << socks5;
    EXPECT_LT(ended - cancelled, 1s) << socks5 << ": "
                                     << std::chrono::duration_cast<std::chrono::milliseconds>(ended - cancelled).count()
                                     << " ms after the cancel";
  }
}

}  // namespace
}  // namespace zelvo::agent
