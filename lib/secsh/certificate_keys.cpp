#include "lib/secsh/certificate_keys.h"

#include "lib/base/format.h"
#include "lib/secsh/wire/wire.h"

namespace zelvo::secsh {

// Placeholders until the certificate decoders are wired in: the blob's type
// is reported as unsupported.
namespace {
Result<PublicKeyPtr> unsupported(ByteView blob) {
  Reader in(blob);
  auto type = DecodeDataView(in);
  if (!type) return Fail(type.error());
  return Fail(Format("Unsupported public key type %s", AsText(*type)));
}
}  // namespace

Result<PublicKeyPtr> DecodeX509CertificateKey(ByteView blob, std::string_view, std::string_view) {
  return unsupported(blob);
}

Result<PublicKeyPtr> DecodeOpenSshCertificateKey(ByteView blob, std::string_view, std::string_view,
                                                 std::string_view) {
  return unsupported(blob);
}

}  // namespace zelvo::secsh
