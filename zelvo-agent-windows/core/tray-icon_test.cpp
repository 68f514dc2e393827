#include "zelvo-agent-windows/core/tray-icon.h"

#include <gtest/gtest.h>

namespace zelvo::winagent {
namespace {

uint32_t at32(const secsh::Bytes& b, size_t offset) {
  return uint32_t{b[offset]} | uint32_t{b[offset + 1]} << 8 | uint32_t{b[offset + 2]} << 16 |
         uint32_t{b[offset + 3]} << 24;
}

TEST(TrayIconRecord, FieldsAtTheirOffsetsAndTheRestZero) {
  const secsh::Bytes b = encodeTrayIconRecord(
      {0x00010203, kTrayIconId, kTrayIconFlags, kTrayCallbackMessage, 0x0A0B0C0D, trayTipUnits(kTrayTip)});
  ASSERT_EQ(b.size(), 828u);
  const struct {
    size_t offset;
    uint32_t value;
  } fields[] = {{0, 828}, {4, 0x00010203}, {8, 1}, {12, 7}, {16, 0x8006}, {20, 0x0A0B0C0D}};
  for (const auto& f : fields) EXPECT_EQ(at32(b, f.offset), f.value) << f.offset;
  // "Zelvo Agent" and its NUL as UTF-16LE from offset 24.
  const std::string tip = "Zelvo Agent";
  for (size_t i = 0; i < tip.size(); ++i) {
    EXPECT_EQ(b[24 + 2 * i], tip[i]) << i;
    EXPECT_EQ(b[25 + 2 * i], 0) << i;
  }
  // State, StateMask, Info, TimeoutVersion, InfoTitle, InfoFlags, the GUID and
  // BalloonIcon: all zero, up to the record's end.
  for (size_t i = 24 + 2 * tip.size(); i < b.size(); ++i) ASSERT_EQ(b[i], 0) << i;
}

TEST(TrayIconRecord, TipCutToSixtyFourUnitsWithItsNul) {
  const struct {
    std::u16string text;
    size_t units;
  } cases[] = {
      {u"", 1}, {std::u16string(63, u'a'), 64}, {std::u16string(64, u'a'), 64}, {std::u16string(200, u'a'), 64}};
  for (const auto& c : cases) {
    const std::u16string units = trayTipUnits(c.text);
    EXPECT_EQ(units.size(), c.units) << c.text.size();
    EXPECT_EQ(units.back(), u'\0') << c.text.size();
    const secsh::Bytes b = encodeTrayIconRecord({0, 0, 0, 0, 0, units});
    // The unit after the tip's 64 is State, which stays zero.
    EXPECT_EQ(at32(b, 152), 0u);
    EXPECT_EQ(b[24 + 2 * (units.size() - 1)], 0);
  }
}

}  // namespace
}  // namespace zelvo::winagent
