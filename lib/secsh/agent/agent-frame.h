#pragma once
// The frame reader of the agent protocol: a uint32 big-endian length, then
// that many bytes of body (the type byte and the payload).
//
// ReadMessage keeps no state outside the caller's buffer, so one buffer per
// connection, reused for every frame, is all a transport needs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "lib/base/error.h"
#include "lib/secsh/wire/wire.h"

namespace zelvo::agent {

// The receive buffer of both ends of the agent socket: the daemon reads each
// request, and the control program each reply, into this many bytes, so a
// longer frame body fails there with "Message too long".
inline constexpr size_t kFrameBufferSize = 10240;

// A blocking source of bytes.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one and at most buf.size() bytes and returns how many;
  // the end of the stream is ErrEOF(), any other failure its own error.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

// A ByteStream over a file descriptor that the caller owns (a socket, a pipe).
class FdStream final : public ByteStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  int fd_;
};

// Reads one frame from `in` into `buffer` and returns a reader over its body,
// which starts at buffer[0] and stays valid until the next call with the same
// buffer. Errors: ErrEOF() when the stream ends (or fails) before the first
// byte; "Truncated header: <cause>" inside the length (an end there is
// "unexpected EOF", never ErrEOF()); "Message too long" when
// the length exceeds the buffer (nothing more is read); a failure inside the
// body as the stream reported it ("unexpected EOF" for an early end).
Result<secsh::Reader> ReadMessage(std::span<uint8_t> buffer, ByteStream& in);

// A frame found at the front of the bytes a stream has brought so far.
struct Frame {
  secsh::Reader body;
  size_t size;  // the length field and the body
};

// ReadMessage for a transport that gathers bytes as they arrive: the first
// frame of `bytes` once it is whole, none while more may come. `end` is how
// the stream ended (ErrEOF() for its end, else its failure), null while it
// goes on. The errors are ReadMessage's for the same bytes and end, with
// `limit` in place of the buffer's size.
Result<std::optional<Frame>> FindFrame(std::span<const uint8_t> bytes, size_t limit, const Error* end);

// Takes the first `size` of the `have` bytes at the front of `buffer` off it
// once its request is answered, moving the rest to the front, and returns how
// many are left. The bytes left behind are wiped: a request may carry a
// password or an answer, and the buffer lives as long as its connection.
size_t DropFrame(std::span<uint8_t> buffer, size_t have, size_t size);

}  // namespace zelvo::agent
