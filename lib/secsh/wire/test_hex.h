#pragma once
// Test helper: bytes from spaced hex text such as "00 00 00 02 61 62".

#include <sstream>
#include <string>
#include <string_view>

#include "lib/secsh/wire/wire.h"

namespace zelvo::secsh {

inline Bytes Hex(std::string_view text) {
  Bytes out;
  std::istringstream in{std::string(text)};
  unsigned v;
  while (in >> std::hex >> v) out.push_back(static_cast<uint8_t>(v));
  return out;
}

}  // namespace zelvo::secsh
