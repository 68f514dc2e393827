/*
 * Tests zelvo-nc: SafeHost directly, and the built program, run through RunTool from the path in
 * ZELVO_NC, against FakeProxy. FakeProxy listens on a fresh UNIX socket and accepts one client on
 * its own thread. It reads the request head up to the blank line, then runs the test's script on
 * the connection. Each test builds the proxy before running the program and relies on its
 * destructor to join the thread, so anything the script writes is read only after that. The cases
 * cover option checks and exit statuses, the request sent, the order of relayed bytes, refusal
 * bodies, bounds and timeouts on the reply head, and uploads and downloads running independently.
 */
#include "zelvo-nc/nc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "lib/secsh/agent/proxyconn/proxy-connection.h"
#include "lib/utils/posix/unix-socket.h"
#include "lib/version/version.h"
#include "tests/support/process.h"

namespace zelvo::nc {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::zelvo::testing::RunResult;
using ::zelvo::testing::RunTool;

TEST(SafeHost, RefusesBlanksAndControlCharacters) {
  EXPECT_TRUE(SafeHost("host.example.com"));
  EXPECT_TRUE(SafeHost("ext-1/[::1]"));
  // Each bad host holds a blank, a tab, CR LF, DEL or a control byte; "a\r\nHost: x" would add a
  // header line to the request if let through.
  for (const char* bad : {"a b", "a\tb", "a\r\nHost: x", "a\x7f", "a\x01"}) EXPECT_FALSE(SafeHost(bad)) << bad;
}

// One scripted agent proxy: serves a single client on a UNIX socket.
class FakeProxy {
 public:
  using Script = std::function<void(int fd, const std::string& head)>;
  explicit FakeProxy(Script script) : script_(std::move(script)) {
    // The pid and the counter keep the path distinct across instances in one process and across
    // test processes running in parallel.
    path_ = "/tmp/zelvo-nc-test-" + std::to_string(getpid()) + "-" + std::to_string(counter_++) + ".sock";
    // A failed listen leaves -1, so accept4 fails and serve returns at once.
    lfd_ = posix::ListenUnix(path_).value_or(-1);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeProxy() {
    // Shutting down the listening socket wakes an accept4 still blocked when no client came, so
    // join does not hang.
    shutdown(lfd_, SHUT_RDWR);
    thread_.join();
    close(lfd_);
    unlink(path_.c_str());
  }
  const std::string& Path() const { return path_; }
  std::string Head() {
    std::lock_guard lock(m_);
    return head_;
  }

 private:
  void serve() {
    int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // The head is read one byte at a time so nothing past the blank line, such as uploaded bytes,
    // is taken from the socket before the script runs.
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && read(fd, &c, 1) == 1) head += c;
    {
      // head_ is read from the test thread through Head(), hence the lock.
      std::lock_guard lock(m_);
      head_ = head;
    }
    script_(fd, head);
    close(fd);
  }

  static inline int counter_ = 0;
  Script script_;
  std::string path_;
  int lfd_ = -1;
  std::thread thread_;
  std::mutex m_;
  std::string head_;
};

// Partial writes are not retried; the negation only discards the result of write.
void send(int fd, std::string_view s) { (void)!write(fd, s.data(), s.size()); }

// Polls in 100 ms slices until want bytes arrive, the limit passes or the peer ends the stream.
std::string readFor(int fd, size_t want, std::chrono::milliseconds limit) {
  std::string out;
  char buf[4096];
  const auto until = std::chrono::steady_clock::now() + limit;
  while (out.size() < want && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Runs the built program with args, the given standard input and a limit on the whole run.
RunResult nc(const std::vector<std::string>& args, const std::string& input = "",
             std::chrono::milliseconds limit = 20s) {
  std::vector<std::string> argv{ZELVO_NC};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunTool(argv, {}, input, limit);
}

// -v wins over -h because the version is checked first, and -help counts as a help request that
// exits with 2. "0x16" is read as 22 in another test, while "4294967318", which is 2^32 + 22, must
// not wrap to 22. Checks run in order: argument count, port, proxy address, host, then the dial.
TEST(ZelvoNc, OptionsChecksAndTheirStatuses) {
  const std::string usage = "usage: zelvo-nc [-x proxyaddr] host port\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {{"-v", "-h"}, 0, version::VersionText("Zelvo Netcat"), ""},
      {{"-h"}, 0, usage, ""},
      {{"-help"}, 2, usage, ""},
      {{"-z"}, 2, usage, "flag provided but not defined: -z\n"},
      {{"-x"}, 2, usage, "flag needs an argument: -x\n"},
      {{}, 1, "", "Missing host and port\n"},
      {{"host"}, 1, "", "Missing host and port\n"},
      {{"host", "0x"}, 1, "", "Invalid port\n"},
      {{"-x", "/nonexistent", "h", "22", "extra"}, 1, "", "Missing host and port\n"},
      {{"h", "0"}, 1, "", "Invalid port\n"},
      {{"h", "65536"}, 1, "", "Invalid port\n"},
      {{"h", "ssh"}, 1, "", "Invalid port\n"},
      {{"h", "4294967318"}, 1, "", "Invalid port\n"},
      {{"-x", "/nonexistent/sock", "h", "-22"}, 1, "", "Invalid port\n"},
      {{"h", "22"}, 1, "", "Missing proxyaddr\n"},
      {{"-x", "/nonexistent/sock", "h p", "22"},
       1,
       "",
       "Invalid host: blanks and control characters are not allowed\n"},
      {{"-x", "/nonexistent/sock", "h", "22"},
       1,
       "",
       "dial unix /nonexistent/sock: connect: no such file or directory\n"},
      // Parsing stops at the first argument that is not an option.
      {{"h", "-x", "22"}, 1, "", "Missing host and port\n"},
  };
  for (const Case& c : cases) {
    RunResult r = nc(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(r.exit_code, c.code) << joined;
    EXPECT_EQ(r.out, c.out) << joined;
    EXPECT_EQ(r.err, c.err) << joined;
  }
}

// 0x16 is 22, sent in decimal; the request is the bare CONNECT line and the blank line, with no
// headers.
TEST(ZelvoNc, SendsOneConnectWithThePortInDecimal) {
  FakeProxy proxy([](int fd, const std::string&) { send(fd, "HTTP/1.1 200 OK\r\n\r\n"); });
  RunResult r = nc({"-x", proxy.Path(), "ext/host.example", "0x16"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(proxy.Head(), "CONNECT ext/host.example:22 HTTP/1.1\r\n\r\n");
}

// The banner comes in the same write as the reply head, so it sits in the reader's buffer and must
// be written out before the bytes relayed later.
TEST(ZelvoNc, ReplyAndBannerInOneWriteReachStdoutInOrder) {
  FakeProxy proxy([](int fd, const std::string&) {
    send(fd, "HTTP/1.1 200 OK\r\n\r\nSSH-2.0-OpenSSH_9.2\r\n");
    std::this_thread::sleep_for(100ms);
    send(fd, "later bytes");
  });
  RunResult r = nc({"-x", proxy.Path(), "h", "22"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "SSH-2.0-OpenSSH_9.2\r\nlater bytes");
  EXPECT_EQ(r.err, "");
}

const std::string kBodyCut = "(the rest of the refusal, beyond 64 KiB, is not shown)\n";

// Every reply is a refusal whose body reaches stderr escaped. The chunk size 8 is the eight bytes
// "aborted\n", and 10001 in hex is 65537. At the cap, 65536 bytes are shown whole with no note,
// while 65537 bytes, or 70000 with no length, are cut to 65536 and followed by a newline and the
// note.
TEST(ZelvoNc, RefusalBodyGoesToStderrWithStatusOne) {
  struct Case {
    std::string reply;
    std::string err;
  } cases[] = {
      {"HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 22\r\n\r\n"
       "Service not available\n",
       "Service not available\n"},
      {"HTTP/1.1 503 Service Unavailable\r\nTransfer-Encoding: chunked\r\n\r\n8\r\naborted\n\r\n0\r\n\r\n",
       "aborted\n"},
      {"HTTP/1.1 405 Method Not Allowed\r\nAllow: CONNECT\r\n\r\nuntil the end", "until the end"},
      // A proxy's reason phrase passed on by the daemon: a raw CSI byte, CSI
      // as UTF-8, a right-to-left override and a title change are shown
      // escaped; line ends, tabs and letters stay.
      {"HTTP/1.1 503 Service Unavailable\r\n\r\n"
       "proxy: 403 \x9b"
       "31mred\xc2\x9b"
       "2J \xe2\x80\xaetxt.exe \x1b]0;t\x07 caf\xc3\xa9\tok\n",
       "proxy: 403 \\x9b31mred\\xc2\\x9b2J \\xe2\\x80\\xaetxt.exe \\x1b]0;t\\x07 caf\xc3\xa9\tok\n"},
      // A body at the cap is shown whole; one beyond it up to the cap, and a line says it was cut.
      {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 65536\r\n\r\n" + std::string(65536, 'a'),
       std::string(65536, 'a')},
      {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 65537\r\n\r\n" + std::string(65537, 'a'),
       std::string(65536, 'a') + "\n" + kBodyCut},
      {"HTTP/1.1 503 Service Unavailable\r\nTransfer-Encoding: chunked\r\n\r\n10001\r\n" + std::string(65537, 'b') +
           "\r\n0\r\n\r\n",
       std::string(65536, 'b') + "\n" + kBodyCut},
      {"HTTP/1.1 503 Service Unavailable\r\n\r\n" + std::string(70000, 'c'), std::string(65536, 'c') + "\n" + kBodyCut},
  };
  for (const Case& c : cases) {
    FakeProxy proxy([&](int fd, const std::string&) { send(fd, c.reply); });
    RunResult r = nc({"-x", proxy.Path(), "h", "22"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// An empty reply and a status line with no blank line after it both end inside the head, hence
// unexpected EOF. A reply not starting with HTTP/ and a code that is not three digits are quoted
// in the message.
TEST(ZelvoNc, UnreadableReplyHeadFails) {
  struct Case {
    std::string reply;
    std::string err;
  } cases[] = {
      {"", "unexpected EOF\n"},
      {"HTTP/1.1 200 OK\r\n", "unexpected EOF\n"},
      {"SSH-2.0-x\r\n\r\n", "malformed HTTP response \"SSH-2.0-x\"\n"},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "malformed HTTP status code \"2x0\"\n"},
  };
  for (const Case& c : cases) {
    FakeProxy proxy([&](int fd, const std::string&) { send(fd, c.reply); });
    RunResult r = nc({"-x", proxy.Path(), "h", "22"});
    EXPECT_EQ(r.exit_code, 1) << c.reply;
    EXPECT_EQ(r.err, c.err);
  }
}

// Sends `piece` until the reader goes away, `cap` bytes are out or 20 s pass.
void sendEndlessly(int fd, const std::string& piece, size_t cap = 256u << 20) {
  // MSG_NOSIGNAL makes a closed reader give an error instead of a SIGPIPE that would kill the test
  // process; any short send ends the loop.
  const auto until = std::chrono::steady_clock::now() + 20s;
  for (size_t sent = 0; sent < cap && std::chrono::steady_clock::now() < until; sent += piece.size()) {
    if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size())) return;
  }
}

// What a proxy sends before the head ends is bounded per line, in all and in
// time, and never reaches the terminal raw.
TEST(ZelvoNc, ReplyHeadIsBoundedAndQuotedSafely) {
  // A 4096-byte line with no LF fills the buffer, and a 4100-byte header value cannot fit, so both
  // fail on the line bound. The control-byte cases check the escaped quoting of the refused text.
  struct Case {
    const char* what;
    std::function<void(int)> script;
    std::string err;
  } cases[] = {
      {"a status line that never ends", [](int fd) { sendEndlessly(fd, std::string(4096, 'H')); },
       "malformed HTTP response: line longer than 4096 bytes\n"},
      {"a header line over the line buffer",
       [](int fd) { send(fd, "HTTP/1.1 200 OK\r\nX-Long: " + std::string(4100, 'v') + "\r\n\r\n"); },
       "malformed HTTP response: line longer than 4096 bytes\n"},
      {"header lines without end",
       [](int fd) {
         send(fd, "HTTP/1.1 200 OK\r\n");
         // Each line is 8 + 90 + 2 = 100 bytes, so after the 17-byte status line the 656th one
         // pushes the head past 65536.
         sendEndlessly(fd, "X-Fill: " + std::string(90, 'f') + "\r\n");
       },
       "malformed HTTP response: head longer than 65536 bytes\n"},
      {"control characters in the status line", [](int fd) { send(fd, "\x1b]0;owned\x07 HTTP/1.1 200\r\n\r\n"); },
       "malformed HTTP response \"\\x1b]0;owned\\a HTTP/1.1 200\"\n"},
      {"control characters in the status code", [](int fd) { send(fd, "HTTP/1.1 \x1b[2J 200\r\n\r\n"); },
       "malformed HTTP status code \"\\x1b[2J\"\n"},
  };
  for (const Case& c : cases) {
    FakeProxy proxy([&](int fd, const std::string&) { c.script(fd); });
    const auto start = std::chrono::steady_clock::now();
    RunResult r = nc({"-x", proxy.Path(), "h", "22"});
    // 5 s is far below the 45 s reply wait, so passing shows that the bounds end the read, not the
    // deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.what;
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
  }
}

// The daemon may take its forwarder's handshake and answer limits to open a
// tunnel; zelvo-nc waits at least that long for the reply.
TEST(ZelvoNc, ReplyHeadWaitCoversTheDaemonsOpening) {
  // The program's wait must cover the daemon's tunnel opening. The reply then comes 12 s late,
  // past the dial's 10 s, showing that the dial limit covers only connecting.
  EXPECT_GE(kReplyHeadWait, agent::kMaxTunnelOpening);
  FakeProxy proxy([](int fd, const std::string&) {
    std::this_thread::sleep_for(12s);  // more than the dial's 10 s
    send(fd, "HTTP/1.1 200 OK\r\n\r\nbanner");
  });
  RunResult r = nc({"-x", proxy.Path(), "h", "22"}, "", 30s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "banner");
  EXPECT_EQ(r.err, "");
}

TEST(ZelvoNc, ReplyHeadThatStopsComingTimesOut) {
  // The wait in milliseconds, the unit used by the poll timeout and the run limit.
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kReplyHeadWait);
  FakeProxy proxy([&](int fd, const std::string&) {
    send(fd, "HTTP/1.1 200 OK\r\n");
    // poll returns once the program closes its end, since end of stream makes the socket readable,
    // or else after the wait plus 8 s.
    pollfd p{fd, POLLIN, 0};
    (void)poll(&p, 1, static_cast<int>((limit + 8s).count()));  // until zelvo-nc gives up and closes
  });
  const auto start = std::chrono::steady_clock::now();
  RunResult r = nc({"-x", proxy.Path(), "h", "22"}, "", limit + 10s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "read: i/o timeout\n");
  // The deadline is set only after the dial and the request, so the timeout lands near the full
  // wait, at most half a second under it and under 4 s over.
  EXPECT_GE(took, limit - 500ms);
  EXPECT_LT(took, limit + 4s);
}

// Six bytes of standard input are uploaded and then standard input ends; the later download must
// still arrive, showing that neither the program nor the socket's write side closed.
TEST(ZelvoNc, EndOfStdinKeepsTheDownloadGoing) {
  std::string uploaded;
  RunResult r;
  {
    FakeProxy proxy([&](int fd, const std::string&) {
      send(fd, "HTTP/1.1 200 OK\r\n\r\n");
      uploaded = readFor(fd, 6, 5s);
      // Standard input has ended by now; the socket must still be open both ways.
      std::this_thread::sleep_for(300ms);
      send(fd, "after stdin ended");
    });
    r = nc({"-x", proxy.Path(), "h", "22"}, "upload");
  }  // the proxy's thread, which wrote `uploaded`, is joined here
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(uploaded, "upload");
  EXPECT_EQ(r.out, "after stdin ended");
}

}  // namespace
}  // namespace zelvo::nc
