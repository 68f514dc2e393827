/*
 * Builds Error values as shared immutable records, so copies keep one identity; Is walks the cause
 * chain comparing those identities, and each named EOF error is a static made once.
 */
#include "lib/base/error.h"

namespace zelvo {

Error::Error(std::string text) : impl_(std::make_shared<const Impl>(Impl{text, text, nullptr})) {}

// The message is built once here: "Failed to write" with cause "disk full" gives "Failed to write:
// disk full".
Error::Error(std::string text, const Error& cause)
    : impl_(std::make_shared<const Impl>(
          Impl{text, text + ": " + cause.Message(), std::make_shared<const Error>(cause)})) {}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (*e == target) return true;
  }
  return false;
}

const Error& ErrEOF() {
  static const Error err("EOF");
  return err;
}

const Error& ErrUnexpectedEOF() {
  static const Error err("unexpected EOF");
  return err;
}

}  // namespace zelvo
