#pragma once
// The tray agent's one registry layer: the keys and values it reads and
// writes, named here once, and the few operations it needs on them, as an
// interface. The Windows build implements it over the current user's
// registry (registry_win32.h), the tests over a map (fake-registry.h). Names
// and texts are UTF-8.
//
// A key object is used on one thread; it closes its key when destroyed.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace zelvo::winagent {

// The agent's settings key below HKEY_CURRENT_USER and its values.
inline constexpr std::string_view kSettingsKey = "SOFTWARE\\Ostrel\\Zelvo Agent";
inline constexpr std::string_view kValueEndpoint = "CaApiEndpoint";
inline constexpr std::string_view kValueProbeStatus = "CaApiProbeStatus";
inline constexpr std::string_view kValueCertificate = "CaApiCertificate";
// The settings' subkey whose string values are the connect commands.
inline constexpr std::string_view kConnectCommandKey = "SOFTWARE\\Ostrel\\Zelvo Agent\\ConnectCommand";
// PuTTY's saved-sessions key below HKEY_CURRENT_USER.
inline constexpr std::string_view kPuttySessionsKey = "SOFTWARE\\SimonTatham\\PuTTY\\Sessions";

// Access rights asked for when a key is opened or created.
inline constexpr uint32_t kKeyEnumerateSubKeys = 0x8;
inline constexpr uint32_t kKeyAllAccess = 0xF003F;

// Value types as the system numbers them.
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDWord = 4;

// "File not found": the key or value does not exist. Implementations return
// this one value for it, so callers can compare by identity.
const Error& ErrRegistryFileNotFound();

class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  // The name of the subkey at `index`; the empty name past the last one.
  virtual Result<std::string> EnumSubKey(uint32_t index) = 0;
  // The string value `name` of the subkey `subkey` (of the key itself when
  // empty); a value of another type fails.
  virtual Result<std::string> GetString(std::string_view subkey, std::string_view name) = 0;
  // Deletes the subkey with all that lies below it.
  virtual Status DeleteTree(std::string_view subkey) = 0;
  // Creates or opens the subkey with all access.
  virtual Result<std::unique_ptr<RegistryKey>> CreateSubKey(std::string_view subkey) = 0;
  virtual Status SetString(std::string_view name, std::string_view text) = 0;
  virtual Status SetDWord(std::string_view name, uint32_t value) = 0;
  // Closes the key now; later calls fail.
  virtual Status Close() = 0;

  struct ValueInfo {
    std::string name;
    uint32_t type = 0;
  };
  // The name and type of value `index`; the empty name past the last one.
  virtual Result<ValueInfo> EnumValue(uint32_t index) = 0;
  virtual Result<uint32_t> GetDWord(std::string_view name) = 0;
  // The binary value exactly as stored.
  virtual Result<std::vector<uint8_t>> GetBinary(std::string_view name) = 0;
  virtual Status SetBinary(std::string_view name, const std::vector<uint8_t>& data) = 0;
  virtual Status DeleteValue(std::string_view name) = 0;
};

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
