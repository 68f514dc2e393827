/*
 * Puts HKEY_CURRENT_USER behind the Registry and RegistryKey interfaces by forwarding each call to
 * a w32 wrapper and passing its failure through translate, so the layer's "File not found"
 * surfaces as ErrRegistryFileNotFound(). CurrentUser opens or creates keys relative to
 * HKEY_CURRENT_USER and hands each handle to a Key, which owns it until Close or destruction.
 * Every Key operation goes through on(), which fails with a stored error when no handle is held,
 * so a key whose open failed, or that was closed, still answers calls. CurrentUserKey builds such
 * a Key even from a failed open.
 */
#include "zelvo-agent-windows/registry/registry_win32.h"

#include <optional>

#include "zelvo-agent-windows/w32/w32.h"

namespace zelvo::winagent {

namespace {

// Callers compare "File not found" by identity with the layer's own value.
Error translate(const Error& err) { return err == w32::ErrFileNotFound() ? ErrRegistryFileNotFound() : err; }

// Success passes through unchanged; a failure keeps its error unless that error is the layer's
// "File not found".
template <typename T>
Result<T> translated(Result<T> r) {
  if (!r) return Fail(translate(r.error()));
  return r;
}

Status translated(Status st) {
  if (!st) return Fail(translate(st.error()));
  return st;
}

// Creates the key non-volatile, with an empty class and no security attributes; RegCreateKeyEx
// opens the key instead when it already exists.
Result<HKEY> createKey(HKEY parent, std::string_view path, uint32_t access) {
  return translated(w32::RegCreateKeyEx(parent, path, 0, "", REG_OPTION_NON_VOLATILE, access, nullptr, nullptr));
}

Result<HKEY> openKey(HKEY parent, std::string_view path, uint32_t access) {
  return translated(w32::RegOpenKeyExW(parent, path, 0, access));
}

// The one key over an HKEY: owns it and closes it when destroyed.
class Key final : public RegistryKey {
 public:
  // After a successful open, "key closed" is kept as the error for calls made after Close. A
  // failed open keeps its own error for every later call, and that error is already translated
  // when it came from createKey or openKey.
  explicit Key(Result<HKEY> key) : error_(key ? Error("key closed") : key.error()) {
    if (key) key_ = *key;
  }
  ~Key() override { (void)Close(); }

  Result<std::string> EnumSubKey(uint32_t index) override {
    return on([&](HKEY k) { return w32::RegEnumKeyExW(k, index); });
  }
  Result<std::string> GetString(std::string_view subkey, std::string_view name) override {
    return on([&](HKEY k) { return w32::RegGetValueString(k, subkey, name); });
  }
  Status DeleteTree(std::string_view subkey) override {
    return on([&](HKEY k) { return w32::RegDeleteTreeW(k, subkey); });
  }
  Result<std::unique_ptr<RegistryKey>> CreateSubKey(std::string_view subkey) override {
    // Going through on() means a parent that is not open fails without creating anything; the new
    // subkey is opened with all access.
    auto sub = on([&](HKEY k) { return createKey(k, subkey, kKeyAllAccess); });
    if (!sub) return Fail(sub.error());
    return std::make_unique<Key>(*sub);
  }
  Status SetString(std::string_view name, std::string_view text) override {
    return on([&](HKEY k) { return w32::RegSetValueString(k, name, text); });
  }
  Status SetDWord(std::string_view name, uint32_t value) override {
    return on([&](HKEY k) { return w32::RegSetValueDWord(k, name, value); });
  }
  // The handle is dropped before RegCloseKey, so even a failed close leaves the key closed, and a
  // second Close (the destructor's, for one) returns success without a system call.
  Status Close() override {
    if (!key_) return {};
    HKEY k = *key_;
    key_.reset();
    return translated(w32::RegCloseKey(k));
  }
  Result<ValueInfo> EnumValue(uint32_t index) override {
    auto info = on([&](HKEY k) { return w32::RegEnumValueW(k, index); });
    if (!info) return Fail(info.error());
    return ValueInfo{std::move(info->name), info->type};
  }
  Result<uint32_t> GetDWord(std::string_view name) override {
    // An empty subkey reads the value from this key itself.
    return on([&](HKEY k) { return w32::RegGetValueDWord(k, "", name); });
  }
  Result<std::vector<uint8_t>> GetBinary(std::string_view name) override {
    return on([&](HKEY k) { return w32::RegGetValueData(k, "", name); });
  }
  Status SetBinary(std::string_view name, const std::vector<uint8_t>& data) override {
    return on([&](HKEY k) { return w32::RegSetValueData(k, name, data); });
  }
  Status DeleteValue(std::string_view name) override {
    return on([&](HKEY k) { return w32::RegDeleteValue(k, name); });
  }

 private:
  // `op` on the open key, its "File not found" translated; a key that is not
  // open fails with the error that left it so.
  template <typename Op>
  auto on(Op op) -> decltype(op(HKEY{})) {
    // Fail(error_) converts to whichever Result or Status the operation returns.
    if (!key_) return Fail(error_);
    return translated(op(*key_));
  }

  // Empty before a successful open and after Close.
  std::optional<HKEY> key_;
  Error error_;
};

class CurrentUser final : public Registry {
 public:
  Result<std::unique_ptr<RegistryKey>> OpenKey(std::string_view path, uint32_t access) override {
    auto key = openKey(HKEY_CURRENT_USER, path, access);
    if (!key) return Fail(key.error());
    return std::make_unique<Key>(*key);
  }
  Result<std::unique_ptr<RegistryKey>> CreateKey(std::string_view path, uint32_t access) override {
    auto key = createKey(HKEY_CURRENT_USER, path, access);
    if (!key) return Fail(key.error());
    return std::make_unique<Key>(*key);
  }
  Result<std::string> GetString(std::string_view path, std::string_view name) override {
    return translated(w32::RegGetValueString(HKEY_CURRENT_USER, path, name));
  }
  Result<std::vector<uint8_t>> GetBinary(std::string_view path, std::string_view name) override {
    return translated(w32::RegGetValueData(HKEY_CURRENT_USER, path, name));
  }
};

}  // namespace

// Built on the first call; every caller shares the one object, which holds no state.
Registry& CurrentUserRegistry() {
  static CurrentUser registry;
  return registry;
}

// Never returns null, since a failed open or create is handed to Key as it is. For example, create
// false on a missing path gives a Key whose GetString fails with ErrRegistryFileNotFound().
std::unique_ptr<RegistryKey> CurrentUserKey(std::string_view path, bool create) {
  auto key =
      create ? createKey(HKEY_CURRENT_USER, path, kKeyAllAccess) : openKey(HKEY_CURRENT_USER, path, kKeyAllAccess);
  return std::make_unique<Key>(std::move(key));
}

}  // namespace zelvo::winagent
