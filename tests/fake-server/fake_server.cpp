/*
 * Talks to a running fake server through the files in its directory and its test endpoints. It
 * gives the URL, the certificates and the request and standard-error logs, and makes JSON control
 * calls.
 */
#include "tests/fake-server/fake_server.h"

#include <fstream>
#include <sstream>

#include "lib/base/format.h"
#include "lib/utils/http/https-transport.h"
#include "tests/support/files.h"

namespace zelvo::testing {

std::string FakeServer::BaseURL() const { return Format("%s://127.0.0.1:%d", plain_ ? "http" : "https", port_); }

std::vector<uint8_t> FakeServer::ReadDer(const std::string& name) const { return ReadBytes(dir_ + "/" + name); }

Result<json::Value> FakeServer::Control(const std::string& service, const std::string& body) const {
  // A fresh client is made for each call, trusting the server's CA from ca.der.
  auto client = http::NewStandaloneHttpsClient({ReadDer("ca.der")}, false);
  if (!client) return Fail(client.error());
  // An empty body makes the call a GET that reads the service's state; any other body is POSTed.
  http::Request request{
      body.empty() ? "GET" : "POST", BaseURL() + "/_test/" + service, {{"Content-Type", "application/json"}}, body};
  auto response = (*client)->Do(request);
  if (!response) return Fail(response.error());
  // A reply other than 200 becomes an error that carries the service, the status and the body.
  if (response->status_code != 200) {
    return Fail(Format("%s: status %d: %s", service, response->status_code, response->body));
  }
  return json::Parse(response->body);
}

std::vector<std::string> FakeServer::RequestLog() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(dir_ + "/requests.jsonl"));
  for (std::string line; std::getline(in, line);) {
    // Blank lines, such as one left by a trailing newline, are not counted as entries.
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Opening with trunc empties the file, and the unnamed stream closes at the end of the statement.
void FakeServer::ClearRequestLog() const { std::ofstream(dir_ + "/requests.jsonl", std::ios::trunc); }

std::string FakeServer::ServerLog() const { return ReadFile(dir_ + "/server.log"); }

}  // namespace zelvo::testing
