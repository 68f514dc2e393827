#pragma once
// Byte strings and views over them, as every layer passes binary data: keys,
// certificates, frames and HTTP bodies. The views do not own their bytes.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zelvo {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// The same bytes seen the other way; neither copies.
inline ByteView AsBytes(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
inline std::string_view AsText(ByteView b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace zelvo
