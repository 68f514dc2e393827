#include "authorizer/api/sso-program.h"
#include "lib/base/format.h"

namespace zelvo::api {

// The Windows agent logs in by itself and has no single-sign-on program to
// start: the runner fails, and with it every request such an authorizer signs.
Result<std::string> LookPath(std::string_view name) {
  return Fail(Format("exec: %q: single-sign-on programs are not run on Windows", name));
}

Result<std::string> RunSsoProgram(std::string_view, std::string_view) {
  return Fail("single-sign-on programs are not run on Windows");
}

}  // namespace zelvo::api
