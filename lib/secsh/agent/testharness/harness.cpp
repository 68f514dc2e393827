// A test-only agent: serves the agent library's message handler on a UNIX
// socket so that real SSH clients can talk to the library. Not shipped.
//
//   zelvo_agent_testharness -socket PATH -url BASE_URL [-tls-cert CA_FILE]
//       [-user-credentials USER:PASSWORD] [-signer-credentials ID:SECRET] [-debug]
//
// Each connection gets a keyring of its own seeded with the ephemeral key,
// and a 10240-byte frame buffer reused for every frame. A request that the
// handler rejects gets a bare failure and ends its connection. SIGTERM or
// SIGINT ends the process (status 0) and removes the socket.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "authorizer/api/authorizer.h"
#include "authorizer/api/client.h"
#include "lib/base/diaglog.h"
#include "lib/secsh/agent/agent-frame.h"
#include "lib/secsh/agent/agent-https-client.h"
#include "lib/secsh/agent/agent-oauth-client.h"
#include "lib/secsh/agent/agent-rest-client.h"
#include "lib/secsh/agent/agent.h"
#include "lib/secsh/rsa_private_key.h"
#include "lib/utils/http/https-transport.h"

namespace {

using namespace zelvo;

// Command-line settings. An empty string means the option was not given, and only socket_path is
// checked as required.
struct Options {
  std::string socket_path;
  std::string url;
  std::string tls_cert;
  std::string user_credentials;
  std::string signer_credentials;
  bool debug = false;
};

// Because this is noreturn, the value lambda in parseOptions can call it on a path that would
// otherwise need a return value; the process exits with status 2.
[[noreturn]] void usage(const char* msg) {
  std::fprintf(stderr,
               "%s\nusage: zelvo_agent_testharness -socket PATH -url URL [-tls-cert FILE] "
               "[-user-credentials U:P] [-signer-credentials ID:SECRET] [-debug]\n",
               msg);
  std::exit(2);
}

// A repeated option overwrites its earlier value. An unknown option or a missing value ends the
// process through usage, and -url is not checked for presence here.
Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advancing i past the consumed value keeps the loop from reading that value as an option
    // name.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value for " + a).c_str());
      return argv[++i];
    };
    if (a == "-socket")
      o.socket_path = value();
    else if (a == "-url")
      o.url = value();
    else if (a == "-tls-cert")
      o.tls_cert = value();
    else if (a == "-user-credentials")
      o.user_credentials = value();
    else if (a == "-signer-credentials")
      o.signer_credentials = value();
    else if (a == "-debug")
      o.debug = true;
    else
      usage(("unknown option " + a).c_str());
  }
  if (o.socket_path.empty()) usage("-socket is required");
  return o;
}

// Text before the first ":" and text after it up to the next ":" or the end.
std::pair<std::string, std::string> splitPair(const std::string& s) {
  const auto colon = s.find(':');
  if (colon == std::string::npos) return {s, ""};
  // For "id:sec:x", colon is 2 and next is 6, so the second part has length 6-2-1=3, giving "sec".
  // For "id:sec" there is no second colon, so next is npos and the second part runs to the end.
  const auto next = s.find(':', colon + 1);
  return {s.substr(0, colon), s.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1)};
}

// send may write only part of the frame, so the loop resumes at off. MSG_NOSIGNAL turns a closed
// peer into an error return instead of a signal, and EINTR is retried.
Status writeAll(int fd, const secsh::Bytes& frame) {
  size_t off = 0;
  while (off < frame.size()) {
    const ssize_t n = ::send(fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(std::strerror(errno));
    off += static_cast<size_t>(n);
  }
  return {};
}

// Built once in main before any connection thread starts, then read by every connection thread
// through a const reference.
struct Shared {
  agent::AgentPtr agent;
  api::AuthorizerPtr authorizer;
  secsh::PrivateKeyPtr key;
};

// Each pass reads one frame into the reused buffer, hands its body to the agent with this
// connection's keyring and the shared authorizer, and writes the reply. It ends only on EOF, a
// read error, a handler error or a write error.
Status processMessages(int fd, agent::Context& keyring, const Shared& shared) {
  std::vector<uint8_t> buffer(10240);
  agent::FdStream stream(fd);
  for (;;) {
    auto body = agent::ReadMessage(buffer, stream);
    if (!body) {
      // EOF between frames is how a client normally ends its session, so it counts as success and
      // no failure frame is sent.
      if (body.error() == ErrEOF()) return {};
      return Fail(body.error());
    }
    auto reply = shared.agent->ProcessMessage(*body, keyring, shared.authorizer);
    if (!reply) return Fail(reply.error());
    if (auto st = writeAll(fd, *reply); !st) return st;
  }
}

// Runs on its own detached thread. A fresh keyring per connection means keys held by one
// connection's context are separate from another's. On error the failure frame is sent as a best
// effort, and the descriptor is closed in every case.
void serveConnection(int fd, const Shared& shared) {
  agent::Context keyring = agent::NewContext();
  keyring.AddPrivateKey(shared.key);
  if (auto st = processMessages(fd, keyring, shared); !st) {
    diag::Printf("Agent Error: %v\n", st.error());
    (void)writeAll(fd, agent::EncodeAgentFailure(""));
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const Options opts = parseOptions(argc, argv);
  // Diagnostics are dropped unless -debug was given.
  diag::SetDiscard(!opts.debug);

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // The mask is set before any thread exists, so every thread inherits it and SIGTERM/SIGINT reach
  // only the sigwait thread below.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // The authorizer API client's own requests (the CA list) go over this transport.
  api::SetHttpClientFactory(&http::NewStandaloneHttpsClient);

  // A new 2048-bit RSA key is made on every start, and it is the one key seeded into each
  // connection's keyring.
  auto key = secsh::GenerateRsaKey(2048, "", "", "zelvo-agent ephemeral key");
  if (!key) {
    std::fprintf(stderr, "key: %s\n", key.error().Message().c_str());
    return 1;
  }
  Shared shared;
  shared.key = std::make_shared<secsh::RsaPrivateKey>(std::move(*key));

  auto https = agent::NewAgentHttpsClient(opts.url, "Zelvo-SSH-Agent/12.1");
  if (!opts.tls_cert.empty()) {
    if (auto st = https->AddRootCAFromFile(opts.tls_cert); !st) {
      std::fprintf(stderr, "Could not read CA certificate: %s\n", st.error().Message().c_str());
      return 1;
    }
  }
  auto oauth = agent::NewAgentOAUTHClient(https, "zelvo-ui", "", "/oauth-callback", "S256");
  auto rest = agent::NewAgentRestClient(https, oauth);
  // The API client shares the HTTPS client's transport and root CAs and uses the same base URL.
  auto api_client = api::NewClient(https->GetBaseURL() + "/api/authorizer/v1", https->HttpsClient());
  if (!api_client) {
    std::fprintf(stderr, "Internal error\n");
    return 1;
  }
  shared.agent = agent::NewAgent(*api_client, shared.key, rest, "12.1");
  shared.agent->IdTypes = 5;
  if (!opts.signer_credentials.empty()) {
    auto [id, secret] = splitPair(opts.signer_credentials);
    shared.agent->SetSigner(id, secret);
  }
  // Without -user-credentials, authorization goes through the OAuth client built above. With it,
  // the USER:PASSWORD pair is used directly.
  if (opts.user_credentials.empty()) {
    shared.authorizer = api::NewAgentAuthorizer(oauth);
  } else {
    auto [user, password] = splitPair(opts.user_credentials);
    shared.authorizer = api::NewPasswordAuthorizer(user, password);
  }

  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path plus its terminating NUL must fit in sun_path; rejecting size >= sizeof keeps the
  // memcpy of size+1 bytes in bounds.
  if (opts.socket_path.size() >= sizeof addr.sun_path) usage("socket path too long");
  std::memcpy(addr.sun_path, opts.socket_path.c_str(), opts.socket_path.size() + 1);
  ::unlink(opts.socket_path.c_str());
  // While bind runs, umask 0177 gives the socket file mode 0600 (owner read/write only). The old
  // mask is restored right after.
  const mode_t old_mask = ::umask(0177);
  const bool bound = ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::umask(old_mask);
  if (!bound || ::listen(listener, 128) != 0) {
    std::fprintf(stderr, "listen %s: %s\n", opts.socket_path.c_str(), std::strerror(errno));
    return 1;
  }

  // The signal thread closes the listener's accept loop by shutting it down.
  std::thread([listener, stop_signals] {
    // Once a stop signal arrives, shutting down the listener makes accept4 fail with an error
    // other than EINTR/ECONNABORTED, which ends the accept loop.
    int sig = 0;
    sigwait(&stop_signals, &sig);
    ::shutdown(listener, SHUT_RDWR);
  }).detach();

  // EINTR and ECONNABORTED are retried; any other accept error, including the one caused by
  // shutdown, leaves the loop. Each connection gets a detached thread that holds shared by
  // reference.
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    std::thread(serveConnection, fd, std::cref(shared)).detach();
  }
  ::unlink(opts.socket_path.c_str());
  // _Exit skips destructors and atexit handlers, so stderr is flushed by hand first. Still-running
  // connection threads are not waited for.
  std::fflush(stderr);
  std::_Exit(0);
}
