#pragma once
// A key of the current user's registry behind the tray agent's registry
// interface, for the settings key and its connect commands.

// clang-format off
#include <windows.h>
// clang-format on

#include <memory>
#include <optional>
#include <string_view>

#include "lib/base/error.h"
#include "zelvo-agent-windows/core/registry.h"

namespace zelvo::winagent::dialogs {

// Owns an open key and closes it when destroyed. A key that could not be
// opened fails every operation with the error of that attempt.
class OpenedKey final : public RegistryKey {
 public:
  explicit OpenedKey(Result<HKEY> key);
  ~OpenedKey() override;
  bool IsOpen() const { return key_.has_value(); }

  Result<std::string> EnumSubKey(uint32_t index) override;
  Result<std::string> GetString(std::string_view subkey, std::string_view name) override;
  Status DeleteTree(std::string_view subkey) override;
  Result<std::unique_ptr<RegistryKey>> CreateSubKey(std::string_view subkey) override;
  Status SetString(std::string_view name, std::string_view text) override;
  Status SetDWord(std::string_view name, uint32_t value) override;
  Status Close() override;
  Result<ValueInfo> EnumValue(uint32_t index) override;
  Result<uint32_t> GetDWord(std::string_view name) override;
  Result<std::vector<uint8_t>> GetBinary(std::string_view name) override;
  Status SetBinary(std::string_view name, const std::vector<uint8_t>& data) override;
  Status DeleteValue(std::string_view name) override;

 private:
  Result<HKEY> key() const;
  std::optional<HKEY> key_;
  Error openError_;
};

// HKEY_CURRENT_USER\`path` with all access, created when it is missing.
std::unique_ptr<OpenedKey> CreateUserKey(std::string_view path);
// HKEY_CURRENT_USER\`path` with all access; a missing key fails.
std::unique_ptr<OpenedKey> OpenUserKey(std::string_view path);

}  // namespace zelvo::winagent::dialogs
