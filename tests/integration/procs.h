#pragma once
// Child processes for the integration tests: run a tool to its end within a
// time limit, or keep a daemon running until the owner goes away. Every
// child is started with posix_spawn and an argument vector, and stopped by
// its own PID.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace zelvo::itest {

struct RunResult {
  int exit_code = -1;  // -1 when the tool was killed or could not start
  std::string out;
  std::string err;
};

// Runs argv[0] (searched on PATH) with the test's environment plus `env`,
// `input` on its standard input, and waits at most `limit`; a tool that
// overruns is killed.
RunResult RunTool(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                  const std::string& input = "", std::chrono::milliseconds limit = std::chrono::seconds(30));

// A process that runs in the background with its output in a file.
class Daemon {
 public:
  Daemon() = default;
  ~Daemon() { Stop(); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  Status Start(const std::vector<std::string>& argv, const std::string& log_file,
               const std::map<std::string, std::string>& env = {});
  // SIGTERM, then SIGKILL after a bounded wait.
  void Stop();
  bool Running();
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A fresh directory under TMPDIR (or /tmp), removed with everything in it by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text, int mode = 0600);
// True when `name` is found on PATH (or is an executable path).
bool HaveTool(const std::string& name);
// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();
// Waits until a TCP connection to 127.0.0.1:port succeeds, or `limit` passes.
bool WaitForPort(int port, std::chrono::milliseconds limit);
// Waits until `path` exists, or `limit` passes.
bool WaitForFile(const std::string& path, std::chrono::milliseconds limit);
// Waits until a connection to the UNIX socket at `path` succeeds (the file
// appears before its listener is ready), or `limit` passes.
bool WaitForSocket(const std::string& path, std::chrono::milliseconds limit);

}  // namespace zelvo::itest
