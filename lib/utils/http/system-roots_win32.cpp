#include <curl/curl.h>

#include "lib/utils/http/tls_internal.h"

namespace zelvo::http::tls {

void UseSystemRoots(void* curl_handle) {
  // The roots of the Windows certificate store; a cross-built libcurl knows no
  // bundle path of its own.
  curl_easy_setopt(curl_handle, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl_handle, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl_handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
}

}  // namespace zelvo::http::tls
