/*
 * Maps a service's status reply onto plain records: key-value pairs, connected components and
 * machine statistics. Each JsonFields gives the JSON key of every member in writing order; only
 * the component details are omitted when empty. SystemStats bundles a disk, memory, host and a
 * list of CPU records, each optional.
 */
#pragma once
// Records of a service's status reply: details, connected components and
// machine statistics (their keys are partly camel case). Plain values.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/utils/json/json.h"

namespace zelvo::model::status {

struct KeyValue {
  std::string Key;
  std::string Value;

  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    // The pair travels under the one-letter keys k and v.
    v("k", s.Key);
    v("v", s.Value);
  }
  bool operator==(const KeyValue&) const = default;
};

struct ConnectedComponent {
  std::string ComponentName;
  std::string ComponentType;
  std::string HostAddress;
  std::map<std::string, std::string> ComponentDetails;

  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("component_name", s.ComponentName);
    v("component_type", s.ComponentType);
    v("host_address", s.HostAddress);
    // Component details are dropped from the output when the map is empty.
    v("component_details", s.ComponentDetails, json::kOmitEmpty);
  }
  bool operator==(const ConnectedComponent&) const = default;
};

struct Disk {
  std::string Path;
  uint64_t Total = 0;
  uint64_t Used = 0;
  uint64_t Free = 0;
  uint64_t UsedPercent = 0;

  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("path", s.Path);
    v("total", s.Total);
    v("used", s.Used);
    v("free", s.Free);
    // The camel-case key usedPercent sits beside lower-case ones; the percentage is held as an
    // unsigned integer.
    v("usedPercent", s.UsedPercent);
  }
  bool operator==(const Disk&) const = default;
};

struct VirtualMemory {
  uint64_t Total = 0;
  uint64_t Used = 0;
  uint64_t Free = 0;

  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("total", s.Total);
    v("used", s.Used);
    v("free", s.Free);
  }
  bool operator==(const VirtualMemory&) const = default;
};

// The machine that runs a service (not a target host).
struct Host {
  std::string Hostname;
  std::string OS;
  std::string Platform;
  std::string PlatformFamily;
  std::string PlatformVersion;
  std::string KernelVersion;
  std::string KernelArch;
  std::string VirtualizationSystem;
  std::string VirtualizationRole;
  std::string HostID;

  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("hostname", s.Hostname);
    v("os", s.OS);
    v("platform", s.Platform);
    v("platformFamily", s.PlatformFamily);
    v("platformVersion", s.PlatformVersion);
    v("kernelVersion", s.KernelVersion);
    v("kernelArch", s.KernelArch);
    v("virtualizationSystem", s.VirtualizationSystem);
    v("virtualizationRole", s.VirtualizationRole);
    // hostid is all lower case, unlike the camel-case keys above it.
    v("hostid", s.HostID);
  }
  bool operator==(const Host&) const = default;
};

struct CPU {
  // This member shares the struct's name, so inside the struct CPU means the member, and
  // operator== below names the type as status::CPU.
  int32_t CPU = 0;
  std::string Family;
  std::string Model;
  int32_t Cores = 0;
  std::string ModelName;
  double Mhz = 0;
  int32_t CacheSize = 0;

  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("cpu", s.CPU);
    v("family", s.Family);
    v("model", s.Model);
    v("cores", s.Cores);
    v("modelName", s.ModelName);
    v("mhz", s.Mhz);
    v("cacheSize", s.CacheSize);
  }
  bool operator==(const status::CPU&) const = default;
};

struct SystemStats {
  // Members named like their types (VirtualMemory, Host, CPU) hide those types inside the struct,
  // hence the status:: qualification on each type here.
  std::optional<status::Disk> HardDisk;
  std::optional<status::VirtualMemory> VirtualMemory;
  std::optional<status::Host> Host;
  // Each list entry is optional on its own, so one entry can be absent while others are present.
  std::vector<std::optional<status::CPU>> CPU;

  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    // HardDisk is written under disk and VirtualMemory under memory.
    v("disk", s.HardDisk);
    v("memory", s.VirtualMemory);
    v("host", s.Host);
    v("cpu", s.CPU);
  }
  bool operator==(const SystemStats&) const = default;
};

}  // namespace zelvo::model::status
