#include <cstdlib>
#include <utility>

#include "tests/support/env.h"

namespace zelvo::testing {

namespace {

// An empty value removes the variable in the Windows runtime.
void put(const std::string& name, const std::string& value) { _putenv_s(name.c_str(), value.c_str()); }

}  // namespace

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  put(name_, value.value_or(""));
}

ScopedEnv::~ScopedEnv() { put(name_, old_.value_or("")); }

}  // namespace zelvo::testing
