#include <curl/curl.h>

#include <cstdlib>

#include "lib/utils/http/tls_internal.h"

namespace zelvo::http::tls {

void UseSystemRoots(void* curl_handle) {
  // libcurl's built-in bundle and directory, where the usual variables move
  // them elsewhere.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    curl_easy_setopt(curl_handle, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(curl_handle, CURLOPT_CAPATH, dir);
}

}  // namespace zelvo::http::tls
