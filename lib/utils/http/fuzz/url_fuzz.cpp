// Feeds outside text (redirect locations, server-given URLs, queries) to the
// URL parser and the query decoder. What parses must survive a round trip:
// a URL written back parses to the same parts, a query encoded again decodes
// to the same values.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/utils/http/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace zelvo::http;
  if (auto url = ParseUrl(text)) {
    auto again = ParseUrl(url->String());
    if (!again || again->scheme != url->scheme || again->host != url->host || again->path != url->path ||
        again->raw_query != url->raw_query || again->fragment != url->fragment) {
      std::abort();
    }
    (void)url->Hostname();
    (void)url->Port();
    (void)url->Query();
  }
  if (auto values = ParseQuery(text)) {
    auto again = ParseQuery(EncodeValues(*values));
    if (!again || *again != *values) std::abort();
  }
  if (auto plain = QueryUnescape(text)) {
    if (QueryUnescape(QueryEscape(*plain)).value_or("") != *plain) std::abort();
  }
  if (auto plain = PathUnescape(text)) {
    if (PathUnescape(PathEscape(*plain)).value_or("") != *plain) std::abort();
  }
  return 0;
}
