/*
 * Implements OpenedKey over the w32 registry wrappers. The constructor takes the result of opening
 * or creating a key: on failure it keeps that error and every operation returns it; on success it
 * owns the handle until Close or destruction. After Close, every operation except Close fails with
 * "key closed". CreateSubKey, CreateUserKey and OpenUserKey each wrap a new handle in a new
 * OpenedKey with all access.
 */
#include "zelvo-agent-windows/dialogs/registry-key.h"
#include "zelvo-agent-windows/w32/w32.h"

namespace zelvo::winagent::dialogs {

// A good key stores "key closed" as its error, which key() returns once Close has cleared the
// handle.
OpenedKey::OpenedKey(Result<HKEY> key) : openError_(key ? Error("key closed") : key.error()) {
  if (key) key_ = *key;
}

// A destructor cannot report, so the close result is dropped.
OpenedKey::~OpenedKey() { (void)Close(); }

Result<HKEY> OpenedKey::key() const {
  if (!key_) return Fail(openError_);
  return *key_;
}

Result<std::string> OpenedKey::EnumSubKey(uint32_t index) {
  auto k = key();
  if (!k) return Fail(k.error());
  return w32::RegEnumKeyExW(*k, index);
}

Result<std::string> OpenedKey::GetString(std::string_view subkey, std::string_view name) {
  auto k = key();
  if (!k) return Fail(k.error());
  return w32::RegGetValueString(*k, subkey, name);
}

Status OpenedKey::DeleteTree(std::string_view subkey) {
  auto k = key();
  if (!k) return Fail(k.error());
  return w32::RegDeleteTreeW(*k, subkey);
}

Result<std::unique_ptr<RegistryKey>> OpenedKey::CreateSubKey(std::string_view subkey) {
  auto k = key();
  if (!k) return Fail(k.error());
  // Non-volatile, so the subkey persists; an existing subkey is opened rather than failing.
  auto sub = w32::RegCreateKeyEx(*k, subkey, 0, "", REG_OPTION_NON_VOLATILE, kKeyAllAccess, nullptr, nullptr);
  if (!sub) return Fail(sub.error());
  return std::make_unique<OpenedKey>(*sub);
}

Status OpenedKey::SetString(std::string_view name, std::string_view text) {
  auto k = key();
  if (!k) return Fail(k.error());
  return w32::RegSetValueString(*k, name, text);
}

Status OpenedKey::SetDWord(std::string_view name, uint32_t value) {
  auto k = key();
  if (!k) return Fail(k.error());
  return w32::RegSetValueDWord(*k, name, value);
}

// Clears the handle before closing it, so a repeat Close or the destructor returns success without
// closing it twice.
Status OpenedKey::Close() {
  if (!key_) return {};
  HKEY k = *key_;
  key_.reset();
  return w32::RegCloseKey(k);
}

Result<RegistryKey::ValueInfo> OpenedKey::EnumValue(uint32_t index) {
  auto k = key();
  if (!k) return Fail(k.error());
  auto info = w32::RegEnumValueW(*k, index);
  if (!info) return Fail(info.error());
  return ValueInfo{info->name, info->type};
}

Result<uint32_t> OpenedKey::GetDWord(std::string_view name) {
  auto k = key();
  if (!k) return Fail(k.error());
  // An empty subkey reads the value from this key itself.
  return w32::RegGetValueDWord(*k, "", name);
}

Result<std::vector<uint8_t>> OpenedKey::GetBinary(std::string_view name) {
  auto k = key();
  if (!k) return Fail(k.error());
  return w32::RegGetValueData(*k, "", name);
}

Status OpenedKey::SetBinary(std::string_view name, const std::vector<uint8_t>& data) {
  auto k = key();
  if (!k) return Fail(k.error());
  return w32::RegSetValueData(*k, name, data);
}

Status OpenedKey::DeleteValue(std::string_view name) {
  auto k = key();
  if (!k) return Fail(k.error());
  return w32::RegDeleteValue(*k, name);
}

// Fails only if creating or opening fails; the result is then a key that returns that error.
std::unique_ptr<OpenedKey> CreateUserKey(std::string_view path) {
  return std::make_unique<OpenedKey>(
      w32::RegCreateKeyEx(HKEY_CURRENT_USER, path, 0, "", REG_OPTION_NON_VOLATILE, kKeyAllAccess, nullptr, nullptr));
}

std::unique_ptr<OpenedKey> OpenUserKey(std::string_view path) {
  return std::make_unique<OpenedKey>(w32::RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, kKeyAllAccess));
}

}  // namespace zelvo::winagent::dialogs
