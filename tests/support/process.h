#pragma once
// Child processes for tests: run a tool to its end within a time limit, or
// keep a process running in the background until its owner goes away. Every
// child is started by the Unix programs' own spawn, with an argument vector,
// an empty signal mask and default dispositions, and stopped by its own PID.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace zelvo::testing {

struct RunResult {
  int exit_code = -1;  // -1 when the tool was killed or could not start
  std::string out;
  std::string err;
};

// Runs argv[0] (searched on PATH) with the test's environment plus `env`,
// `input` on its standard input, and waits at most `limit`; a tool that
// overruns is killed with its process group.
RunResult RunTool(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                  const std::string& input = "", std::chrono::milliseconds limit = std::chrono::seconds(30));

// Starts argv[0] (searched on PATH when it has no "/") with standard input
// from /dev/null and standard output and error appended to `log_file`
// ("/dev/null" to drop them). Returns the PID, or -1 when it cannot be started.
pid_t SpawnLogged(const std::vector<std::string>& argv, const std::string& log_file,
                  const std::map<std::string, std::string>& env = {});
// In the `env` of the functions here, this value removes the variable from the
// child's environment instead of setting it.
inline constexpr const char* kUnsetEnv = "\x01unset";

// Starts argv[0] (searched on PATH) with standard input from /dev/null and
// standard output and error written to `out_file` and `err_file` (created or
// emptied). Returns the PID, or -1 when it cannot be started.
pid_t SpawnToFiles(const std::vector<std::string>& argv, const std::string& out_file, const std::string& err_file,
                   const std::map<std::string, std::string>& env = {});
// Waits at most `limit` for a started child to end and reaps it: its wait
// status (as waitpid gives it), nothing while it still runs.
std::optional<int> WaitForExit(pid_t pid, std::chrono::milliseconds limit);
// Stops a started process: SIGTERM, SIGKILL after `grace`, and reaps it.
void StopProcess(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(5));

// A process that runs in the background with its output in a file; stopped
// by its PID when the object goes.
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

// True when `name` is found on PATH (or is an executable path).
bool HaveTool(const std::string& name);
// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();
// A close-on-exec TCP socket listening on 127.0.0.1 at a port the system
// picked; `fd` is -1 when it cannot be made. The caller closes it.
struct LoopbackListener {
  int fd = -1;
  int port = 0;
};
LoopbackListener ListenOnLoopback(int backlog = 4);
// Waits until a TCP connection to 127.0.0.1:port succeeds, or `limit` passes.
bool WaitForPort(int port, std::chrono::milliseconds limit);
// Waits until `path` exists, or `limit` passes.
bool WaitForFile(const std::string& path, std::chrono::milliseconds limit);
// Waits until a connection to the UNIX socket at `path` succeeds (the file
// appears before its listener is ready), or `limit` passes.
bool WaitForSocket(const std::string& path, std::chrono::milliseconds limit);

}  // namespace zelvo::testing
