#pragma once
// Small builders of request and reply bytes shared by the agent library's tests.

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "lib/secsh/wire/wire.h"

namespace zelvo::agent::testutil {

using secsh::Bytes;

// One SSH string.
inline Bytes str(std::string_view s) {
  Bytes b;
  secsh::EncodeData(b, s);
  return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A frame around `payload`, its length counted here rather than by the code under test.
inline Bytes frame(uint8_t type, const Bytes& payload) {
  Bytes out;
  secsh::AppendUint32(out, static_cast<uint32_t>(payload.size() + 1));
  out.push_back(type);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A sign request body.
inline Bytes signRequest(const Bytes& blob, std::string_view data, uint32_t flags) {
  Bytes body{13};
  secsh::EncodeData(body, blob);
  secsh::EncodeData(body, data);
  secsh::AppendUint32(body, flags);
  return body;
}

}  // namespace zelvo::agent::testutil
