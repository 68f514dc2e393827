// Feeds outside bytes to the OpenSSH certificate decoder. Whatever decodes
// must serialise, describe itself and, when signed, decode again from its
// own serialisation to the very same bytes.
#include <cstdint>
#include <cstdlib>

#include "lib/secsh/openssh_certificate.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zelvo::ByteView input(data, size);
  auto cert = zelvo::secsh::DecodeOpenSshCertificate(input, "id", "group", "comment");
  if (!cert) return 0;
  const auto& c = **cert;
  Check(c.Key != nullptr && c.SignatureKey != nullptr);
  (void)c.String();
  (void)c.IdString();
  (void)c.Verify();
  auto blob = c.Serialize();
  Check(blob.has_value());
  if (c.Signature.empty()) return 0;
  auto again = zelvo::secsh::DecodeOpenSshCertificate(*blob, "id", "group", "comment");
  Check(again.has_value());
  auto blob2 = (*again)->Serialize();
  Check(blob2.has_value() && *blob2 == *blob);
  return 0;
}
