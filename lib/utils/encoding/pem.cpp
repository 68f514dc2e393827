/*
 * Finds the first well-formed PEM block in a text. FirstPemBlock scans for begin markers at line
 * starts and hands each one to blockAt. blockAt reads lines through nextLine and trimSpace, skips
 * leading header lines, gathers the base64 body, and decodes it with StdEncoding once the matching
 * end line appears. A malformed candidate makes the scan move on to the next marker.
 */
#include "lib/utils/encoding/pem.h"

#include "lib/utils/encoding/base64.h"

namespace zelvo::misc {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// Strips spaces, tabs and carriage returns at both ends, so CRLF text and padded lines compare
// equal to their plain form; nextLine has already removed the line feed.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Splits off the next line (without its line feed).
std::string_view nextLine(std::string_view& rest) {
  size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  // Without a line feed, the whole remainder is the last line and rest becomes empty.
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

// The block that begins at `text` (which starts with kBegin), or nothing when
// it is malformed.
std::optional<PemBlock> blockAt(std::string_view text) {
  std::string_view rest = text;
  std::string_view first = trimSpace(nextLine(rest));
  // The type between the markers may be empty; the end line must then match exactly after
  // trimming.
  if (first.size() < kBegin.size() + kDashes.size() || !first.ends_with(kDashes)) return std::nullopt;
  std::string type(first.substr(kBegin.size(), first.size() - kBegin.size() - kDashes.size()));
  std::string end_line = std::string(kEnd) + type + std::string(kDashes);

  std::string body;
  bool in_headers = true;
  while (!rest.empty()) {
    std::string_view line = trimSpace(nextLine(rest));
    if (line == end_line) {
      auto bytes = StdEncoding.DecodeString(body);
      if (!bytes) return std::nullopt;
      return PemBlock{std::move(type), std::move(*bytes)};
    }
    // Any other dashed line, such as a new BEGIN or a differently typed END, abandons the block.
    if (line.starts_with(kDashes)) return std::nullopt;
    // Lines with ':' count as headers only until the first line without one, and a blank line also
    // ends the headers.
    if (in_headers && line.find(':') != std::string_view::npos) continue;
    in_headers = false;
    if (line.empty()) continue;
    body.append(line);
  }
  return std::nullopt;
}

}  // namespace

std::optional<PemBlock> FirstPemBlock(std::string_view text) {
  size_t at = 0;
  while ((at = text.find(kBegin, at)) != std::string_view::npos) {
    // The marker must be at the very start of the text or right after a line feed.
    if (at == 0 || text[at - 1] == '\n') {
      if (auto block = blockAt(text.substr(at))) return block;
    }
    at += kBegin.size();
  }
  return std::nullopt;
}

}  // namespace zelvo::misc
