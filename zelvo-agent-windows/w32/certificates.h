#pragma once
// Certificate contexts and the system certificate viewer, bound by name like
// the rest of the layer.

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <cstdint>
#include <string_view>
#include <variant>

#include "lib/base/error.h"

namespace zelvo::wincrypt {

// A context over a copy of `size` bytes of `data`; the caller frees it with
// CertFreeCertificateContext.
Result<const CERT_CONTEXT*> CertCreateCertificateContext(DWORD encoding, const uint8_t* data, DWORD size);
void CertFreeCertificateContext(const CERT_CONTEXT* context);

// A context over one DER certificate, made with X509_ASN_ENCODING alone.
Result<const CERT_CONTEXT*> CertificateContext(const uint8_t* der, DWORD size);

}  // namespace zelvo::wincrypt

namespace zelvo::cryptuiapi {

// The kinds of context a caller may hand the viewer; only certificates are shown.
using ViewContext = std::variant<const CERT_CONTEXT*, const CRL_CONTEXT*, const CTL_CONTEXT*>;

// Shows the system's viewer for a certificate context, owned by `owner`;
// true when the viewer ran. Any other kind is logged and gives false.
bool CryptUIDlgViewContext(const ViewContext& context, HWND owner, std::string_view title);

// Makes a context of a DER certificate, shows it and frees the context after
// the viewer returns.
Result<bool> ViewCertificate(const uint8_t* der, DWORD size, HWND owner, std::string_view title);

}  // namespace zelvo::cryptuiapi
