/*
 * Builds the tip as the record holds it: the text before any NUL, one closing NUL, and at most
 * kTrayTipUnits units.
 */
#include "zelvo-agent-windows/core/tray-icon.h"

namespace zelvo::winagent {

std::u16string trayTipUnits(std::u16string_view tip) {
  std::u16string out(tip.substr(0, tip.find(u'\0')));
  out.push_back(u'\0');
  // Example: 200 units plus the NUL make 201, which are cut to 64, and the 64th unit is
  // overwritten with NUL. That leaves 63 text units.
  if (out.size() > kTrayTipUnits) {
    out.resize(kTrayTipUnits);
    out.back() = u'\0';
  }
  return out;
}

}  // namespace zelvo::winagent
