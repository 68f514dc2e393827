/*
 * Values live in a vector, so enumeration follows insertion order and a rewrite keeps a value's
 * place. Typed reads go through std::get_if, so a value of another alternative reads as a type
 * failure, not as missing. Writes fail for names in fail_set, and fail_enum_at makes a single
 * enumeration index fail. Subkeys are not modelled: creating one fails and enumerating one gives
 * an empty name.
 */
#pragma once
// A registry key over a map for the dialogs' tests, whose writes can be made
// to fail by value name.

#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "zelvo-agent-windows/core/registry.h"

namespace zelvo::winagent::ui::testing {

using Value = std::variant<std::string, uint32_t, std::vector<uint8_t>, std::monostate>;  // monostate: REG_EXPAND_SZ

struct MapKey final : RegistryKey {
  std::vector<std::pair<std::string, Value>> values;  // in enumeration order
  // Names whose writes fail with an access-denied error; the stored value is left as it was.
  std::set<std::string> fail_set;
  // The one enumeration index that fails; -1 matches no index, so by default nothing fails.
  int fail_enum_at = -1;

  Value* find(std::string_view name) {
    for (auto& [n, v] : values) {
      if (n == name) return &v;
    }
    return nullptr;
  }
  template <typename T>
  Result<T> get(std::string_view name) {
    Value* v = find(name);
    // A missing name and a value of the wrong alternative give different errors, which lets
    // callers tell the two apart.
    if (v == nullptr) return Fail("File not found");
    if (auto* t = std::get_if<T>(v)) return *t;
    return Fail("The data type is wrong");
  }
  Status set(std::string_view name, Value v) {
    if (fail_set.contains(std::string(name))) return Fail("Access is denied. (0x5)");
    if (Value* old = find(name)) {
      *old = std::move(v);
    } else {
      values.emplace_back(std::string(name), std::move(v));
    }
    return {};
  }

  Result<std::string> EnumSubKey(uint32_t) override { return std::string(); }
  Result<std::string> GetString(std::string_view, std::string_view name) override { return get<std::string>(name); }
  Status DeleteTree(std::string_view) override { return {}; }
  Result<std::unique_ptr<RegistryKey>> CreateSubKey(std::string_view) override { return Fail("no subkeys"); }
  Status SetString(std::string_view name, std::string_view text) override { return set(name, std::string(text)); }
  Status SetDWord(std::string_view name, uint32_t value) override { return set(name, value); }
  Status Close() override { return {}; }
  Result<ValueInfo> EnumValue(uint32_t index) override {
    if (static_cast<int>(index) == fail_enum_at) return Fail("enumeration broke");
    // Past the end, the result is an empty ValueInfo rather than a failure.
    if (index >= values.size()) return ValueInfo{};
    const auto& [name, v] = values[index];
    // Indexed by the variant's alternative order, so this array must stay in step with Value's
    // alternatives; monostate reports kRegExpandSz.
    static constexpr uint32_t types[] = {kRegSz, kRegDWord, kRegBinary, kRegExpandSz};
    return ValueInfo{name, types[v.index()]};
  }
  Result<uint32_t> GetDWord(std::string_view name) override { return get<uint32_t>(name); }
  Result<std::vector<uint8_t>> GetBinary(std::string_view name) override { return get<std::vector<uint8_t>>(name); }
  Status SetBinary(std::string_view name, const std::vector<uint8_t>& data) override { return set(name, data); }
  Status DeleteValue(std::string_view name) override {
    // Removes every entry with the name and succeeds even when there is none.
    std::erase_if(values, [&](const auto& e) { return e.first == name; });
    return {};
  }
};

}  // namespace zelvo::winagent::ui::testing
