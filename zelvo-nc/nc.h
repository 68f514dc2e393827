#pragma once
// The pieces of zelvo-nc: the port syntax, the dial of the agent proxy
// socket, the reading of the CONNECT reply and the relay. Plain POSIX calls
// only: the program links nothing of the suite but its version strings and
// the option parser.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace zelvo::nc {

// The read buffer in front of the socket.
constexpr size_t kReadBufferBytes = 4096;
// A reply head longer than this is refused rather than held.
constexpr size_t kMaxHeadBytes = 1u << 20;

// A whole number as Go's strconv.ParseInt(s, 0, 32) reads it: a sign, a
// base prefix ("0x", "0o", "0b", a leading "0" for octal), "_" between
// digits; none when it is malformed or outside 32 bits.
std::optional<int64_t> ParseInt32(std::string_view s);

// False when the host holds a blank or a control character: it would break
// the request line or smuggle a header into it.
bool SafeHost(std::string_view host);

// A connected UNIX-domain stream socket, trying for at most `limit`.
Result<int> DialUnix(const std::string& path, std::chrono::milliseconds limit);

Status WriteAll(int fd, std::string_view bytes);
Status WriteFd(int fd, std::string_view bytes);

// Reads a descriptor through a buffer; what the buffer holds past a line
// stays readable.
class BufferedReader {
 public:
  explicit BufferedReader(int fd) : fd_(fd) {}
  // One line without its CR LF; "EOF" at the very end, "unexpected EOF" inside a line.
  Result<std::string> ReadLine();
  // Up to `max` bytes, buffered ones first; 0 at the end.
  Result<size_t> Read(char* out, size_t max);
  // The buffered bytes, removed from the buffer.
  std::string TakeBuffered();

 private:
  Result<size_t> fill();
  int fd_;
  std::string buf_;
  size_t start_ = 0;
};

struct ResponseHead {
  int status = 0;
  int64_t contentLength = -1;  // -1: none given
  bool chunked = false;
};

Result<ResponseHead> ReadResponseHead(BufferedReader& in);
// The body as the head delimits it: chunks, Content-Length or up to the end.
Status CopyBody(BufferedReader& in, const ResponseHead& head, int out);

// Copies until `from` ends or a read or write fails; closes nothing.
void Forward(int from, int to);

}  // namespace zelvo::nc
