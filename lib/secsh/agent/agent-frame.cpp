/*
 * Reads agent frames in two ways: blocking on a ByteStream (ReadMessage) or inspecting the bytes
 * gathered so far (FindFrame). Both parse the same four-byte big-endian length and map ends of
 * stream to the same errors. DropFrame then takes a handled frame off the front of a gathering
 * buffer.
 */
#include "lib/secsh/agent/agent-frame.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "lib/base/secure-wipe.h"

namespace zelvo::agent {

namespace {

// Fills `dst` whole; on failure returns the stream's error and how many bytes arrived.
Status readFull(ByteStream& in, std::span<uint8_t> dst, size_t& got) {
  got = 0;
  while (got < dst.size()) {
    auto n = in.Read(dst.subspan(got));
    if (!n) return Fail(n.error());
    // A read of zero bytes, or of more than was asked, fails here instead of looping forever or
    // counting past dst.
    if (*n == 0 || *n > dst.size() - got) return Fail("Short read");
    got += *n;
  }
  return {};
}

// The length field of a frame.
uint32_t frameLength(const uint8_t* header) {
  // For example, the bytes 00 00 01 02 give 258.
  return (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) | uint32_t{header[3]};
}

// An end inside the length is no end between frames: the transport must not take it for one.
Error truncatedHeader(const Error& cause) {
  return Error("Truncated header", cause == ErrEOF() ? ErrUnexpectedEOF() : cause);
}

}  // namespace

Result<std::optional<Frame>> FindFrame(std::span<const uint8_t> bytes, size_t limit, const Error* end) {
  if (bytes.size() < 4) {
    if (!end) return std::nullopt;
    if (bytes.empty()) return Fail(ErrEOF());
    return Fail(truncatedHeader(*end));
  }
  const uint32_t length = frameLength(bytes.data());
  if (length > limit) return Fail("Message too long");
  if (bytes.size() - 4 < length) {
    if (!end) return std::nullopt;
    return Fail(*end == ErrEOF() ? ErrUnexpectedEOF() : *end);
  }
  return Frame{secsh::Reader(bytes.subspan(4, length)), size_t{4} + length};
}

Result<secsh::Reader> ReadMessage(std::span<uint8_t> buffer, ByteStream& in) {
  uint8_t header[4];
  size_t got = 0;
  if (auto st = readFull(in, header, got); !st) {
    // got separates an end before any byte, which is a clean end between frames, from an end
    // inside the header.
    if (got == 0) return Fail(ErrEOF());
    return Fail(truncatedHeader(st.error()));
  }
  const uint32_t length = frameLength(header);
  if (length > buffer.size()) return Fail("Message too long");
  const std::span<uint8_t> body = buffer.first(length);
  if (auto st = readFull(in, body, got); !st) {
    if (st.error() == ErrEOF()) return Fail(ErrUnexpectedEOF());
    return Fail(st.error());
  }
  return secsh::Reader(body);
}

size_t DropFrame(std::span<uint8_t> buffer, size_t have, size_t size) {
  // For example, with have 10 and size 6, the last 4 bytes move to the front, bytes 4 to 9 are
  // wiped, and 4 is returned.
  std::memmove(buffer.data(), buffer.data() + size, have - size);
  SecureWipe(buffer.data() + have - size, size);
  return have - size;
}

}  // namespace zelvo::agent
