#pragma once
// Builders of SSH wire bytes for tests, so that expected requests and replies
// are counted here rather than by the code under test; the frame around a
// reply is the agent library's FrameBuilder, whose own tests pin its bytes.
// Header only: link the wire codec to use it.

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "lib/secsh/wire/wire.h"

namespace zelvo::testing {

// One SSH string: a 32-bit length and the bytes.
inline Bytes SshString(std::string_view s) {
  Bytes b;
  secsh::EncodeData(b, s);
  return b;
}
inline Bytes SshString(ByteView s) {
  Bytes b;
  secsh::EncodeData(b, s);
  return b;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The body of an agent sign request (type 13).
inline Bytes SignRequest(ByteView blob, std::string_view data, uint32_t flags) {
  Bytes body{13};
  secsh::EncodeData(body, blob);
  secsh::EncodeData(body, data);
  secsh::AppendUint32(body, flags);
  return body;
}

}  // namespace zelvo::testing
