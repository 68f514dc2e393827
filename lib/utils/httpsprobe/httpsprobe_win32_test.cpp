// The probe's own TCP connect under Windows sockets: a listener that never
// answers is TCP, a closed port nothing.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "lib/utils/httpsprobe/httpsprobe.h"

namespace zelvo::httpsprobe {
namespace {

// A loopback socket on a free port that the endpoint rules take for plain
// HTTP (not N443), listening when asked; connections wait in its backlog.
class WinsockListener {
 public:
  WinsockListener() {
    WSADATA data;
    started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    for (int tries = 0; started_ && tries < 20; ++tries) {
      s_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      int len = sizeof a;
      if (::bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port_ = ntohs(a.sin_port);
        if (port_ % 1000 != 443) return;
      }
      Close();
    }
  }
  ~WinsockListener() {
    Close();
    if (started_) WSACleanup();
  }
  bool Listen() { return s_ != INVALID_SOCKET && ::listen(s_, 16) == 0; }
  void Close() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
    s_ = INVALID_SOCKET;
  }
  int port() const { return port_; }

 private:
  bool started_ = false;
  SOCKET s_ = INVALID_SOCKET;
  int port_ = 0;
};

TEST(HttpsProbeWinsock, SilentListenerIsTcpAndClosedPortAnError) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> sink(std::tmpfile(), &std::fclose);
  ASSERT_NE(sink, nullptr);
  HttpsProbeOptions options;
  options.connect_timeout = std::chrono::milliseconds(1000);
  options.timeout = std::chrono::milliseconds(1500);
  options.out = sink.get();

  WinsockListener silent;
  ASSERT_TRUE(silent.Listen());
  WinsockListener closed;
  ASSERT_GT(closed.port(), 0);
  closed.Close();

  const struct {
    std::string endpoint;
    HttpsProbeStatus want;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(silent.port()), HttpsProbeStatus::kTCP},
      {"https://127.0.0.1:" + std::to_string(silent.port()) + "/", HttpsProbeStatus::kTCP},
      {"127.0.0.1:" + std::to_string(closed.port()), HttpsProbeStatus::kError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    HttpsProbe probe = NewHttpsProbe(options);
    ASSERT_TRUE(probe.Probe(c.endpoint).has_value());
    EXPECT_EQ(probe.Status, c.want);
    EXPECT_TRUE(probe.Certificate.empty());
  }
}

}  // namespace
}  // namespace zelvo::httpsprobe
