// Feeds server- and user-given texts to the host-and-port helpers and the
// strict base64 decoders. What a decoder accepts must encode and decode back
// to the same bytes; a host text that parses into a port must parse again,
// once joined, into the same host and port. Parse takes off only one pair of
// brackets, so a host that still has enclosing ones ("[[a]]:22" gives "[a]")
// is joined without them being told apart from Join's own: no round trip.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/utils/hostport/hostport.h"
#include "lib/utils/hostport/parse.h"
#include "lib/utils/encoding/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace zelvo;

  const auto [host, port] = hostport::Parse(text);
  (void)hostport::ParseExtenderPrefix(text);
  (void)hostport::CanonicalIP(text);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (!port.empty() && !bracketed && host.find('/') == std::string::npos) {
    if (hostport::Parse(hostport::Join(host, port)) != std::pair(host, port)) std::abort();
  }

  for (const misc::Base64Encoding* enc :
       {&misc::StdEncoding, &misc::RawStdEncoding, &misc::URLEncoding, &misc::RawURLEncoding}) {
    if (auto bytes = enc->DecodeString(text)) {
      auto again = enc->DecodeString(enc->EncodeToString(*bytes));
      if (!again || *again != *bytes) std::abort();
    }
  }
  return 0;
}
