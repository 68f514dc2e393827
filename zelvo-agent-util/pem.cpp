#include "zelvo-agent-util/pem.h"

#include <optional>
#include <vector>

#include "lib/utils/encoding/base64.h"
#include "lib/utils/encoding/pem.h"

namespace zelvo::util {

namespace {

// Length of the DER element at the front of `der` (header included), or
// nothing when its header is malformed or claims more than `der` holds.
std::optional<size_t> derElementLength(ByteView der) {
  if (der.size() < 2) return std::nullopt;
  size_t len = der[1];
  size_t header = 2;
  if (len & 0x80) {
    size_t n = len & 0x7f;
    if (n == 0 || n > 4 || der.size() < 2 + n) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | der[2 + i];
    header += n;
  }
  if (len > der.size() - header) return std::nullopt;
  return header + len;
}

const Error& errInvalidPem() {
  static const Error err("Invalid pem data");
  return err;
}

const Error& errInvalidCertificate() {
  static const Error err("Invalid certificate");
  return err;
}

}  // namespace

Result<secsh::crypto::X509Certificate> DecodePEMCertificate(std::string_view pem) {
  auto block = misc::FirstPemBlock(pem);
  if (!block || block->type != "CERTIFICATE") return Fail(errInvalidPem());
  // Every certificate of the block must parse, as a chain would; the first is the one kept.
  std::optional<secsh::crypto::X509Certificate> first;
  ByteView rest(block->bytes);
  while (!rest.empty()) {
    auto len = derElementLength(rest);
    if (!len) return Fail(secsh::crypto::ErrX509Malformed());
    auto cert = secsh::crypto::ParseX509Certificate(rest.first(*len));
    if (!cert) return Fail(cert.error());
    if (!first) first = std::move(*cert);
    rest = rest.subspan(*len);
  }
  if (!first) return Fail(errInvalidCertificate());
  return std::move(*first);
}

std::string EncodePEMCertificate(const secsh::crypto::X509Certificate& cert) {
  if (cert.der.empty()) return {};
  const std::string b64 = misc::StdEncoding.EncodeToString(ByteView(cert.der));
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  out.reserve(out.size() + b64.size() + b64.size() / 64 + 32);
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out.push_back('\n');
  }
  out += "-----END CERTIFICATE-----\n";
  return out;
}

}  // namespace zelvo::util
