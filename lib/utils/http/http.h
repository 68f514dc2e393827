#pragma once
// The HTTP transport seen by the service clients, and the URL helpers they
// need to build requests.
//
// `Client` is an interface: the agent library supplies the HTTPS
// implementation (libcurl on Unix), tests may supply their own. Requests and
// responses are plain values owned by the caller. A `Client` is safe to use
// from several threads at once.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace zelvo::http {

struct Header {
  std::string name;
  std::string value;
};

// Header fields in the order sent or received; names compare without regard to case.
using Headers = std::vector<Header>;

// The value of the first field called `name` (any case), or nullptr.
const std::string* FindHeader(const Headers& headers, std::string_view name);
// The value of the first field called `name` (any case), or "" when there is none.
std::string HeaderValue(const Headers& headers, std::string_view name);
// Replaces every field called `name` (any case) by one field with `value`.
void SetHeader(Headers& headers, std::string_view name, std::string_view value);

// True when `value` may be sent as a header value: no CR, LF, NUL or other
// control character (tab is allowed). Transports refuse requests that break this.
bool ValidHeaderValue(std::string_view value);
// True when `name` is a non-empty HTTP token (RFC 9110).
bool ValidHeaderName(std::string_view name);

// Asked on the thread that performs a request, before it starts and about
// once a second while it runs: true abandons it (ErrRequestCancelled). Lets a
// caller stop waiting for a server on behalf of someone who has gone.
using CancelCheck = std::function<bool()>;

// The cause of a request that its cancel check abandoned.
const Error& ErrRequestCancelled();

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string url;     // absolute http or https URL
  Headers headers;     // sent as given; the transport adds only Host and Content-Length
  std::string body;    // sent when not empty, and always for POST and PUT
  // The body carries a credential (a password, a code, a token): a redirect is
  // followed only when it keeps scheme, host and port; any other comes back
  // as the response, and nothing is sent to where it points.
  bool credential_body = false;
  // Empty: the request runs until it ends or times out.
  CancelCheck cancelled = {};
};

struct Response {
  int status_code = 0;
  std::string status;  // code and reason phrase, e.g. "404 Not Found"
  Headers headers;
  std::string body;  // read whole

  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
};

class Client {
 public:
  virtual ~Client() = default;
  // Performs one request. Fails with a request error (see RequestError) only
  // when no response was had; every HTTP status is a response.
  virtual Result<Response> Do(const Request& request) const = 0;
};

// The error of a failed request: text `Post "URL"` (the method with only its
// first letter in capitals, then the quoted URL), and the transport's cause.
Error RequestError(std::string_view method, std::string_view url, const Error& cause);
// The cause of a request error made by RequestError, or nullptr for any other error.
const Error* RequestErrorCause(const Error& err);

// Form and query values: keys in byte order, each with its values in the order added.
using Values = std::map<std::string, std::vector<std::string>>;

// "k=v&k2=v2" with the keys in byte order and keys and values escaped by QueryEscape.
std::string EncodeValues(const Values& values);
// Parses "k=v&..." (both "&" and nothing else separate pairs); fails on a bad escape.
Result<Values> ParseQuery(std::string_view query);

// Escapes a URL query component: unreserved bytes (A-Z a-z 0-9 - _ . ~) stay,
// a blank becomes "+", every other byte becomes %XX (capital hex).
std::string QueryEscape(std::string_view text);
// Undoes QueryEscape ("+" becomes a blank); fails on a malformed %XX.
Result<std::string> QueryUnescape(std::string_view text);
// Escapes one URL path segment: unreserved bytes and $ & + : = @ stay,
// every other byte (the blank, "/", "?", ";" and "," among them) becomes %XX.
std::string PathEscape(std::string_view text);
// Undoes PathEscape ("+" stays); fails on a malformed %XX.
Result<std::string> PathUnescape(std::string_view text);

// "Basic " and the standard base64, with "=" padding, of user ":" password (RFC 7617).
std::string BasicCredentials(std::string_view user, std::string_view password);

// A URL as an error text may quote it: without its user name and password.
std::string WithoutUserInfo(std::string_view text);

// A parsed URL or URL reference. `host` keeps its port ("h:8443", "[::1]:443").
struct Url {
  std::string scheme;     // lower case; empty for a relative reference
  std::string userinfo;   // without the "@"
  std::string host;       // empty for a relative reference
  std::string path;       // unescaped
  std::string raw_path;   // as written
  std::string raw_query;  // after "?", without it
  std::string fragment;   // after "#", without it
  bool has_authority = false;

  // The host without port and brackets.
  std::string Hostname() const;
  // The port text, or "" when the host names none.
  std::string Port() const;
  // The query parsed; a malformed query gives what parsed before the fault.
  Values Query() const;
  // The URL written back: scheme "://" host raw_path "?" raw_query "#" fragment.
  std::string String() const;
};

// Parses an absolute URL or a reference; fails with `parse "TEXT": REASON`
// on a control character, a malformed escape, a bad port or a bad host.
Result<Url> ParseUrl(std::string_view text);

}  // namespace zelvo::http
