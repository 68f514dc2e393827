// Feeds outside bytes to what the tunnel reads from the forwarder. The first
// byte picks the decoder:
//   0: the forward response; the second byte is the websocket message type
//      (0 to 2), the rest its body. A decoded ID is never empty.
//   1: tunnel messages handed to Read; the second byte sets the read size,
//      then messages as a type byte, a 2-byte big-endian length and the
//      bytes. Read gives exactly the bytes of the binary messages, in order,
//      until the first other message, which fails the read.
//   2: the SOCKS5 proxy's answers (method, password, CONNECT) from the rest;
//      a CONNECT answer's length is always longer than the 5 bytes it was
//      told from, and no longer than the longest answer.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "lib/secsh/agent/proxyconn/proxy-connection.h"
#include "lib/secsh/agent/proxyconn/proxy-connection_internal.h"

namespace {

namespace pc = zelvo::agent::proxyconn_internal;
using zelvo::Bytes;
using zelvo::ByteView;
using zelvo::Result;
using zelvo::Status;

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Message {
  int type;
  Bytes bytes;
};

// Hands out the given messages, then fails as a closed connection does.
class ScriptedSocket final : public pc::WebSocket {
 public:
  explicit ScriptedSocket(std::deque<Message> messages) : messages_(std::move(messages)) {}
  Result<int> ReadMessage(Bytes& out, std::optional<std::chrono::milliseconds>) override {
    if (messages_.empty()) return zelvo::Fail("use of closed network connection");
    out = std::move(messages_.front().bytes);
    const int type = messages_.front().type;
    messages_.pop_front();
    return type;
  }
  Status WriteBinary(ByteView) override { return {}; }
  void AsyncReadMessage(MessageDone done) override {
    Bytes out;
    auto type = ReadMessage(out, std::nullopt);
    done(std::move(type), std::move(out));
  }
  void AsyncWriteBinary(ByteView, WriteDone done) override { done({}); }
  Status Close() override { return {}; }
  void Abort() override {}

 private:
  std::deque<Message> messages_;
};

void tunnelMessages(ByteView in) {
  if (in.empty()) return;
  const size_t readSize = size_t{in[0]} + 1;
  in = in.subspan(1);
  std::deque<Message> messages;
  Bytes want;
  bool stopped = false;
  while (in.size() >= 3) {
    const int type = in[0] % 3;
    const size_t n = std::min<size_t>(size_t{in[1]} << 8 | in[2], in.size() - 3);
    Message m{type, Bytes(in.begin() + 3, in.begin() + 3 + static_cast<std::ptrdiff_t>(n))};
    in = in.subspan(3 + n);
    if (type == pc::kBinaryMessage && !stopped) want.insert(want.end(), m.bytes.begin(), m.bytes.end());
    stopped = stopped || type != pc::kBinaryMessage;
    messages.push_back(std::move(m));
  }
  const size_t count = messages.size();
  zelvo::agent::ProxyConnection conn("fwd-1", std::make_unique<ScriptedSocket>(std::move(messages)), nullptr);
  Bytes got;
  std::vector<uint8_t> buf(readSize);
  // Each message takes at least one read; every read gives at most the buffer.
  for (size_t reads = 0; reads <= count + want.size(); ++reads) {
    auto n = conn.Read(buf);
    if (!n) break;
    Check(*n <= buf.size());
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  Check(got == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const ByteView rest(data + 2, size - 2);
  switch (data[0] % 3) {
    case 0: {
      auto id = pc::decodeRespForward(data[1] % 3, rest);
      if (id) Check(!id->empty());
      break;
    }
    case 1:
      tunnelMessages(ByteView(data + 1, size - 1));
      break;
    case 2: {
      (void)pc::socks5::ChosenMethod(rest.first(std::min<size_t>(rest.size(), 2)), data[1] & 1);
      (void)pc::socks5::PasswordAccepted(rest.first(std::min<size_t>(rest.size(), 2)));
      auto length = pc::socks5::ReplyLength(rest.first(std::min<size_t>(rest.size(), 5)));
      if (length) Check(*length > 5 && *length <= 4 + 1 + 255 + 2);
      break;
    }
  }
  return 0;
}
