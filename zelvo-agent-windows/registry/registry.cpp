/*
 * Built once on first call; every call returns the same object.
 */
#include "zelvo-agent-windows/registry/registry.h"

namespace zelvo::winagent {

const Error& ErrRegistryFileNotFound() {
  static const Error err("File not found");
  return err;
}

}  // namespace zelvo::winagent
