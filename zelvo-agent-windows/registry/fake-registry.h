#pragma once
// The in-memory registry of the tray agent's tests: the one fake behind the
// registry interface. Its keys hold their values in the order they were
// first written, as the system enumerates them; PuTTY's sessions key holds
// subkeys. Operations are recorded and can be made to fail by name.

#include <algorithm>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zelvo-agent-windows/registry/registry.h"

namespace zelvo::winagent::fakes {

// A string, a DWORD, binary data, or a value of a type the agent does not
// read (REG_EXPAND_SZ).
using Value = std::variant<std::string, uint32_t, std::vector<uint8_t>, std::monostate>;

// A key's values in their enumeration order. Two keys are equal when they
// hold the same values, whatever their order.
class Values {
 public:
  using Entry = std::pair<std::string, Value>;
  Values() = default;
  Values(std::initializer_list<Entry> entries) : entries_(entries) {}

  Value& operator[](std::string_view name) {
    if (Value* v = find(name)) return *v;
    return entries_.emplace_back(std::string(name), Value{}).second;
  }
  Value* find(std::string_view name) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == name; });
    return it == entries_.end() ? nullptr : &it->second;
  }
  const Value* find(std::string_view name) const { return const_cast<Values*>(this)->find(name); }
  const Value& at(std::string_view name) const {
    if (const Value* v = find(name)) return *v;
    throw std::out_of_range(std::string(name));
  }
  // The value as a T, or none when it is missing or of another type.
  template <typename T>
  std::optional<T> get(std::string_view name) const {
    const Value* v = find(name);
    if (v == nullptr || !std::holds_alternative<T>(*v)) return std::nullopt;
    return std::get<T>(*v);
  }
  void erase(std::string_view name) {
    std::erase_if(entries_, [&](const Entry& e) { return e.first == name; });
  }
  void clear() { entries_.clear(); }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  const Entry& operator[](size_t index) const { return entries_[index]; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  friend bool operator==(const Values& a, const Values& b) {
    return a.size() == b.size() && std::all_of(a.begin(), a.end(), [&](const Entry& e) {
             const Value* other = b.find(e.first);
             return other != nullptr && *other == e.second;
           });
  }

 private:
  std::vector<Entry> entries_;
};

struct FakeRegistry final : Registry {
  // PuTTY's sessions key: whether it exists, and its subkeys by name.
  bool sessions_exist = true;
  std::map<std::string, Values> sessions;
  // Every other key by its path.
  std::map<std::string, Values> keys;
  std::vector<std::string> calls;  // "open PATH ACCESS", "create PATH ACCESS", "delete NAME"
  // A subkey that cannot be created, a value that cannot be written, a
  // subkey that cannot be deleted; the index at which an enumeration breaks.
  std::set<std::string> fail_create, fail_set, fail_delete;
  int fail_enum_at = -1;
  bool fail_sessions_create = false;

  class Key;

  Result<std::unique_ptr<RegistryKey>> OpenKey(std::string_view path, uint32_t access) override;
  Result<std::unique_ptr<RegistryKey>> CreateKey(std::string_view path, uint32_t access) override;
  Result<std::string> GetString(std::string_view path, std::string_view name) override;
  Result<std::vector<uint8_t>> GetBinary(std::string_view path, std::string_view name) override;
  // The key at `path` of `keys`, made empty when missing.
  std::unique_ptr<RegistryKey> KeyAt(std::string_view path);

 private:
  Values sessionsValues_;  // the sessions key's own values, which no one writes
};

class FakeRegistry::Key final : public RegistryKey {
 public:
  // A key with `values`; with `subkeys` for the sessions key.
  Key(FakeRegistry& reg, Values& values, std::map<std::string, Values>* subkeys)
      : reg_(reg), values_(values), subkeys_(subkeys) {}

  Result<std::string> EnumSubKey(uint32_t index) override {
    if (static_cast<int>(index) == reg_.fail_enum_at) return Fail("enumeration broke");
    if (subkeys_ == nullptr || index >= subkeys_->size()) return std::string();
    return std::next(subkeys_->begin(), index)->first;
  }
  Result<std::string> GetString(std::string_view subkey, std::string_view name) override {
    const Values* values = &values_;
    if (!subkey.empty()) {
      if (subkeys_ == nullptr) return Fail(ErrRegistryFileNotFound());
      auto it = subkeys_->find(std::string(subkey));
      if (it == subkeys_->end()) return Fail(ErrRegistryFileNotFound());
      values = &it->second;
    }
    return typed<std::string>(*values, name);
  }
  Status DeleteTree(std::string_view subkey) override {
    reg_.calls.push_back("delete " + std::string(subkey));
    if (reg_.fail_delete.contains(std::string(subkey))) return Fail("Access is denied. (0x5)");
    if (subkeys_) subkeys_->erase(std::string(subkey));
    return {};
  }
  Result<std::unique_ptr<RegistryKey>> CreateSubKey(std::string_view subkey) override {
    if (reg_.fail_create.contains(std::string(subkey))) return Fail("Access is denied. (0x5)");
    if (subkeys_ == nullptr) return Fail("no subkeys here");
    return std::make_unique<Key>(reg_, (*subkeys_)[std::string(subkey)], nullptr);
  }
  Status SetString(std::string_view name, std::string_view text) override { return set(name, std::string(text)); }
  Status SetDWord(std::string_view name, uint32_t value) override { return set(name, value); }
  Status SetBinary(std::string_view name, const std::vector<uint8_t>& data) override { return set(name, data); }
  Status Close() override {
    open_ = false;
    return {};
  }
  Result<ValueInfo> EnumValue(uint32_t index) override {
    if (static_cast<int>(index) == reg_.fail_enum_at) return Fail("enumeration broke");
    if (index >= values_.size()) return ValueInfo{};
    static constexpr uint32_t kTypes[] = {kRegSz, kRegDWord, kRegBinary, kRegExpandSz};
    return ValueInfo{values_[index].first, kTypes[values_[index].second.index()]};
  }
  Result<uint32_t> GetDWord(std::string_view name) override { return typed<uint32_t>(values_, name); }
  Result<std::vector<uint8_t>> GetBinary(std::string_view name) override {
    return typed<std::vector<uint8_t>>(values_, name);
  }
  Status DeleteValue(std::string_view name) override {
    values_.erase(name);
    return {};
  }

  // The value as a T: "File not found" when it is missing, the system's
  // type error when it has another type.
  template <typename T>
  static Result<T> typed(const Values& values, std::string_view name) {
    const Value* v = values.find(name);
    if (v == nullptr) return Fail(ErrRegistryFileNotFound());
    if (const T* t = std::get_if<T>(v)) return *t;
    return Fail("The data type is wrong (0x74d)");
  }

 private:
  Status set(std::string_view name, Value v) {
    if (!open_) return Fail("closed");
    if (reg_.fail_set.contains(std::string(name))) return Fail("Access is denied. (0x5)");
    values_[name] = std::move(v);
    return {};
  }

  FakeRegistry& reg_;
  Values& values_;
  std::map<std::string, Values>* subkeys_;
  bool open_ = true;
};

inline Result<std::unique_ptr<RegistryKey>> FakeRegistry::OpenKey(std::string_view path, uint32_t access) {
  calls.push_back("open " + std::string(path) + " " + std::to_string(access));
  if (path == kPuttySessionsKey) {
    if (!sessions_exist) return Fail(ErrRegistryFileNotFound());
    return std::make_unique<Key>(*this, sessionsValues_, &sessions);
  }
  auto it = keys.find(std::string(path));
  if (it == keys.end()) return Fail(ErrRegistryFileNotFound());
  return std::make_unique<Key>(*this, it->second, nullptr);
}

inline Result<std::unique_ptr<RegistryKey>> FakeRegistry::CreateKey(std::string_view path, uint32_t access) {
  calls.push_back("create " + std::string(path) + " " + std::to_string(access));
  if (path == kPuttySessionsKey) {
    if (fail_sessions_create) return Fail("Access is denied. (0x5)");
    sessions_exist = true;
    return std::make_unique<Key>(*this, sessionsValues_, &sessions);
  }
  return KeyAt(path);
}

inline Result<std::string> FakeRegistry::GetString(std::string_view path, std::string_view name) {
  auto it = keys.find(std::string(path));
  if (it == keys.end()) return Fail(ErrRegistryFileNotFound());
  return Key::typed<std::string>(it->second, name);
}

inline Result<std::vector<uint8_t>> FakeRegistry::GetBinary(std::string_view path, std::string_view name) {
  auto it = keys.find(std::string(path));
  if (it == keys.end()) return Fail(ErrRegistryFileNotFound());
  return Key::typed<std::vector<uint8_t>>(it->second, name);
}

inline std::unique_ptr<RegistryKey> FakeRegistry::KeyAt(std::string_view path) {
  return std::make_unique<Key>(*this, keys[std::string(path)], nullptr);
}

}  // namespace zelvo::winagent::fakes
