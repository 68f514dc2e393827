// Feeds outside bytes to the agent proxy's request-head reader: the bounds
// scan as the bytes arrive in pieces, then the parser over the head it found.
// The first byte sets the piece size; the rest is what the client sent.
// Whatever the pieces, the scan finds what one scan of all the bytes finds,
// and a head that parses lies within the bounds.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zelvo-agent-unix/proxy/request-head.h"

namespace {

using zelvo::daemon::proxy_internal::HeadBounds;
using zelvo::daemon::proxy_internal::kMaxHeadBytes;
using zelvo::daemon::proxy_internal::ParseRequestHead;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = size_t{data[0]} + 1;
  const std::string_view sent(reinterpret_cast<const char*>(data + 1), size - 1);

  HeadBounds whole;
  const auto once = whole.Scan(sent);
  HeadBounds pieces;
  auto found = pieces.Scan(sent.substr(0, 0));
  for (size_t have = 0; found && *found == 0 && have < sent.size();) {
    have = std::min(sent.size(), have + piece);
    found = pieces.Scan(sent.substr(0, have));
  }
  Check(found.has_value() == once.has_value());
  if (!found) {
    Check(found.error() == once.error());
    return 0;
  }
  Check(*found == *once);
  if (*found == 0) return 0;
  Check(*found <= kMaxHeadBytes);
  const std::string_view head = sent.substr(0, *found);
  Check(head.ends_with("\n"));
  auto parsed = ParseRequestHead(head);
  if (!parsed) return 0;
  Check(!parsed->method.empty());
  Check(parsed->version == "HTTP/1.0" || parsed->version == "HTTP/1.1");
  Check(head.find(parsed->target) != std::string_view::npos);
  return 0;
}
