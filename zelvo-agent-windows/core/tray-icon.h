#pragma once
// The tray icon's values as the program adds it: the icon ID, the callback
// message, the flags and the tip, which the record holds as at most 64
// UTF-16 units with their closing NUL (the size of the system's first version
// of the record). The program fills the system's own record with them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelvo::winagent {

inline constexpr size_t kTrayTipUnits = 64;
inline constexpr uint32_t kTrayIconId = 1;
inline constexpr uint32_t kTrayCallbackMessage = 0x8006;
// NIF_MESSAGE | NIF_ICON | NIF_TIP
inline constexpr uint32_t kTrayIconFlags = 7;
inline constexpr std::u16string_view kTrayTip = u"Zelvo Agent";

// The tip as the record holds it: the units with a closing NUL, cut to 64
// units (the last one then the NUL).
std::u16string trayTipUnits(std::u16string_view tip);

}  // namespace zelvo::winagent
