/*
 * Starts the fake server as a python3 child with its own temporary directory, and waits until the
 * child reports a port. Start hands the directory to server.py for certificates and logs, then
 * polls the port file. The destructor stops the child and removes the directory.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "lib/base/format.h"
#include "tests/fake-server/fake_server.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace zelvo::testing {

Result<std::unique_ptr<FakeServer>> FakeServer::Start(const FakeServerOptions& options) {
  std::unique_ptr<FakeServer> server(new FakeServer());
  server->plain_ = options.plain_http;
  std::string tmpl = (std::filesystem::temp_directory_path() / "zelvo-fake-server.XXXXXX").string();
  // mkdtemp replaces the X's in place and creates the directory.
  if (!mkdtemp(tmpl.data())) return Fail("cannot make the fake server's directory");
  server->dir_ = tmpl;

  std::string script = FixturePath("tests/fake-server/server.py");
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
  // Polls every 20 ms for up to 30 s. A port file that is empty or parses to zero keeps the loop
  // waiting.
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = ReadFile(port_file);
    if (!text.empty()) {
      server->port_ = std::atoi(text.c_str());
      if (server->port_ > 0) return server;
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // The child was reaped, so pid_ is cleared and the destructor has no process to stop.
      server->pid_ = -1;
      return Fail(Format("the fake server ended before it listened: %s", ReadFile(log_file)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // On every failure after mkdtemp, the unique_ptr's destructor still runs, stopping any child and
  // removing the directory.
  return Fail(Format("the fake server did not report its port: %s", ReadFile(log_file)));
}

FakeServer::~FakeServer() {
  StopProcess(pid_);
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing inside the destructor.
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace zelvo::testing
