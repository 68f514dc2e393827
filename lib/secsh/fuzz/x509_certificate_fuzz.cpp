// Feeds outside bytes to the x509v3 blob decoder and, with the first byte
// odd, to the DER chain builder. Whatever decodes must serialise, describe
// itself and (counted form) decode again from its own serialisation to the
// same bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lib/secsh/x509_certificate.h"

namespace {

using zelvo::Bytes;
using zelvo::ByteView;

void Check(bool ok) {
  if (!ok) std::abort();
}

void Exercise(const zelvo::secsh::SshX509Certificate& c) {
  Check(!c.Chain.empty());
  (void)c.String();
  (void)c.PublicKey();
  auto blob = c.Serialize();
  Check(blob.has_value());
  // The single form is written back in the counted form, which its own name does not read.
  if (c.KeyType == "x509v3-sign-rsa") return;
  auto again = zelvo::secsh::DecodeX509Certificate(*blob, "id", "", "comment");
  Check(again.has_value());
  Check((*again)->Chain.size() == c.Chain.size());
  auto blob2 = (*again)->Serialize();
  Check(blob2.has_value() && *blob2 == *blob);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView input(data + 1, size - 1);
  if (data[0] & 1) {
    const std::vector<Bytes> chain = {Bytes(input.begin(), input.end())};
    auto cert = zelvo::secsh::MakeX509Certificate(chain, "id", "comment");
    if (cert) Exercise(**cert);
    return 0;
  }
  auto cert = zelvo::secsh::DecodeX509Certificate(input, "id", "group", "comment");
  if (cert) Exercise(**cert);
  return 0;
}
