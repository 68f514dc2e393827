/*
 * Runs HttpsProbe against local servers of each kind it must tell apart: openssl s_server with a
 * CA-chained and with a self-signed certificate, Python's http.server, sockets that send one
 * canned reply, a listener that never answers, and a closed port. Each case checks the status, the
 * kept certificate, the URL requested, the hook's printed line and the time taken. ServerProcess
 * borrows a free port from BoundSocket and releases it for the child, and Capture hands back the
 * hook's output one case at a time.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/utils/httpsprobe/httpsprobe.h"
#include "tests/support/process.h"

namespace zelvo::httpsprobe {
namespace {

using std::chrono::milliseconds;

// The whole file as bytes; a file that cannot be opened yields empty bytes.
Bytes readDer(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  return Bytes(text.begin(), text.end());
}

// A loopback socket bound to a free port, listening when asked. The port is
// never one that the endpoint rules would take for HTTPS (N443).
class BoundSocket {
 public:
  // With sin_port left at zero the kernel picks the port; a port such as 40443 (modulo 1000 equal
  // to 443) is dropped and another tried, up to 20 times, because host:port endpoints on it would
  // be read as https.
  BoundSocket() {
    for (int tries = 0; tries < 20; ++tries) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      int one = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
      if (port_ % 1000 != 443) return;
      ::close(fd_);
    }
  }
  ~BoundSocket() { Close(); }
  // With a backlog of 16, the kernel completes up to 16 TCP handshakes without any accept, which
  // is what the silent listener needs.
  void Listen() { ::listen(fd_, 16); }
  // Setting fd_ to -1 lets Close run again, from the destructor too, without closing anything
  // twice.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A connect succeeds only while something listens on the port, which is how server start-up is
// awaited.
bool accepting(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A server program on a free loopback port, stopped by its PID.
class ServerProcess {
 public:
  // The first "PORT" in each argument becomes the chosen port. Start-up is then polled every 10
  // ms, 500 times at most, so a server gets about 5 s to start listening.
  explicit ServerProcess(std::vector<std::string> args_with_port_marker) {
    BoundSocket probe_port;
    port_ = probe_port.port();
    probe_port.Close();
    for (auto& a : args_with_port_marker) {
      if (auto at = a.find("PORT"); at != std::string::npos) a.replace(at, 4, std::to_string(port_));
    }
    pid_ = testing::SpawnLogged(args_with_port_marker, "/dev/null");
    for (int i = 0; i < 500 && pid_ > 0 && !accepting(port_); ++i) std::this_thread::sleep_for(milliseconds(10));
  }
  ~ServerProcess() { testing::StopProcess(pid_); }
  // Checks again that the server still listens, not only that it was spawned.
  bool ok() const { return pid_ > 0 && accepting(port_); }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Answers every connection with fixed bytes and closes it.
class CannedServer {
 public:
  // Polling with a 50 ms timeout lets the thread see stop_ soon after it is set. Each connection
  // gets up to 1 s to send its request, one read of at most 4096 bytes, so the reply comes after
  // the request; the reply is then written and the connection closed.
  explicit CannedServer(std::string reply) : reply_(std::move(reply)) {
    socket_.Listen();
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{socket_.fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        pollfd r{c, POLLIN, 0};
        char buf[4096];
        if (::poll(&r, 1, 1000) > 0) [[maybe_unused]]
          auto n = ::read(c, buf, sizeof buf);
        [[maybe_unused]] auto w = ::write(c, reply_.data(), reply_.size());
        ::close(c);
      }
    });
  }
  // The destructor body joins the thread before any member is destroyed, and socket_, declared
  // first, is destroyed last, so the thread never polls a closed socket.
  ~CannedServer() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return socket_.port(); }

 private:
  BoundSocket socket_;
  std::string reply_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Everything written to the file since the last call.
class Capture {
 public:
  // An anonymous temporary file, removed when it is closed.
  Capture() : file_(std::tmpfile()) {}
  ~Capture() { std::fclose(file_); }
  std::FILE* file() const { return file_; }
  // Reads from the mark to the current end and moves the mark there: after the hook prints "2
  // rawCerts, 1 verifiedChains\n", 29 bytes, the mark moves from 0 to 29, and the seek back to the
  // end lets later output append.
  std::string Take() {
    std::fflush(file_);
    long end = std::ftell(file_);
    std::string out(static_cast<size_t>(end - mark_), '\0');
    std::fseek(file_, mark_, SEEK_SET);
    size_t n = std::fread(out.data(), 1, out.size(), file_);
    out.resize(n);
    mark_ = end;
    std::fseek(file_, end, SEEK_SET);
    return out;
  }

 private:
  std::FILE* file_;
  long mark_ = 0;
};

class HttpsProbeServersTest : public ::testing::Test {
 protected:
  static std::string td(const char* name) { return std::string("testdata/") + name; }
  // Short limits keep the cases fast: 1 s to open a connection, 1.5 s for each whole request.
  HttpsProbeOptions options(std::vector<Bytes> roots) {
    HttpsProbeOptions o;
    o.connect_timeout = milliseconds(1000);
    o.timeout = milliseconds(1500);
    o.roots = std::move(roots);
    o.out = capture_.file();
    return o;
  }
  Capture capture_;
};

TEST_F(HttpsProbeServersTest, Results) {
  // -cert_chain also sends the CA certificate, hence "2 rawCerts", and -www answers a GET with a
  // status page.
  ServerProcess chained({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:PORT", "-www", "-cert", td("server.pem"),
                         "-key", td("server.key"), "-cert_chain", td("ca.pem")});
  ServerProcess self_signed({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:PORT", "-www", "-cert",
                             td("self.pem"), "-key", td("self.key")});
  ServerProcess plain(
      {"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", "testdata", "PORT"});
  ASSERT_TRUE(chained.ok() && self_signed.ok() && plain.ok()) << "a test server did not start";
  // Fails as TLS and as HTTP, yet accepts the TCP connection, so it gives TCP.
  CannedServer garbage("neither TLS nor HTTP\r\n\r\n");
  // Points at the self-signed server; since redirects are not followed, the 302 itself counts as
  // the answer and no handshake takes place, leaving the certificate empty.
  CannedServer redirect("HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1:" + std::to_string(self_signed.port()) +
                        "/\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // A head that promises far more body than ever comes: the answer counts, its body is not awaited.
  CannedServer endless_body("HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\npartial");
  BoundSocket silent;  // completes TCP handshakes from its backlog and never answers
  silent.Listen();
  // Bound and closed at once, so nothing listens on its port, the connection is refused, and the
  // probe ends in Error.
  BoundSocket closed;
  closed.Close();

  const auto url = [](int port, const char* path = "/") { return "https://127.0.0.1:" + std::to_string(port) + path; };
  const auto http_url = [](int port, const char* path = "/") {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  };
  const auto host_port = [](int port) { return "127.0.0.1:" + std::to_string(port); };
  const Bytes ca = readDer(td("ca.der")), server = readDer(td("server.der")), self = readDer(td("self.der"));

  struct Case {
    const char* name;
    std::string endpoint;
    std::vector<Bytes> roots;
    HttpsProbeStatus status;
    Bytes certificate;
    std::string printed;
  };
  // The printed text is the hook's count of certificates sent and of chains verified, and it is
  // empty wherever no TLS handshake took place. "probed again" expects a full handshake once more
  // because each probe call makes new transports with no session to resume.
  const Case cases[] = {
      {"chain to a trusted root",
       url(chained.port()),
       {ca},
       HttpsProbeStatus::kOK,
       server,
       "2 rawCerts, 1 verifiedChains\n"},
      {"probed again: the handshake is not resumed",
       url(chained.port()),
       {ca},
       HttpsProbeStatus::kOK,
       server,
       "2 rawCerts, 1 verifiedChains\n"},
      {"chain to a root not trusted",
       url(chained.port()),
       {self},
       HttpsProbeStatus::kUnknownCA,
       server,
       "2 rawCerts, 0 verifiedChains\n"},
      {"self-signed",
       url(self_signed.port()),
       {ca},
       HttpsProbeStatus::kUnknownCA,
       self,
       "1 rawCerts, 0 verifiedChains\n"},
      {"self-signed, pinned",
       url(self_signed.port()),
       {self},
       HttpsProbeStatus::kOK,
       self,
       "1 rawCerts, 1 verifiedChains\n"},
      {"plain HTTP", http_url(plain.port()), {ca}, HttpsProbeStatus::kOK, {}, ""},
      {"plain HTTP, 404", http_url(plain.port(), "/missing"), {ca}, HttpsProbeStatus::kOK, {}, ""},
      {"plain HTTP by host and port", host_port(plain.port()), {ca}, HttpsProbeStatus::kOK, {}, ""},
      {"redirect to another server is not followed", http_url(redirect.port()), {ca}, HttpsProbeStatus::kOK, {}, ""},
      {"plain HTTP, body never completed", http_url(endless_body.port()), {ca}, HttpsProbeStatus::kOK, {}, ""},
      {"neither TLS nor HTTP", url(garbage.port()), {ca}, HttpsProbeStatus::kTCP, {}, ""},
      {"neither TLS nor HTTP by host and port", host_port(garbage.port()), {ca}, HttpsProbeStatus::kTCP, {}, ""},
      {"never answers TLS", url(silent.port()), {ca}, HttpsProbeStatus::kTCP, {}, ""},
      {"never answers HTTP", host_port(silent.port()), {ca}, HttpsProbeStatus::kTCP, {}, ""},
      {"closed port", url(closed.port()), {ca}, HttpsProbeStatus::kError, {}, ""},
      {"closed port by host and port", host_port(closed.port()), {ca}, HttpsProbeStatus::kError, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsProbe probe = NewHttpsProbe(options(c.roots));
    const auto start = std::chrono::steady_clock::now();
    auto st = probe.Probe(c.endpoint);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(String(probe.Status), String(c.status));
    EXPECT_EQ(probe.Certificate, c.certificate);
    EXPECT_EQ(probe.EndpointURL, c.endpoint.starts_with("http") ? c.endpoint : "http://" + c.endpoint);
    EXPECT_EQ(capture_.Take(), c.printed);
    // Each attempt is bounded by the 1 s connect and 1.5 s request limits, so even a case that
    // tries all three stays well under 8 s.
    EXPECT_LT(took, std::chrono::seconds(8));
  }
}

// One probe used again: each run starts afresh and keeps only its own handshake's certificate.
TEST_F(HttpsProbeServersTest, ReusedProbeStartsAfresh) {
  ServerProcess self_signed({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:PORT", "-www", "-cert",
                             td("self.pem"), "-key", td("self.key")});
  ASSERT_TRUE(self_signed.ok());
  BoundSocket closed;
  closed.Close();
  // The run's CA does not sign the self-signed certificate, so each round falls back to an
  // unverified answer.
  HttpsProbe probe = NewHttpsProbe(options({readDer(td("ca.der"))}));
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(probe.Probe("https://127.0.0.1:" + std::to_string(self_signed.port()) + "/").has_value());
    EXPECT_EQ(probe.Status, HttpsProbeStatus::kUnknownCA);
    EXPECT_EQ(probe.Certificate, readDer(td("self.der")));
    EXPECT_EQ(capture_.Take(), "1 rawCerts, 0 verifiedChains\n");
  }
  // After two rounds that kept a certificate, a closed port must reset Status to Error and empty
  // Certificate.
  ASSERT_TRUE(probe.Probe("https://127.0.0.1:" + std::to_string(closed.port()) + "/").has_value());
  EXPECT_EQ(probe.Status, HttpsProbeStatus::kError);
  EXPECT_TRUE(probe.Certificate.empty());
}

// Without injected anchors the secure client trusts the system's, which
// SSL_CERT_FILE moves to another bundle as it does for other programs.
TEST_F(HttpsProbeServersTest, SystemAnchorsFollowSslCertFile) {
  ServerProcess chained({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:PORT", "-www", "-cert", td("server.pem"),
                         "-key", td("server.key"), "-cert_chain", td("ca.pem")});
  ASSERT_TRUE(chained.ok());
  const std::string endpoint = "https://127.0.0.1:" + std::to_string(chained.port()) + "/";
  // The old value is saved so that it can be put back for the tests that follow.
  const char* saved = std::getenv("SSL_CERT_FILE");
  const std::string restore = saved ? saved : "";

  HttpsProbe untrusted = NewHttpsProbe(options({}));
  ASSERT_TRUE(untrusted.Probe(endpoint).has_value());
  EXPECT_EQ(untrusted.Status, HttpsProbeStatus::kUnknownCA);
  // Drops the untrusted probe's line so that only the trusted probe's output is compared below.
  capture_.Take();

  ::setenv("SSL_CERT_FILE", td("ca.pem").c_str(), 1);
  // The transport reads SSL_CERT_FILE when it sets up the system anchors, so the variable has to
  // be set before this probe runs.
  HttpsProbe trusted = NewHttpsProbe(options({}));
  ASSERT_TRUE(trusted.Probe(endpoint).has_value());
  if (saved)
    ::setenv("SSL_CERT_FILE", restore.c_str(), 1);
  else
    ::unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(trusted.Status, HttpsProbeStatus::kOK);
  EXPECT_EQ(capture_.Take(), "2 rawCerts, 1 verifiedChains\n");
}

}  // namespace
}  // namespace zelvo::httpsprobe
