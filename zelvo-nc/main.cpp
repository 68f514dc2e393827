// zelvo-nc: the proxy command of SSH clients for targets behind a network
// extender. One CONNECT request to the agent proxy socket, then standard
// input and output relay through the tunnel.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/base/escape.h"
#include "lib/base/task.h"
#include "lib/utils/flags/flags.h"
#include "lib/utils/posix/io.h"
#include "lib/version/version.h"
#include "zelvo-nc/nc.h"

namespace {

using namespace zelvo;

std::string baseName(const char* argv0) {
  std::string name = argv0 ? argv0 : "zelvo-nc";
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

void printOut(std::string_view text) { (void)posix::WriteAll(STDOUT_FILENO, text); }
void printErr(std::string_view text) { (void)posix::WriteAll(STDERR_FILENO, text); }

[[noreturn]] void fail(std::string_view text) {
  printErr(text);
  std::_Exit(1);
}

// From the reply on: relay until the tunnel's read side ends. End of standard
// input neither ends the program nor half-closes the socket. A relay that
// cannot start its upload task ends the tunnel at once.
[[noreturn]] void relay(int sock, nc::BufferedReader& in) {
  if (posix::WriteAll(STDOUT_FILENO, in.TakeBuffered()) != 0) std::_Exit(0);
  if (!StartTask("upload relay task", [sock] { nc::Forward(STDIN_FILENO, sock); })) {
    ::close(sock);
    std::_Exit(1);
  }
  nc::Forward(sock, STDOUT_FILENO);
  ::close(sock);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // A relay write to a closed pipe is an error to end on, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  const std::string usage = "usage: " + baseName(argv[0]) + " [-x proxyaddr] host port\n";

  flags::FlagSet fs(argc > 0 ? argv[0] : "zelvo-nc");
  std::string* proxyAddr = fs.String("x", "", "Zelvo agent proxy UNIX-domain socket address.");
  bool* showVersion = fs.Bool("v", false, "Output version information and exit");
  bool* showHelp = fs.Bool("h", false, "Output help and exit");
  switch (fs.Parse(argc, argv)) {
    case flags::Outcome::kOk:
      break;
    case flags::Outcome::kError:
      printErr(fs.Error() + "\n");
      printOut(usage);
      return 2;
    case flags::Outcome::kHelp:
      printOut(usage);
      return 2;
  }
  if (*showVersion) {
    printOut(version::VersionText("Zelvo Netcat"));
    return 0;
  }
  if (*showHelp) {
    printOut(usage);
    return 0;
  }
  const std::vector<std::string>& args = fs.Args();
  if (args.size() != 2) fail("Missing host and port\n");
  const auto port = flags::ParseInt(args[1], 32);
  if (!port || *port < 1 || *port > 65535) fail("Invalid port\n");
  if (proxyAddr->empty()) fail("Missing proxyaddr\n");
  const std::string& host = args[0];
  if (!nc::SafeHost(host)) fail("Invalid host: blanks and control characters are not allowed\n");

  auto sock = nc::DialUnix(*proxyAddr, std::chrono::seconds(10));
  if (!sock) fail(sock.error().Message() + "\n");
  const std::string request = "CONNECT " + host + ":" + std::to_string(*port) + " HTTP/1.1\r\n\r\n";
  if (const int err = posix::SendAll(*sock, request); err != 0) fail("write: " + posix::ErrnoText(err) + "\n");

  nc::BufferedReader in(*sock);
  // The reply, head and refusal body, within the time the daemon may take to
  // open the tunnel; the tunnel after it has no limit.
  in.SetDeadline(std::chrono::steady_clock::now() + nc::kReplyHeadWait);
  auto head = nc::ReadResponseHead(in);
  if (!head) fail(head.error().Message() + "\n");
  if (head->status != 200) {
    // The body carries outside text (a proxy's reason phrase among it) to
    // the terminal: what would drive it is shown escaped.
    // One byte past the cap tells a body that was cut from one that fits.
    std::string body;
    (void)nc::ReadBody(in, *head, body, nc::kMaxBodyBytes + 1);
    const bool cut = body.size() > nc::kMaxBodyBytes;
    if (cut) body.resize(nc::kMaxBodyBytes);
    printErr(EscapeText(body));
    if (cut) printErr("\n(the rest of the refusal, beyond 64 KiB, is not shown)\n");
    std::_Exit(1);
  }
  relay(*sock, in);
}
