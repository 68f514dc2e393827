#pragma once
// Environment variables changed for one scope.

#include <optional>
#include <string>

namespace zelvo::testing {

// Sets (or, with no value, removes) an environment variable for one scope
// and puts the old state back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace zelvo::testing
