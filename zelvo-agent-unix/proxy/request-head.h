#pragma once
// One HTTP/1.x request head as a client connection's bytes arrive, for the
// agent proxy's own files.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace zelvo::daemon::proxy_internal {

// The most that one line of a head (the request line or a header field) and
// the whole head may take. A CONNECT needs neither; the field bound also keeps
// every field well inside what the parser can hold.
constexpr size_t kMaxFieldBytes = 8u << 10;
constexpr size_t kMaxHeadBytes = 64u << 10;

struct RequestHead {
  std::string method;
  std::string target;   // the request target exactly as sent
  std::string version;  // "HTTP/1.0" or "HTTP/1.1"
};

enum class HeadFailure {
  kClosed,     // the client went away or the read failed: no reply
  kTimeout,    // the head did not arrive in time: no reply
  kMalformed,  // answered with 400
  kVersion,    // not HTTP/1.x: answered with 505
  kTooLarge,   // answered with 431
};

// Finds where a head ends in bytes as they arrive, holding every line to
// kMaxFieldBytes and the head to kMaxHeadBytes before the parser sees them.
class HeadBounds {
 public:
  // Called each time `bytes` has grown (the same bytes, more at the end):
  // the head's length with its blank line once it is whole, 0 while it is not.
  std::expected<size_t, HeadFailure> Scan(std::string_view bytes);

 private:
  size_t scanned_ = 0;
  size_t lineStart_ = 0;
};

// Parses a whole head as HeadBounds delimited it.
std::expected<RequestHead, HeadFailure> ParseRequestHead(std::string_view head);

}  // namespace zelvo::daemon::proxy_internal
