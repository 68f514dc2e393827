#pragma once
// Starts the fake Zelvo server (tests/fake-server/server.py) for a test.
//
// Each FakeServer is one server process with its own temporary directory,
// CA and server certificate; the destructor stops the process by its PID
// (SIGTERM, then SIGKILL after a bounded wait) and removes the directory.
// Not copyable; use from one thread.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/utils/json/json.h"
#include "tests/support/process.h"

namespace zelvo::testing {

struct FakeServerOptions {
  std::vector<std::string> dns_names;   // extra names for the server certificate
  bool plain_http = false;              // serve http:// instead of https://
  std::vector<std::string> extra_args;  // passed on to server.py
};

class FakeServer {
 public:
  static Result<std::unique_ptr<FakeServer>> Start(const FakeServerOptions& options = {});
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  // "https://127.0.0.1:PORT" (http for a plain server), no trailing "/".
  std::string BaseURL() const;
  // The directory with ca.pem, ca.der, server.pem, server.der, requests.jsonl and server.log.
  const std::string& Dir() const { return dir_; }
  std::string CaCertFile() const { return dir_ + "/ca.pem"; }
  // DER bytes of a file in Dir() ("ca.der", "server.der"); empty when unreadable.
  std::vector<uint8_t> ReadDer(const std::string& name) const;
  // The request log so far, one JSON object a line, oldest first.
  std::vector<std::string> RequestLog() const;
  // Empties the request log.
  void ClearRequestLog() const;
  // The server's standard error so far.
  std::string ServerLog() const;

  // The JSON reply of the test service "/_test/<service>" to `body` (a JSON
  // object of knobs; a GET of its state when empty), over a client that trusts
  // the server's CA. An error for a failed call, a status other than 200 or a
  // reply that is no JSON.
  Result<json::Value> Control(const std::string& service, const std::string& body = "") const;

 private:
  FakeServer() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  bool plain_ = false;
  std::string dir_;
};

}  // namespace zelvo::testing
