/*
 * Stands in for the registry in tests. sessions holds PuTTY's session subkeys, each a map of value
 * names to string, DWORD or binary data, and keys holds other keys by full path for whole-path
 * reads. OpenKey and CreateKey return a Key over the sessions map whose subkey is empty;
 * CreateSubKey returns one bound to a named session, and writes through it land in that session.
 * Opens, creates and deletes are appended to calls, and the fail_ sets and flags make chosen
 * operations return errors.
 */
#pragma once
// An in-memory registry for the tray agent's tests.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "lib/secsh/wire/wire.h"
#include "zelvo-agent-windows/core/registry.h"

namespace zelvo::winagent::fakes {

using Value = std::variant<std::string, uint32_t, secsh::Bytes>;
using Values = std::map<std::string, Value>;

// The current user's hive for tests: PuTTY's sessions key with its subkeys,
// whose operations are recorded and can be made to fail by name, and other
// keys by path for plain value reads.
struct FakeRegistry final : Registry {
  // When false, OpenKey fails with file-not-found as if the sessions key were absent; a successful
  // CreateKey sets it back to true.
  bool sessions_exist = true;
  std::map<std::string, Values> sessions;
  std::map<std::string, Values> keys;  // other keys, by path, for whole-path reads
  // Open and create entries also carry the path and the access mask, as in "open PATH ACCESS".
  std::vector<std::string> calls;      // "open", "create", "delete NAME"
  // Subkey names for create and delete, and value names for set, whose operation returns an
  // access-denied error.
  std::set<std::string> fail_create, fail_set, fail_delete;
  // The EnumSubKey index that returns an error instead of a name.
  int fail_enum_at = -1;
  // Makes CreateKey fail after recording the call, leaving sessions_exist unchanged.
  bool fail_sessions_create = false;

  struct Key final : RegistryKey {
    // A reference back to the owning registry, so a Key must not outlive it.
    FakeRegistry& reg;
    std::string subkey;  // empty: the sessions key itself
    // Cleared by Close; after that, SetString and SetDWord fail with "closed", while the other
    // operations ignore the flag.
    bool open = true;
    Key(FakeRegistry& r, std::string s) : reg(r), subkey(std::move(s)) {}

    // Walks the sessions map in sorted name order, whatever this key's subkey is. An index past
    // the end gives an empty name, which ends enumeration; with sessions "a" and "b", index 1
    // gives "b" and index 2 gives "".
    Result<std::string> EnumSubKey(uint32_t index) override {
      if (static_cast<int>(index) == reg.fail_enum_at) return Fail("enumeration broke");
      if (index >= reg.sessions.size()) return std::string();
      return std::next(reg.sessions.begin(), index)->first;
    }
    // Looks up the named session whatever this key's own subkey is. A missing session or value
    // gives file-not-found, and a DWORD or binary value gives the wrong-type error.
    Result<std::string> GetString(std::string_view sub, std::string_view name) override {
      auto s = reg.sessions.find(std::string(sub));
      if (s == reg.sessions.end()) return Fail(ErrRegistryFileNotFound());
      auto v = s->second.find(std::string(name));
      if (v == s->second.end()) return Fail(ErrRegistryFileNotFound());
      if (auto* text = std::get_if<std::string>(&v->second)) return *text;
      return Fail("The data type is wrong (0x74d)");
    }
    // The call is recorded even when it is made to fail; deleting a session that does not exist
    // still succeeds.
    Status DeleteTree(std::string_view sub) override {
      reg.calls.push_back("delete " + std::string(sub));
      if (reg.fail_delete.contains(std::string(sub))) return Fail("Access is denied. (0x5)");
      reg.sessions.erase(std::string(sub));
      return {};
    }
    // Not recorded in calls. It creates the session with no values when absent and keeps its
    // values when present.
    Result<std::unique_ptr<RegistryKey>> CreateSubKey(std::string_view sub) override {
      if (reg.fail_create.contains(std::string(sub))) return Fail("Access is denied. (0x5)");
      reg.sessions[std::string(sub)];
      return std::make_unique<Key>(reg, std::string(sub));
    }
    Status SetString(std::string_view name, std::string_view text) override { return set(name, std::string(text)); }
    Status SetDWord(std::string_view name, uint32_t value) override { return set(name, value); }
    Status Close() override {
      open = false;
      return {};
    }
    // Writes into this key's subkey, so a write through the sessions key itself creates or updates
    // a session named by the empty string.
    Status set(std::string_view name, Value v) {
      if (!open) return Fail("closed");
      if (reg.fail_set.contains(std::string(name))) return Fail("Access is denied. (0x5)");
      reg.sessions[subkey][std::string(name)] = std::move(v);
      return {};
    }
  };

  // The path only goes into the record; every successful open returns the sessions key.
  Result<std::unique_ptr<RegistryKey>> OpenKey(std::string_view path, uint32_t access) override {
    calls.push_back("open " + std::string(path) + " " + std::to_string(access));
    if (!sessions_exist) return Fail(ErrRegistryFileNotFound());
    return std::make_unique<Key>(*this, "");
  }
  // Whole-path reads look only in keys, never in sessions.
  Result<std::string> GetString(std::string_view path, std::string_view name) override {
    auto v = lookup(path, name);
    if (!v) return Fail(v.error());
    if (auto* text = std::get_if<std::string>(*v)) return *text;
    return Fail("The data type is wrong (0x74d)");
  }
  Result<secsh::Bytes> GetBinary(std::string_view path, std::string_view name) override {
    auto v = lookup(path, name);
    if (!v) return Fail(v.error());
    if (auto* data = std::get_if<secsh::Bytes>(*v)) return *data;
    return Fail("The data type is wrong (0x74d)");
  }
  // The returned pointer points into keys and stays valid only while that entry is not erased.
  Result<const Value*> lookup(std::string_view path, std::string_view name) const {
    auto k = keys.find(std::string(path));
    if (k == keys.end()) return Fail(ErrRegistryFileNotFound());
    auto v = k->second.find(std::string(name));
    if (v == k->second.end()) return Fail(ErrRegistryFileNotFound());
    return &v->second;
  }
  Result<std::unique_ptr<RegistryKey>> CreateKey(std::string_view path, uint32_t access) override {
    calls.push_back("create " + std::string(path) + " " + std::to_string(access));
    if (fail_sessions_create) return Fail("Access is denied. (0x5)");
    sessions_exist = true;
    return std::make_unique<Key>(*this, "");
  }
};

}  // namespace zelvo::winagent::fakes
