#pragma once
// The pieces of zelvo-nc: the host check, the dial of the agent proxy
// socket, the reading of the CONNECT reply and the relay. The program links
// only the bottom of the suite: lib/base (errors, the formatter, escaping, the
// relay's task), the Unix plumbing of lib/utils/posix (dial, whole writes,
// errno texts), the option parser and its version strings; nothing of the
// agent library or the HTTP stack.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace zelvo::nc {

// The read buffer in front of the socket; a line of the reply head, its line
// end included, must fit in it.
constexpr size_t kReadBufferBytes = 4096;
// A reply head longer than this is refused rather than held.
constexpr size_t kMaxHeadBytes = 64u << 10;
// How long the reply to the CONNECT may take: the daemon's opening of a
// tunnel (agent::kMaxTunnelOpening of the proxy connection library, 35 s:
// the forwarder's handshake and its answer), with room for the login check
// before it. A test holds the two together.
constexpr std::chrono::seconds kReplyHeadWait{45};
// Of a refusal's body, at most this much is shown.
constexpr size_t kMaxBodyBytes = 64u << 10;

// False when the host holds a blank or a control character: it would break
// the request line or smuggle a header into it.
bool SafeHost(std::string_view host);

// A connected UNIX-domain stream socket, trying for at most `limit`.
Result<int> DialUnix(const std::string& path, std::chrono::milliseconds limit);

// Reads a descriptor through a buffer; what the buffer holds past a line
// stays readable.
class BufferedReader {
 public:
  explicit BufferedReader(int fd) : fd_(fd) {}
  // Reads from the socket after `deadline` fail with "read: i/o timeout";
  // none: no limit.
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }
  // One line without its CR LF, at most kReadBufferBytes with them; "EOF" at
  // the very end, "unexpected EOF" inside a line.
  Result<std::string> ReadLine();
  // The bytes that ReadLine has taken so far, line ends included.
  size_t LineBytes() const { return lineBytes_; }
  // Up to `max` bytes, buffered ones first; 0 at the end.
  Result<size_t> Read(char* out, size_t max);
  // The buffered bytes, removed from the buffer.
  std::string TakeBuffered();

 private:
  Result<size_t> fill();
  Status waitReadable();
  int fd_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::string buf_;  // never more than kReadBufferBytes
  size_t start_ = 0;
  size_t lineBytes_ = 0;
};

struct ResponseHead {
  int status = 0;
  int64_t contentLength = -1;  // -1: none given
  bool chunked = false;
};

// The status line and header lines, at most kMaxHeadBytes in all.
Result<ResponseHead> ReadResponseHead(BufferedReader& in);
// Appends the body as the head delimits it (chunks, Content-Length or up to
// the end) to `out`, at most `max` bytes of it; what came before a failure
// stays in `out`.
Status ReadBody(BufferedReader& in, const ResponseHead& head, std::string& out, size_t max = kMaxBodyBytes);

// Copies until `from` ends or a read or write fails; closes nothing.
void Forward(int from, int to);

}  // namespace zelvo::nc
