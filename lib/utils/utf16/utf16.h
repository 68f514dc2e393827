#pragma once
// Conversion between the suite's UTF-8 texts and the UTF-16 units that the
// Windows system functions take and give. Pure functions, safe from any thread.

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace zelvo::utf16 {

// The units of `text` followed by one closing NUL (the string's last unit).
// Bytes that are not valid UTF-8 become U+FFFD each. A text that holds a NUL
// cannot be passed to the system and fails with ErrNulInText.
Result<std::u16string> Encode(std::string_view text);

// The units up to the first NUL (all of them when there is none), decoded
// into UTF-8; surrogate pairs are joined, a lone surrogate becomes U+FFFD.
std::string Decode(std::u16string_view units);

// Decode of a NUL-terminated buffer; a null pointer gives the empty text.
std::string DecodeTerminated(const char16_t* units);

// "invalid argument": the text held a NUL character.
const Error& ErrNulInText();

}  // namespace zelvo::utf16
