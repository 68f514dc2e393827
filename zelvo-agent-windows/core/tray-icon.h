#pragma once
// The tray-icon record as the design fixes its bytes: 828 bytes, the tip
// holding 64 UTF-16 units as in the system's first version of the record,
// the later fields at the offsets of the 32-bit layout. The 64-bit build
// passes the system's own record instead; both carry the same values.

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/secsh/wire/wire.h"

namespace zelvo::winagent {

inline constexpr uint32_t kTrayIconRecordSize = 828;
inline constexpr size_t kTrayTipUnits = 64;
inline constexpr uint32_t kTrayIconId = 1;
inline constexpr uint32_t kTrayCallbackMessage = 0x8006;
// NIF_MESSAGE | NIF_ICON | NIF_TIP
inline constexpr uint32_t kTrayIconFlags = 7;
inline constexpr std::u16string_view kTrayTip = u"Zelvo Agent";

// The tip as the record holds it: the units with a closing NUL, cut to 64
// units (the last one then the NUL).
std::u16string trayTipUnits(std::u16string_view tip);

struct TrayIconRecord {
  uint32_t window = 0;  // handle values, 32 bits wide in this layout
  uint32_t id = 0;
  uint32_t flags = 0;
  uint32_t callback_message = 0;
  uint32_t icon = 0;
  std::u16string tip;  // at most 64 units are written
};

// The 828 little-endian bytes of `record`; every field not named is zero.
secsh::Bytes encodeTrayIconRecord(const TrayIconRecord& record);

}  // namespace zelvo::winagent
