#include "lib/secsh/agent/agent-frame.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace zelvo::agent {

namespace {

// Fills `dst` whole; on failure returns the stream's error and how many bytes arrived.
Status readFull(ByteStream& in, std::span<uint8_t> dst, size_t& got) {
  got = 0;
  while (got < dst.size()) {
    auto n = in.Read(dst.subspan(got));
    if (!n) return Fail(n.error());
    if (*n == 0 || *n > dst.size() - got) return Fail("Short read");
    got += *n;
  }
  return {};
}

}  // namespace

Result<secsh::Reader> ReadMessage(std::span<uint8_t> buffer, ByteStream& in) {
  uint8_t header[4];
  size_t got = 0;
  if (auto st = readFull(in, header, got); !st) {
    if (got == 0) return Fail(ErrEOF());
    // An end inside the length is no end between frames: the transport must not take it for one.
    return Fail("Truncated header", st.error() == ErrEOF() ? ErrUnexpectedEOF() : st.error());
  }
  const uint32_t length =
      (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) | uint32_t{header[3]};
  if (length > buffer.size()) return Fail("Message too long");
  const std::span<uint8_t> body = buffer.first(length);
  if (auto st = readFull(in, body, got); !st) {
    if (st.error() == ErrEOF()) return Fail(ErrUnexpectedEOF());
    return Fail(st.error());
  }
  return secsh::Reader(body);
}

}  // namespace zelvo::agent
