#include "tests/fake-server/fake_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/base/format.h"

extern char** environ;

namespace zelvo::testing {

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string sourceDir() {
  if (const char* env = std::getenv("ZELVO_SOURCE_DIR"); env && *env) return env;
  return ZELVO_FAKE_SERVER_SOURCE_DIR;
}

// Waits up to `limit` for the child to end; true when it has been reaped.
bool reap(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

pid_t SpawnLogged(const std::vector<std::string>& args, const std::string& log_file) {
  if (args.empty()) return -1;
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t deflt;
  sigfillset(&deflt);
  posix_spawnattr_setsigdefault(&attr, &deflt);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

void StopProcess(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (!reap(pid, grace)) {
    kill(pid, SIGKILL);
    reap(pid, std::chrono::seconds(5));
  }
}

Result<std::unique_ptr<FakeServer>> FakeServer::Start(const FakeServerOptions& options) {
  std::unique_ptr<FakeServer> server(new FakeServer());
  server->plain_ = options.plain_http;
  std::string tmpl = (std::filesystem::temp_directory_path() / "zelvo-fake-server.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return Fail("cannot make the fake server's directory");
  server->dir_ = tmpl;

  std::string script = sourceDir() + "/tests/fake-server/server.py";
  std::string port_file = server->dir_ + "/port";
  std::string log_file = server->dir_ + "/server.log";
  std::vector<std::string> args = {"/usr/bin/python3", script, "--cert-dir", server->dir_, "--port-file", port_file};
  for (const std::string& name : options.dns_names) {
    args.push_back("--name");
    args.push_back(name);
  }
  if (options.plain_http) args.push_back("--plain");
  for (const std::string& a : options.extra_args) args.push_back(a);
  pid_t pid = SpawnLogged(args, log_file);
  if (pid < 0) return Fail("cannot start the fake server");
  server->pid_ = pid;

  // Certificates are made before the port is written: a port means ready.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = readFile(port_file);
    if (!text.empty()) {
      server->port_ = std::atoi(text.c_str());
      if (server->port_ > 0) return server;
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      server->pid_ = -1;
      return Fail(Format("the fake server ended before it listened: %s", readFile(log_file)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Fail(Format("the fake server did not report its port: %s", readFile(log_file)));
}

FakeServer::~FakeServer() {
  StopProcess(pid_);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string FakeServer::BaseURL() const { return Format("%s://127.0.0.1:%d", plain_ ? "http" : "https", port_); }

std::vector<uint8_t> FakeServer::ReadDer(const std::string& name) const {
  std::string data = readFile(dir_ + "/" + name);
  return std::vector<uint8_t>(data.begin(), data.end());
}

std::vector<std::string> FakeServer::RequestLog() const {
  std::vector<std::string> lines;
  std::istringstream in(readFile(dir_ + "/requests.jsonl"));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

void FakeServer::ClearRequestLog() const { std::ofstream(dir_ + "/requests.jsonl", std::ios::trunc); }

std::string FakeServer::ServerLog() const { return readFile(dir_ + "/server.log"); }

}  // namespace zelvo::testing
