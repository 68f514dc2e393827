#pragma once
// Overwriting secrets (passwords, answers, tokens, request copies) before
// their memory is given back, in a way the compiler keeps although the
// buffer is never read again.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zelvo {

// Sets the `size` bytes at `data` to zero; null with size 0 is fine.
void SecureWipe(void* data, size_t size);

inline void SecureWipe(std::string& s) { SecureWipe(s.data(), s.size()); }
inline void SecureWipe(std::vector<uint8_t>& b) { SecureWipe(b.data(), b.size()); }
inline void SecureWipe(std::span<uint8_t> b) { SecureWipe(b.data(), b.size()); }

}  // namespace zelvo
