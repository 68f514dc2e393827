#pragma once
// Hex text of byte strings, for fixtures and failure messages.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::testing {

// Lower-case hex, two digits a byte.
std::string Hex(std::span<const uint8_t> bytes);
std::string Hex(std::string_view bytes);
// The bytes of hex text (either case); blanks and line breaks are skipped, and
// anything else that is not a hex digit pair yields an empty result.
std::vector<uint8_t> FromHex(std::string_view text);

}  // namespace zelvo::testing
