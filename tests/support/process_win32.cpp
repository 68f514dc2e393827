// Under Wine the tests start no processes: the Unix tools they would run are
// not there. Everything here fails the way a missing tool does, so tests that
// need a peer are left to the Unix build.
#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/process.h"

namespace zelvo::testing {

RunResult RunTool(const std::vector<std::string>&, const std::map<std::string, std::string>&, const std::string&,
                  std::chrono::milliseconds) {
  return RunResult{-1, "", "no tools are run under Windows"};
}

pid_t SpawnLogged(const std::vector<std::string>&, const std::string&, const std::map<std::string, std::string>&) {
  return -1;
}

void StopProcess(pid_t, std::chrono::milliseconds) {}

Status Daemon::Start(const std::vector<std::string>&, const std::string&, const std::map<std::string, std::string>&) {
  return Fail("no processes are started under Windows");
}

bool Daemon::Running() { return false; }

void Daemon::Stop() {}

bool HaveTool(const std::string&) { return false; }

int FreePort() { return -1; }

LoopbackListener ListenOnLoopback(int) { return {}; }

bool WaitForPort(int, std::chrono::milliseconds) { return false; }

bool WaitForFile(const std::string& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool WaitForSocket(const std::string&, std::chrono::milliseconds) { return false; }

}  // namespace zelvo::testing
