#pragma once
// Test pieces for the control program: a scripted agent on a UNIX socket,
// frame builders for its replies, and a run of the real program.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/secsh/wire/wire.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace zelvo::ctl::testing {

// A stand-in agent: answers each request body with what the handler returns
// (a whole reply body, type byte first) and keeps every request. Serves one
// connection at a time on a thread of its own until it is destroyed.
class ScriptedAgent {
 public:
  using Handler = std::function<Bytes(const Bytes& request)>;
  ScriptedAgent(const std::string& socket_path, Handler handler);
  ~ScriptedAgent();
  ScriptedAgent(const ScriptedAgent&) = delete;
  ScriptedAgent& operator=(const ScriptedAgent&) = delete;

  const std::string& Path() const { return path_; }
  std::vector<Bytes> Requests() const;

 private:
  void serve();
  void serveConnection(int fd);

  std::string path_;
  Handler handler_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  mutable std::mutex mu_;
  std::vector<Bytes> requests_;
  std::thread thread_;
};

// Reply bodies.
Bytes Success(std::string_view text = "");
Bytes Failure(std::string_view text = "");
Bytes StatusReply(const std::vector<std::string>& fields);
// Type byte, then each (name, selected) row.
Bytes RoleRows(uint8_t type, const std::vector<std::pair<std::string, bool>>& rows);
struct TargetRow {
  std::string name;
  bool selected = false;
  std::vector<std::string> roles;
};
Bytes TargetsReply(const std::vector<std::pair<std::string, std::vector<TargetRow>>>& hosts);
// A request body: type byte and SSH strings.
Bytes Request(uint8_t type, const std::vector<std::string>& strings = {});

// Path of the built program.
std::string CtlBinary();

// Runs the program with SSH_AUTH_SOCK (and any other variables) set.
::zelvo::testing::RunResult RunCtl(const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env = {}, const std::string& input = "");

// One step of a run on a pseudo-terminal: the text to wait for, then the keys
// to type and, when not 0, a signal to send the program.
struct PtyStep {
  std::string waitFor;
  std::string keys;
  int signal = 0;
};
using PtyScript = std::vector<PtyStep>;

// A run on a pseudo-terminal: the program's whole screen output, and what it
// ended with.
struct PtyRun {
  std::string screen;
  int exit_code = -1;       // -1 when a signal ended it
  int signal = 0;           // the signal that ended it
  bool echo_after = false;  // the terminal's echo flag once the program was gone
};
PtyRun RunOnPty(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                const PtyScript& script, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace zelvo::ctl::testing
