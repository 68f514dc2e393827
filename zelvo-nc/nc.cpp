/*
 * Implements zelvo-nc's host check, its dial of the proxy socket, a bounded buffered reader,
 * parsing of the CONNECT reply and the byte relay. ReadResponseHead takes the status and header
 * lines through BufferedReader::ReadLine, and ReadBody then takes the body through Read.
 * TakeBuffered hands over whatever is already buffered past the head, so no byte read from the
 * socket is lost between these steps. The reader's methods share buf_, start_ and lineBytes_:
 * start_ marks the first unconsumed byte, and fill discards everything before it.
 */
#include "zelvo-nc/nc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/utils/posix/io.h"
#include "lib/utils/posix/unix-socket.h"

namespace zelvo::nc {

// Refuses every byte up to and including the space (0x20) and DEL; bytes of 0x80 and above pass,
// so UTF-8 names are kept.
bool SafeHost(std::string_view host) {
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

Result<int> DialUnix(const std::string& path, std::chrono::milliseconds limit) {
  // A full backlog is tried again until the limit: the listener may catch up.
  auto fd = posix::DialUnix(path, limit);
  if (!fd) return Fail(posix::DialFailureText(fd.error()));
  return *fd;
}

// With no deadline the loop is skipped and the read that follows may block without limit. poll
// waits one millisecond past the truncated remainder so it does not wake just before the deadline
// and spin. A poll timeout or EINTR loops to recompute the time left, and the next pass reports
// the timeout.
Status BufferedReader::waitReadable() {
  while (deadline_) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail("read: i/o timeout");
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return Fail("read: " + posix::ErrnoText(errno));
  }
  return {};
}

// Moves what is left to the front and reads into the free room only, so the
// buffer never grows past its size however the peer sends.
Result<size_t> BufferedReader::fill() {
  // room is always at least 1. ReadLine fails before calling fill once 4096 unconsumed bytes are
  // held, and Read calls fill only when everything is consumed.
  buf_.erase(0, start_);
  start_ = 0;
  char tmp[kReadBufferBytes];
  const size_t room = kReadBufferBytes - buf_.size();
  while (true) {
    if (auto ready = waitReadable(); !ready) return Fail(ready.error());
    // A single read per call; 0 is passed back as the end of the stream.
    const ssize_t n = ::read(fd_, tmp, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("read: " + posix::ErrnoText(errno));
    buf_.append(tmp, static_cast<size_t>(n));
    return static_cast<size_t>(n);
  }
}

// Example: with "HTTP/1.1 200 OK\r\n" buffered from start_ 0, nl is 16, the line loses its CR to
// 15 bytes, and lineBytes_ and start_ advance by 17. A bare LF also ends a line.
Result<std::string> BufferedReader::ReadLine() {
  while (true) {
    const size_t nl = buf_.find('\n', start_);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(start_, nl - start_);
      lineBytes_ += nl + 1 - start_;
      start_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // A line together with its LF may take at most 4096 bytes, so 4096 held bytes without an LF
    // cannot become a line.
    if (buf_.size() - start_ >= kReadBufferBytes) {
      return Fail(Format("malformed HTTP response: line longer than %d bytes", kReadBufferBytes));
    }
    auto n = fill();
    if (!n) return Fail(n.error());
    // End of stream with nothing pending is a clean EOF; with part of a line pending it is an
    // unexpected EOF.
    if (*n == 0) return Fail(buf_.size() == start_ ? ErrEOF() : ErrUnexpectedEOF());
  }
}

// Returns only what is already buffered when anything is, without waiting to fill max.
Result<size_t> BufferedReader::Read(char* out, size_t max) {
  if (start_ == buf_.size()) {
    auto n = fill();
    if (!n) return Fail(n.error());
    if (*n == 0) return size_t{0};
  }
  const size_t n = std::min(max, buf_.size() - start_);
  std::memcpy(out, buf_.data() + start_, n);
  start_ += n;
  return n;
}

std::string BufferedReader::TakeBuffered() {
  std::string rest = buf_.substr(start_);
  buf_.clear();
  start_ = 0;
  return rest;
}

// The status line must start with HTTP/ and contain a space. The code is the text after the first
// space up to the next one and must be exactly three digits, so "HTTP/1.1 200" without a reason
// phrase yields 200 and "2x0" is refused.
Result<ResponseHead> ReadResponseHead(BufferedReader& in) {
  auto line = in.ReadLine();
  if (!line) {
    // A stream that ends before any status line is an unexpected EOF, not a clean end.
    if (line.error() == ErrEOF()) return Fail(ErrUnexpectedEOF());
    return Fail(line.error());
  }
  ResponseHead head;
  const size_t sp = line->find(' ');
  if (sp == std::string::npos || !line->starts_with("HTTP/")) {
    return Fail(Format("malformed HTTP response %q", *line));
  }
  const std::string status = line->substr(sp + 1);
  const std::string code = status.substr(0, status.find(' '));
  if (code.size() != 3 || !std::isdigit(static_cast<unsigned char>(code[0])) ||
      !std::isdigit(static_cast<unsigned char>(code[1])) || !std::isdigit(static_cast<unsigned char>(code[2]))) {
    return Fail(Format("malformed HTTP status code %q", code));
  }
  head.status = std::stoi(code);
  while (true) {
    auto field = in.ReadLine();
    if (!field) return Fail(field.error() == ErrEOF() ? ErrUnexpectedEOF() : field.error());
    // Checked after each line and counted from the status line on, so the bound covers the whole
    // head, line ends included.
    if (in.LineBytes() > kMaxHeadBytes) {
      return Fail(Format("malformed HTTP response: head longer than %d bytes", kMaxHeadBytes));
    }
    if (field->empty()) break;
    const size_t colon = field->find(':');
    if (colon == std::string::npos || colon == 0) return Fail(Format("malformed MIME header line: %q", *field));
    const std::string name = ToLowerAscii(std::string_view(*field).substr(0, colon));
    std::string value = field->substr(colon + 1);
    // Trims blanks and tabs on both sides; a value made only of them ends up empty.
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    if (name == "content-length") {
      // At most 18 digits keeps stoll within int64 range; a later Content-Length replaces an
      // earlier one.
      if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos || value.size() > 18) {
        return Fail(Format("bad Content-Length %q", value));
      }
      head.contentLength = std::stoll(value);
    } else if (name == "transfer-encoding") {
      // Only a value equal to "chunked", ignoring ASCII case, counts, and a later
      // Transfer-Encoding header overrides an earlier one.
      head.chunked = EqualFoldAscii(value, "chunked");
    }
  }
  return head;
}

namespace {

// Appends up to `n` bytes, keeping `out` within `max`.
Status readExactly(BufferedReader& in, std::string& out, int64_t n, size_t max) {
  char buf[kReadBufferBytes];
  // Example: with n and max both 65537 and out empty, reads come in pieces of at most 4096 until n
  // reaches 0. If max is reached first the loop stops without error and the rest stays unread.
  while (n > 0 && out.size() < max) {
    const size_t want = std::min(static_cast<size_t>(std::min<int64_t>(n, sizeof buf)), max - out.size());
    auto got = in.Read(buf, want);
    if (!got) return Fail(got.error());
    if (*got == 0) return Fail(ErrUnexpectedEOF());
    out.append(buf, *got);
    n -= static_cast<int64_t>(*got);
  }
  return {};
}

}  // namespace

Status ReadBody(BufferedReader& in, const ResponseHead& head, std::string& out, size_t max) {
  if (head.chunked) {
    while (out.size() < max) {
      auto size = in.ReadLine();
      if (!size) return Fail(size.error() == ErrEOF() ? ErrUnexpectedEOF() : size.error());
      // Chunk extensions after ';' are dropped before the hex size is parsed; "10001" gives 65537.
      const std::string hex = size->substr(0, size->find(';'));
      char* end = nullptr;
      const long long n = std::strtoll(hex.c_str(), &end, 16);
      if (hex.empty() || end != hex.c_str() + hex.size() || n < 0) return Fail("malformed chunked encoding");
      // The zero-size chunk ends the body; any trailer after it is not read.
      if (n == 0) return {};
      if (auto st = readExactly(in, out, n, max); !st) return st;
      // Once max is reached, the rest of the body is left unread and success is returned.
      if (out.size() >= max) return {};
      if (auto crlf = in.ReadLine(); !crlf || !crlf->empty()) return Fail("malformed chunked encoding");
    }
    return {};
  }
  // A stream that ends early inside a Content-Length body fails with unexpected EOF, and what was
  // read stays in out.
  if (head.contentLength >= 0) return readExactly(in, out, head.contentLength, max);
  // No length given: up to the end of the stream.
  char buf[kReadBufferBytes];
  while (out.size() < max) {
    auto got = in.Read(buf, std::min(sizeof buf, max - out.size()));
    if (!got) return Fail(got.error());
    if (*got == 0) return {};
    out.append(buf, *got);
  }
  return {};
}

// Reads the descriptor directly, not through a BufferedReader, so buffered bytes must be written
// out before it starts. EINTR is retried; end of stream, a read error or a failed write ends the
// copy.
void Forward(int from, int to) {
  char buf[32 * 1024];
  while (true) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (posix::SendAll(to, std::string_view(buf, static_cast<size_t>(n))) != 0) return;
  }
}

}  // namespace zelvo::nc
