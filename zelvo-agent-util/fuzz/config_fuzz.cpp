// Feeds the configuration file reader and the PEM certificate decoder with
// arbitrary files. A configuration that reads must write and read back equal;
// a certificate that decodes must encode and decode to the same DER.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zelvo-agent-util/config.h"
#include "zelvo-agent-util/pem.h"

namespace {

std::string ScratchPath(const char* name) {
  return std::string("/tmp/zelvo-config-fuzz-") + std::to_string(::getpid()) + "-" + name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace zelvo::util;

  if (auto cert = DecodePEMCertificate(text)) {
    auto again = DecodePEMCertificate(EncodePEMCertificate(*cert));
    if (!again || again->der != cert->der) std::abort();
  }

  const std::string in_path = ScratchPath("in.json");
  if (FILE* f = std::fopen(in_path.c_str(), "wb")) {
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  if (auto config = ReadConfig(in_path)) {
    const std::string out_path = ScratchPath("out.json");
    if (!WriteConfig(out_path, *config)) std::abort();
    auto again = ReadConfig(out_path);
    if (!again || !(*again == *config)) std::abort();
    ::unlink(out_path.c_str());
  }
  ::unlink(in_path.c_str());
  return 0;
}
