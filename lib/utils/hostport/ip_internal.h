#pragma once
// Address parsers with the rules of the C library's inet_pton (a test on Unix
// holds them against it), so that every platform reads host texts alike.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zelvo::hostport::internal {

// Dotted quad of four decimal parts 0-255 without leading zeros.
std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view text);
// Hex groups of up to four digits, one "::" at most, a dotted quad in the
// last 32 bits allowed.
std::optional<std::array<uint8_t, 16>> ParseIPv6(std::string_view text);

}  // namespace zelvo::hostport::internal
