/*
 * Puts HKEY_CURRENT_USER behind the Registry and RegistryKey interfaces. Each call is forwarded to
 * a w32 wrapper, and the layer's "File not found" is replaced with ErrRegistryFileNotFound().
 * CurrentUser opens or creates keys under HKEY_CURRENT_USER and wraps each handle in a Key, which
 * owns it until Close or destruction.
 */
#include "zelvo-agent-windows/registry_win32.h"

#include "zelvo-agent-windows/w32/w32.h"

namespace zelvo::winagent {

namespace {

// The core's rules compare "File not found" by identity with their own value.
Error translate(const Error& err) { return err == w32::ErrFileNotFound() ? ErrRegistryFileNotFound() : err; }

// Only failures change, and only when their error is the layer's "File not found".
template <typename T>
Result<T> translated(Result<T> r) {
  if (!r) return Fail(translate(r.error()));
  return r;
}

Status translated(Status st) {
  if (!st) return Fail(translate(st.error()));
  return st;
}

// Owns one raw HKEY, which the destructor releases through Close.
class Key final : public RegistryKey {
 public:
  explicit Key(HKEY key) : key_(key) {}
  ~Key() override { (void)Close(); }

  Result<std::string> EnumSubKey(uint32_t index) override { return translated(w32::RegEnumKeyExW(key_, index)); }
  Result<std::string> GetString(std::string_view subkey, std::string_view name) override {
    return translated(w32::RegGetValueString(key_, subkey, name));
  }
  Status DeleteTree(std::string_view subkey) override { return translated(w32::RegDeleteTreeW(key_, subkey)); }
  Result<std::unique_ptr<RegistryKey>> CreateSubKey(std::string_view subkey) override {
    // Created with options 0 and all access. The error is translated by hand because the success
    // value changes from an HKEY to a Key object.
    auto key = w32::RegCreateKeyEx(key_, subkey, 0, "", 0, kKeyAllAccess, nullptr, nullptr);
    if (!key) return Fail(translate(key.error()));
    return std::make_unique<Key>(*key);
  }
  Status SetString(std::string_view name, std::string_view text) override {
    return translated(w32::RegSetValueString(key_, name, text));
  }
  Status SetDWord(std::string_view name, uint32_t value) override {
    return translated(w32::RegSetValueDWord(key_, name, value));
  }
  // Clearing key_ before RegCloseKey makes a second Close, including the destructor's, return
  // success without closing again.
  Status Close() override {
    if (!key_) return {};
    HKEY key = key_;
    key_ = nullptr;
    return translated(w32::RegCloseKey(key));
  }

 private:
  // Null once the key is closed.
  HKEY key_;
};

class CurrentUser final : public Registry {
 public:
  // Translated inline, as in CreateKey, because the returned type wraps a Key rather than the
  // HKEY.
  Result<std::unique_ptr<RegistryKey>> OpenKey(std::string_view path, uint32_t access) override {
    auto key = w32::RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, access);
    if (!key) return Fail(translate(key.error()));
    return std::make_unique<Key>(*key);
  }
  Result<std::unique_ptr<RegistryKey>> CreateKey(std::string_view path, uint32_t access) override {
    auto key = w32::RegCreateKeyEx(HKEY_CURRENT_USER, path, 0, "", 0, access, nullptr, nullptr);
    if (!key) return Fail(translate(key.error()));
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

// Built on the first call; all callers share the one instance, which holds no state.
Registry& CurrentUserRegistry() {
  static CurrentUser registry;
  return registry;
}

}  // namespace zelvo::winagent
