#pragma once
// Backend-internal: the OpenSSL object behind a crypto::Key. Only the files
// of this folder include it, and the benchmarks that time the bare library
// on the same key objects.

#include <openssl/evp.h>

#include "lib/secsh/crypto/crypto.h"

namespace zelvo::secsh::crypto {

struct Key::Impl {
  explicit Impl(EVP_PKEY* k) : pkey(k) {}
  ~Impl() { EVP_PKEY_free(pkey); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  EVP_PKEY* pkey;
};

// Takes ownership of `pkey` (which must not be null).
inline Key WrapKey(EVP_PKEY* pkey) { return Key(std::make_unique<Key::Impl>(pkey)); }

// The last library error as text, "<what>: <reason>"; clears the error queue.
Error LibraryError(std::string_view what);

}  // namespace zelvo::secsh::crypto
