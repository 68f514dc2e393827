/*
 * Decodes an X.509 or OpenSSH certificate blob and returns only the subject public key it
 * certifies; a decode error is passed through unchanged. The X.509 path supplies an empty group
 * id.
 */
#include "lib/secsh/key_internal.h"
#include "lib/secsh/openssh_certificate.h"
#include "lib/secsh/x509_certificate.h"

namespace zelvo::secsh {

Result<PublicKeyPtr> DecodeX509CertificateKey(ByteView blob, std::string_view id, std::string_view comment) {
  auto cert = DecodeX509Certificate(blob, id, "", comment);
  if (!cert) return Fail(cert.error());
  return (*cert)->PublicKey();
}

Result<PublicKeyPtr> DecodeOpenSshCertificateKey(ByteView blob, std::string_view id, std::string_view group_id,
                                                 std::string_view comment) {
  auto cert = DecodeOpenSshCertificate(blob, id, group_id, comment);
  if (!cert) return Fail(cert.error());
  return (*cert)->PublicKey();
}

}  // namespace zelvo::secsh
