// Feeds outside bytes to the decoders of the authorizer service's replies and
// of the authorization statement. The first byte picks the decoder; nothing
// may crash, leak or read beyond the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "authorizer/api/client.h"
#include "authorizer/api/signed-authorization.h"
#include "lib/secsh/crypto/x509.h"
#include "lib/utils/json/json.h"
#include "lib/utils/encoding/base64.h"

namespace {

using namespace zelvo;
using namespace zelvo::api;

// The agent key the identities replies are converted for.
const secsh::PublicKeyPtr& requestKey() {
  static const secsh::PublicKeyPtr key = [] {
    auto blob = misc::StdEncoding.DecodeString("AAAAC3NzaC1lZDI1NTE5AAAAICBQCKtYNesxPV285BFWRSuHjgsE95pxdD4zXK/GHRIL");
    auto decoded = secsh::DecodePublicKey(*blob, "eph", "", "agent key");
    return decoded ? *decoded : nullptr;
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0:
      if (auto reply = json::Decode<ApiIdentitiesResponse>(text); reply && requestKey()) {
        (void)ConvertIdentitiesResponse(*requestKey(), *reply);
      }
      break;
    case 1:
      if (auto reply = json::Decode<ApiSignResponse>(text)) (void)misc::RawStdEncoding.DecodeString(reply->Signature);
      break;
    case 2:
      (void)json::Decode<ApiHealthCheckResponse>(text);
      (void)json::Decode<apiError>(text);
      break;
    case 3:
      if (auto cas = json::Decode<std::vector<ApiCA>>(text)) {
        for (const auto& ca : *cas) {
          if (auto der = misc::StdEncoding.DecodeString(ca.X509Certificate)) {
            (void)secsh::crypto::ParseX509Certificate(*der);
          }
        }
      }
      break;
    case 4:
      if (auto statement = SignedAuthorization::FromJSON(text)) {
        (void)statement->serialize();
        (void)statement->Verify(secsh::AsBytes("secret"));
      }
      break;
  }
  return 0;
}
