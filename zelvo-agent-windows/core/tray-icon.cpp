#include "zelvo-agent-windows/core/tray-icon.h"

#include <algorithm>

namespace zelvo::winagent {

namespace {

constexpr size_t kTipOffset = 24;

void put32(secsh::Bytes& out, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::u16string trayTipUnits(std::u16string_view tip) {
  std::u16string out(tip.substr(0, tip.find(u'\0')));
  out.push_back(u'\0');
  if (out.size() > kTrayTipUnits) {
    out.resize(kTrayTipUnits);
    out.back() = u'\0';
  }
  return out;
}

secsh::Bytes encodeTrayIconRecord(const TrayIconRecord& record) {
  secsh::Bytes out(kTrayIconRecordSize, 0);
  put32(out, 0, kTrayIconRecordSize);
  put32(out, 4, record.window);
  put32(out, 8, record.id);
  put32(out, 12, record.flags);
  put32(out, 16, record.callback_message);
  put32(out, 20, record.icon);
  const size_t units = std::min(record.tip.size(), kTrayTipUnits);
  for (size_t i = 0; i < units; ++i) {
    out[kTipOffset + 2 * i] = static_cast<uint8_t>(record.tip[i]);
    out[kTipOffset + 2 * i + 1] = static_cast<uint8_t>(record.tip[i] >> 8);
  }
  return out;
}

}  // namespace zelvo::winagent
