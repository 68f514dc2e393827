#pragma once
// The few registry operations that the saved-session rules need, as an
// interface: the Windows build implements it over the current user's
// registry, tests over a map. Names and texts are UTF-8.
//
// A key object is used on one thread; it closes its key when destroyed.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace zelvo::winagent {

// Access rights asked for when a key is opened or created.
inline constexpr uint32_t kKeyEnumerateSubKeys = 0x8;
inline constexpr uint32_t kKeyAllAccess = 0xF003F;

// "File not found": the key or value does not exist. Implementations return
// this one value for it, so callers can compare by identity.
const Error& ErrRegistryFileNotFound();

class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  // The name of the subkey at `index`; the empty name past the last one.
  virtual Result<std::string> EnumSubKey(uint32_t index) = 0;
  // The string value `name` of the subkey `subkey`; a value of another type fails.
  virtual Result<std::string> GetString(std::string_view subkey, std::string_view name) = 0;
  // Deletes the subkey with all that lies below it.
  virtual Status DeleteTree(std::string_view subkey) = 0;
  // Creates or opens the subkey with all access.
  virtual Result<std::unique_ptr<RegistryKey>> CreateSubKey(std::string_view subkey) = 0;
  virtual Status SetString(std::string_view name, std::string_view text) = 0;
  virtual Status SetDWord(std::string_view name, uint32_t value) = 0;
  // Closes the key now; later calls fail.
  virtual Status Close() = 0;

  // The operations on the key's own values that only the settings and the
  // connect commands need; a key kind that does not offer one fails.
  struct ValueInfo {
    std::string name;
    uint32_t type = 0;
  };
  // The name and type of value `index`; the empty name past the last one.
  virtual Result<ValueInfo> EnumValue(uint32_t index) { return unsupported(index); }
  virtual Result<uint32_t> GetDWord(std::string_view name) { return unsupported(name); }
  // The binary value exactly as stored.
  virtual Result<std::vector<uint8_t>> GetBinary(std::string_view name) { return unsupported(name); }
  virtual Status SetBinary(std::string_view name, const std::vector<uint8_t>& data) { return unsupported(name, data); }
  virtual Status DeleteValue(std::string_view name) { return unsupported(name); }

 private:
  template <typename... Args>
  static std::unexpected<Error> unsupported(const Args&...) {
    return Fail("operation not supported by this registry key");
  }
};

// Value types as the system numbers them.
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDWord = 4;

// The current user's hive.
class Registry {
 public:
  virtual ~Registry() = default;
  virtual Result<std::unique_ptr<RegistryKey>> OpenKey(std::string_view path, uint32_t access) = 0;
  // Creates the key when it is missing.
  virtual Result<std::unique_ptr<RegistryKey>> CreateKey(std::string_view path, uint32_t access) = 0;
  // The string value `name` of the key `path`; a value of another type fails.
  virtual Result<std::string> GetString(std::string_view path, std::string_view name) = 0;
  // The binary value `name` of the key `path`, exactly as stored.
  virtual Result<std::vector<uint8_t>> GetBinary(std::string_view path, std::string_view name) = 0;
};

}  // namespace zelvo::winagent
