#pragma once
// PEM blocks: "-----BEGIN TYPE-----", optional "Key: value" header lines,
// standard base64 over any number of lines, "-----END TYPE-----". Pure
// functions, thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::misc {

struct PemBlock {
  std::string type;            // the text between "-----BEGIN " and "-----"
  std::vector<uint8_t> bytes;  // the decoded body
};

// The first well-formed block whose begin line starts a line of `text`;
// blanks and carriage returns around a line do not count, malformed blocks
// are passed over. Nothing when the text has none.
std::optional<PemBlock> FirstPemBlock(std::string_view text);

}  // namespace zelvo::misc
