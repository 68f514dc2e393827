// zelvo-agent: the SSH agent daemon for users of a Zelvo server. It runs in
// the foreground, serves the agent socket and the agent proxy socket, and
// either prints the shell commands that point SSH clients at it or runs a
// given command with them in its environment.

#include "zelvo-agent-unix/daemon-main.h"

#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/diaglog.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/base/task-pool.h"
#include "lib/base/task.h"
#include "lib/secsh/agent/agent-startup.h"
#include "lib/secsh/agent/proxyconn/proxy-connection.h"
#include "lib/secsh/public_key.h"
#include "lib/secsh/rsa_private_key.h"
#include "lib/utils/eventloop/event-loop.h"
#include "lib/utils/flags/flags.h"
#include "lib/utils/posix/io.h"
#include "lib/utils/posix/spawn.h"
#include "lib/utils/posix/unix-socket.h"
#include "lib/version/version.h"
#include "zelvo-agent-unix/agent-socket.h"
#include "zelvo-agent-unix/aws-credentials.h"
#include "zelvo-agent-unix/connection.h"
#include "zelvo-agent-unix/process.h"
#include "zelvo-agent-util/config.h"
#include "zelvo-agent-util/current-user.h"
#include "zelvo-agent-util/shell-exports.h"

extern char** environ;

namespace zelvo::daemon {
namespace {

constexpr std::string_view kTitle = "Zelvo SSH Agent";

struct Options {
  std::string* awsCredentialsFile;
  std::string* agentSocket;
  std::string* proxySocket;
  bool* csh;
  bool* debug;
  bool* bourne;
  std::string* zelvo;
  std::string* tlsCert;
  std::string* tlsCertData;
  std::string* userCredentials;
  std::string* signerCredentials;
  std::string* ssoAgent;
  bool* version;
  std::string* config;
};

Options registerOptions(flags::FlagSet& fs) {
  const std::string home = util::LookUpCurrentUser().home;
  Options o;
  o.awsCredentialsFile = fs.String("aws-credentials-file", "~/.aws/credentials", "Path to AWS API credentials file");
  o.agentSocket = fs.String("a", "", "Bind address for the agent UNIX-domain socket.  ");
  o.proxySocket = fs.String("x", "", "Bind address for the agent proxy UNIX-domain socket.  ");
  o.csh = fs.Bool("c", false, "Generate C-shell commands to stdout.");
  o.debug = fs.Bool("d", false, "Debug mode.");
  o.bourne = fs.Bool("s", false, "Generate Bourne shell commands on stdout.");
  o.zelvo = fs.String("zelvo", "", "Zelvo CA base URL");
  o.tlsCert = fs.String("tls-cert", "", "Zelvo TLS CA Certificate");
  o.tlsCertData = fs.String("tls-cert-data", "", "Zelvo TLS CA Certificate data in Base64 encoded format");
  o.userCredentials = fs.String("user-credentials", "", "User credentials in format 'username:password'");
  o.signerCredentials = fs.String("signer-credentials", "", "Signer credentials in format 'id:secret'");
  o.ssoAgent = fs.String("sso-agent", "", "Zelvo SSO Agent info in format 'AGENT;CONFIG'");
  o.version = fs.Bool("v", false, "Output version information and exit");
  o.config = fs.String("config", home.empty() ? std::string() : util::DefaultConfigFile(home),
                       "Zelvo agent configuration file");
  return o;
}

// Overwrites the secret halves of credential options in the process's own
// argument memory, so process listings no longer show them.
void hideSecrets(const flags::FlagSet& fs, int argc, char** argv) {
  for (const char* name : {"user-credentials", "signer-credentials"}) {
    auto src = fs.ValueSource(name);
    if (!src || static_cast<int>(src->index) + 1 >= argc) continue;
    char* value = argv[src->index + 1] + src->offset;
    char* colon = std::strchr(value, ':');
    for (char* p = colon ? colon + 1 : value; *p; ++p) *p = '*';
  }
}

// The daemon holds the ephemeral private key and the user's tokens: outside
// debug mode no process of the same user may attach to it and read them, and
// no core file may carry them away. A process that is not dumpable writes no
// core file for its user from the start; the core limit of 0 follows once
// the command has started, which keeps the user's own limits.
void denyTracing() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }
void denyCoreFiles() {
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
}

// Whether standard error is the stream to the journal that a systemd unit
// gave the process: JOURNAL_STREAM names its device and inode.
bool stderrIsTheJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  unsigned long long dev = 0, ino = 0;
  char end = 0;
  if (!stream || std::sscanf(stream, "%llu:%llu%c", &dev, &ino, &end) != 2) return false;
  struct stat st {};
  return ::fstat(STDERR_FILENO, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

[[noreturn]] void failStartup(std::string_view shown, const std::string& logged) {
  std::fputs(std::string(shown).c_str(), stderr);
  // The journal learns the unit of a line from the sender's /proc entry,
  // which is gone once the manager has reaped the sender: an agent that ended
  // at once would leave its message without the unit, missing from
  // `systemctl --user status`. It stays a moment for the journal to read it.
  if (stderrIsTheJournal()) {
    std::fflush(stderr);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  fatalf("%s", logged);
}

// Step 5: the private directory for default socket paths.
void makeSocketPaths(Options& o) {
  if (!o.agentSocket->empty() && !o.proxySocket->empty()) return;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = (tmp && *tmp ? std::string(tmp) : std::string("/tmp")) + "/zelvo-agentXXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    const std::string text =
        Format("Failed to create temporary directory: %v\n", posix::OsError("mkdirtemp", pattern, errno));
    failStartup(text, text);
  }
  SetPrivateDir(pattern);
  const int pid = ::getpid();
  if (o.agentSocket->empty()) *o.agentSocket = Format("%s/agent.%d", pattern, pid);
  if (o.proxySocket->empty()) *o.proxySocket = Format("%s/proxy.%d", pattern, pid);
}

// Step 6: a leading "~" is the HOME directory; "~name" is not expanded.
Result<std::string> expandHome(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  if (path.size() > 1 && path[1] != '/') return Fail("cannot expand user-specific home dir");
  const char* home = std::getenv("HOME");
  if (!home || !*home) return Fail("$HOME is not defined");
  return std::string(home) + path.substr(1);
}

void setAWSCredentialsPath(const std::string& option) {
  auto path = expandHome(option);
  if (!path) {
    diag::Printf("Failed to resolve credentials path: %s", path.error().Message());
    path = std::string();
  }
  SetAWSCredentialsPath(*path);
  diag::Printf("Using AWS credentials file %s", *path);
}

// The signals that end the daemon: SIGINT, SIGTERM and the closed
// terminal's SIGHUP, unless SIGHUP was ignored when the daemon started
// (nohup): it then stays ignored, and the command inherits it so.
sigset_t endingSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  struct sigaction hup {};
  if (::sigaction(SIGHUP, nullptr, &hup) != 0 || hup.sa_handler != SIG_IGN) sigaddset(&set, SIGHUP);
  return set;
}

// Step 7: the ending signals were blocked before any task started; this one
// task takes the first of them, answers the proxy's pending requests and
// ends the process.
void startSignalTask() {
  const bool started = StartTask("signal task", [] {
    const sigset_t set = endingSignals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    try {
      StopProxy();
    } catch (const std::exception& e) {  // the process ends all the same
      diag::Printf("Stopping the agent proxy failed: %s\n", e.what());
    }
    Exit(0);
  });
  if (!started) failStartup("Internal error, aborting\n", "Failed to start the signal task\n");
}

// The io threads that every tunnel of the agent proxy runs on, for the
// process's whole life.
std::shared_ptr<agent::TunnelIo> startTunnelIo() {
  auto io = agent::TunnelIo::Start();
  if (!io) failStartup("Internal error, aborting\n", Format("Failed to start the tunnel io threads: %v\n", io.error()));
  return std::move(*io);
}

// Steps 8 and 9: the configuration and the server it names.
AgentParams chooseServer(const Options& o) {
  util::Configuration config;
  if (!o.config->empty()) {
    auto read = util::ReadConfig(*o.config);
    if (read) {
      config = std::move(*read);
    } else if (!read.error().Is(util::ErrNotExist())) {
      const std::string text = Format("Failed to read configuration file: %v\n", read.error());
      failStartup(text, text);
    }
  }
  AgentParams p;
  const std::vector<util::TrustedServerConfiguration> servers =
      config.TrustedServers.value_or(std::vector<util::TrustedServerConfiguration>{});
  const util::TrustedServerConfiguration* chosen = nullptr;
  if (!o.zelvo->empty()) {
    for (const auto& entry : servers) {
      if (entry.URL == *o.zelvo) {
        chosen = &entry;
        break;
      }
    }
    p.url = *o.zelvo;
  } else if (!servers.empty()) {
    chosen = &servers.front();
  }
  if (chosen) {
    if (auto used = useTrustedServer(*chosen, p); !used) failStartup(used.error().Message(), used.error().Message());
  }
  p.id = config.Id;
  p.secret = config.Secret;
  return p;
}

// Step 10.
secsh::PrivateKeyPtr ephemeralKey() {
  auto labels = agent::NewEphemeralKeyLabels(static_cast<uint32_t>(::getpid()));
  if (!labels) {
    failStartup("Internal error, aborting\n", Format("Failed to create unique ephemeral key ID: %v\n", labels.error()));
  }
  auto key = secsh::GenerateRsaKey(2048, labels->id, labels->group_id, "Zelvo SSH ephemeral key");
  if (!key) failStartup("Internal error, aborting\n", Format("Failed to create ephemeral key: %v\n", key.error()));
  auto shared = std::make_shared<secsh::RsaPrivateKey>(std::move(*key));
  diag::Printf("Ephemeral key: %v\n", secsh::Fingerprint(*shared->PublicKey()));
  return shared;
}

// Listens on `path` with an owner-only mask, whatever was there removed.
int listenOrDie(const std::string& path) {
  auto fd = posix::ListenUnix(path);
  if (!fd) {
    failStartup("Internal error, aborting\n", Format("listen error: listen unix %s: %s: %s\n", path, fd.error().op,
                                                     posix::ErrnoText(fd.error().err)));
  }
  return *fd;
}

// The event loop that every client connection waits on, and the pool of
// threads for what waits on the server, for the process's whole life.
std::shared_ptr<eventloop::EventLoop> startLoop() {
  auto loop = eventloop::EventLoop::Start();
  if (!loop) failStartup("Internal error, aborting\n", Format("Failed to start the event loop: %v\n", loop.error()));
  return std::move(*loop);
}
std::shared_ptr<TaskPool> startServerCalls() {
  auto pool = TaskPool::Start("server call task", ServerCallThreads(), kMaxWaitingCalls);
  if (!pool) failStartup("Internal error, aborting\n", Format("Failed to start the server call tasks: %v\n", pool.error()));
  return std::move(*pool);
}

// Serves the agent socket on the loop for ever; this thread only waits.
[[noreturn]] void serveAgentSocket(int listener, const AgentParams& params) {
  if (auto st = ServeAgentSocket(listener, params.key, params.loop, params.calls); !st) {
    failStartup("Internal error, aborting\n", Format("Failed to serve the agent socket: %v\n", st.error()));
  }
  for (;;) ::pause();
}

std::string listText(const std::vector<std::string>& items) { return "[" + Join(items, " ") + "]"; }

void printShell(const Options& o, const std::map<std::string, std::string>& env) {
  const std::string out = util::ShellExports(util::ShellSettings(env.begin(), env.end()), *o.bourne, *o.csh);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// The command's environment: the agent's settings, then the daemon's own
// variables that they do not name (the first of a repeated name wins).
std::vector<std::string> commandEnvironment(const std::map<std::string, std::string>& settings) {
  std::map<std::string, std::string> env = settings;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      diag::Printf("Malformed OS environment element %s\n", entry);
      continue;
    }
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  std::vector<std::string> out, names;
  for (const auto& [name, value] : env) {
    out.push_back(Format("%s=%s", name, value));
    names.push_back(name);
  }
  // Values may hold secrets: the log names the variables only.
  diag::Printf("env: %v\n", listText(names));
  return out;
}

void runCommand(const std::vector<std::string>& args, const std::map<std::string, std::string>& settings) {
  diag::Printf("Executing command: %v\n", listText(args));
  posix::SpawnOptions spawn(args);
  spawn.env = commandEnvironment(settings);
  // The command gets the signal handling a shell would give it, not ours.
  // SIGHUP is never changed here: the command has it as the daemon got it,
  // so a nohup'ed command keeps ignoring it.
  spawn.defaultSignals = {SIGPIPE, SIGINT, SIGTERM, SIGCHLD};
  spawn.closeFrom3 = true;
  const auto pid = posix::Spawn(spawn);
  if (!pid) {
    const bool bare = args[0].find('/') == std::string::npos;
    const Error err = pid.error().err == ENOENT && bare ? posix::NotFoundInPath(args[0]) : posix::OsError(pid.error());
    std::fprintf(stderr, "Internal error, aborting: %s\n", err.Message().c_str());
    fatalf("%v\n", err);
  }
  const bool waiting = StartTask("command wait task", [pid = *pid] {
    diag::Print("Waiting for command to finish...");
    const auto waited = posix::WaitFor(pid);
    if (!waited) {
      // The command's end is unknown: it cannot be counted as a success.
      diag::Printf("Command finished with error: wait: %s\n", posix::ErrnoText(waited.error()));
      Exit(1);
    }
    const int status = *waited;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      diag::Print("Command finished\n");
      Exit(0);
    }
    diag::Printf("Command finished with error: %v\n", posix::WaitStatusText(status));
    Exit(1);
  });
  if (!waiting) {
    // Nobody would see the command end: it is stopped, and the daemon with it.
    ::kill(*pid, SIGTERM);
    failStartup("Internal error, aborting\n", "Failed to start the command wait task\n");
  }
}

// Every client holds a socket, and its server requests more: the usual soft
// limit of 1024 descriptors would turn clients away long before the hard one.
// Raised only once the command of command mode runs, which keeps the user's own.
void raiseDescriptorLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

int run(int argc, char** argv) {
  flags::FlagSet fs(argv[0]);
  Options o = registerOptions(fs);
  if (fs.Parse(argc, argv) != flags::Outcome::kOk) {
    const std::string text = fs.Diagnostic();
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 2;
  }
  hideSecrets(fs, argc, argv);
  if (*o.version) {
    const std::string text = version::VersionText(kTitle);
    std::fwrite(text.data(), 1, text.size(), stdout);
    Exit(0);
  }
  diag::SetDiscard(!*o.debug);
  if (!*o.debug) denyTracing();
  diag::Printf("%s started\n", kTitle);
  makeSocketPaths(o);
  // The end of the process waits for an edit of the AWS credentials file.
  SetExitStep(lockCredentialsFileForExit);
  setAWSCredentialsPath(*o.awsCredentialsFile);
  startSignalTask();
  // Status and control program must name the same file whatever their working
  // directories. ".." stays: after a symbolic link it names another folder.
  if (!o.config->empty()) *o.config = std::filesystem::absolute(*o.config).string();
  AgentParams params = chooseServer(o);
  params.key = ephemeralKey();
  params.proxyListener = listenOrDie(*o.proxySocket);
  params.tunnelIo = startTunnelIo();
  params.loop = startLoop();
  params.calls = startServerCalls();
  params.tlsCert = *o.tlsCert;
  params.tlsCertData = *o.tlsCertData;
  params.userCredentials = *o.userCredentials;
  params.signerCredentials = *o.signerCredentials;
  params.ssoAgent = *o.ssoAgent;
  params.configFileName = *o.config;
  if (auto st = initAgent(params); !st) {
    const std::string text = Format("Failed to initialize agent: %v\n", st.error());
    failStartup(text, text);
  }
  const int agentListener = listenOrDie(*o.agentSocket);
  const std::string pid = std::to_string(::getpid());
  const std::map<std::string, std::string> settings = {
      {"SSH_AUTH_SOCK", *o.agentSocket},     {"SSH_AGENT_PID", pid},
      {"ZELVO_AUTH_SOCK", *o.agentSocket},   {"ZELVO_AGENT_PID", pid},
      {"ZELVO_AGENT_PROXY", *o.proxySocket},
  };
  const bool command = !fs.Args().empty();
  if (command) runCommand(fs.Args(), settings);
  // Once the command has its limits, and before the lines that tell the
  // caller the agent is up.
  if (!*o.debug) denyCoreFiles();
  if (!command) printShell(o, settings);
  raiseDescriptorLimit();
  serveAgentSocket(agentListener, params);
}

}  // namespace

int Main(int argc, char** argv) {
  // Before any task starts: every thread inherits the blocked stop signals,
  // so only the signal task ever takes them, and no write raises SIGPIPE.
  const sigset_t stop = endingSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Few malloc arenas: each thread would otherwise keep one of its own filled
  // with freed memory.
  mallopt(M_ARENA_MAX, 2);
  return run(argc, argv);
}

}  // namespace zelvo::daemon
