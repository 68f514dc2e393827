#pragma once
// Reading of one HTTP/1.x request head from a client connection, for the
// agent proxy's own files.

#include <chrono>
#include <expected>
#include <string>

namespace zelvo::daemon::proxy_internal {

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

// Reads until the end of the head or `deadline`. Bytes that came after the
// head are left in `rest`.
std::expected<RequestHead, HeadFailure> ReadRequestHead(int fd, std::chrono::steady_clock::time_point deadline,
                                                        std::string& rest);

// The most that a request head may take.
constexpr size_t kMaxHeadBytes = 1u << 20;

}  // namespace zelvo::daemon::proxy_internal
