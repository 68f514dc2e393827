/*
 * Wraps the creation and release of certificate contexts and shows a DER certificate in the system
 * viewer, calling each API through pointers bound by name. ViewCertificate runs the whole chain:
 * it builds the context, hands it to CryptUIDlgViewContext, then frees it whether or not the
 * viewer ran. A failure to build the context comes back as an error made from the thread's last
 * error code.
 */
#include "zelvo-agent-windows/w32/certificates.h"

#include "lib/base/diaglog.h"
#include "zelvo-agent-windows/w32/bindings_internal.h"
#include "zelvo-agent-windows/w32/w32.h"

namespace zelvo::wincrypt {

Result<const CERT_CONTEXT*> CertCreateCertificateContext(DWORD encoding, const uint8_t* data, DWORD size) {
  const CERT_CONTEXT* ctx = w32::internal::CallOr(w32::internal::Proc_CertCreateCertificateContext(),
                                                  static_cast<PCCERT_CONTEXT>(nullptr), encoding, data, size);
  // GetLastError is read right after the call, before anything else can overwrite it.
  if (ctx == nullptr) return Fail(w32::LastError(::GetLastError()));
  return ctx;
}

Result<const CERT_CONTEXT*> CertificateContext(const uint8_t* der, DWORD size) {
  return CertCreateCertificateContext(X509_ASN_ENCODING, der, size);
}

void CertFreeCertificateContext(const CERT_CONTEXT* context) {
  if (context == nullptr) return;
  w32::internal::CallOr(w32::internal::Proc_CertFreeCertificateContext(), BOOL{FALSE}, context);
}

}  // namespace zelvo::wincrypt

namespace zelvo::cryptuiapi {
namespace {

constexpr DWORD kCertificateContext = 1;  // CERT_STORE_CERTIFICATE_CONTEXT

// The indices follow the order of ViewContext's alternatives: 1 is CRL, 2 is CTL, and anything
// else is the certificate.
const char* kindName(const ViewContext& context) {
  switch (context.index()) {
    case 1:
      return "*wincrypt.CRL_CONTEXT";
    case 2:
      return "*wincrypt.CTL_CONTEXT";
  }
  return "*wincrypt.CERT_CONTEXT";
}

}  // namespace

bool CryptUIDlgViewContext(const ViewContext& context, HWND owner, std::string_view title) {
  const auto* cert = std::get_if<const CERT_CONTEXT*>(&context);
  if (cert == nullptr) {
    diag::Printf("Unsupported context: %s", kindName(context));
    return false;
  }
  auto t = w32::ToWide(title);
  // A title that cannot be converted gives false without logging.
  if (!t) return false;
  return w32::internal::CallOr(w32::internal::Proc_CryptUIDlgViewContext(), BOOL{FALSE}, kCertificateContext,
                               static_cast<const void*>(*cert), owner, t->c_str(), DWORD{0},
                               static_cast<void*>(nullptr)) != 0;
}

Result<bool> ViewCertificate(const uint8_t* der, DWORD size, HWND owner, std::string_view title) {
  auto ctx = wincrypt::CertificateContext(der, size);
  if (!ctx) return Fail(ctx.error());
  const bool shown = CryptUIDlgViewContext(*ctx, owner, title);
  // The context is freed before returning, so it never outlives the viewer; the viewer's result
  // does not change this.
  wincrypt::CertFreeCertificateContext(*ctx);
  return shown;
}

}  // namespace zelvo::cryptuiapi
