// Server replies through every record decoder: no crash, and whatever decodes
// re-encodes to a text that decodes again to the same encoding.
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/model/model.h"
#include "lib/utils/json/render.h"
#include "lib/utils/misc/status.h"
#include "lib/utils/model/host/host.h"
#include "lib/utils/model/role/role.h"
#include "lib/utils/model/user/user.h"
#include "lib/utils/response/response.h"

namespace {

// A decode failure ends the run quietly. Anything that does decode must render, encode, decode
// again, survive an indented encoding and decode from it, then give the same compact encoding as
// the second generation.
template <typename T>
void RoundTrip(std::string_view in) {
  auto r = zelvo::json::Decode<T>(in);
  if (!r) return;
  (void)zelvo::json::Render(*r);
  auto e1 = zelvo::json::Encode(*r);
  if (!e1) __builtin_trap();
  auto r2 = zelvo::json::Decode<T>(*e1);
  if (!r2) __builtin_trap();
  auto e2 = zelvo::json::Encode(*r2, zelvo::json::kIndent);
  if (!e2) __builtin_trap();
  auto r3 = zelvo::json::Decode<T>(*e2);
  if (!r3) __builtin_trap();
  // The comparison starts at the second decode because the first may normalise the input, such as
  // key case, so its encoding need not equal the input.
  if (zelvo::json::Encode(*r3).value() != zelvo::json::Encode(*r2).value()) __builtin_trap();
}

}  // namespace

// Every decoder sees the same bytes, and __builtin_trap aborts so the fuzzer records the input as
// a failure.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  RoundTrip<zelvo::model::host::HostsGetResponseObject>(in);
  RoundTrip<zelvo::model::user::User>(in);
  RoundTrip<zelvo::model::role::LinkedAWSRolesResponse>(in);
  RoundTrip<zelvo::model::role::AWSTokenResponse>(in);
  RoundTrip<zelvo::auth::model::LoginResponse>(in);
  RoundTrip<zelvo::response::AccessTokenResponse>(in);
  RoundTrip<zelvo::response::ErrorResponseMessage>(in);
  RoundTrip<zelvo::misc::ServiceStatus>(in);
  return 0;
}
