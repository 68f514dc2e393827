#include "lib/base/secure-wipe.h"

#include <cstring>

namespace zelvo {
namespace {

// Called through a volatile pointer, memset cannot be seen to be memset, so
// its stores cannot be dropped as dead; this is how OpenSSL's own cleanse is
// built, without making the bottom library depend on the crypto backend.
void* (*const volatile g_memset)(void*, int, size_t) = std::memset;

}  // namespace

void SecureWipe(void* data, size_t size) {
  if (size == 0) return;
  g_memset(data, 0, size);
  // The buffer counts as read by code the compiler cannot see.
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

}  // namespace zelvo
