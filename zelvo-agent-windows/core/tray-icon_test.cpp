/*
 * Checks trayTipUnits on empty, nearly full, exactly full, long and inner-NUL tips. Each result
 * must have the expected size and a single NUL at its end, and the program's own tip must gain
 * only its NUL.
 */
#include "zelvo-agent-windows/core/tray-icon.h"

#include <gtest/gtest.h>

namespace zelvo::winagent {
namespace {

TEST(TrayIconTip, CutToSixtyFourUnitsWithItsNul) {
  const struct {
    std::u16string text;
    size_t units;
  } cases[] = {{u"", 1},
               {std::u16string(63, u'a'), 64},
               {std::u16string(64, u'a'), 64},
               {std::u16string(200, u'a'), 64},
               {std::u16string(u"Zel\0vo", 6), 4}};  // an inner NUL ends the tip
  for (const auto& c : cases) {
    const std::u16string units = trayTipUnits(c.text);
    EXPECT_EQ(units.size(), c.units) << c.text.size();
    EXPECT_EQ(units.back(), u'\0') << c.text.size();
    // find returns the first NUL, so equality with size()-1 proves no NUL sits earlier.
    EXPECT_EQ(units.find(u'\0'), units.size() - 1) << c.text.size();
  }
  EXPECT_EQ(trayTipUnits(kTrayTip), std::u16string(u"Zelvo Agent\0", 12));
}

}  // namespace
}  // namespace zelvo::winagent
