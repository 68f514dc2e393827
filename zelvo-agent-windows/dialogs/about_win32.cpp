#include "lib/base/format.h"
#include "lib/version/version.h"
#include "zelvo-agent-windows/dialogs/dialogs.h"
#include "zelvo-agent-windows/dialogs/frame_internal.h"
#include "zelvo-agent-windows/w32/w32.h"

namespace zelvo::winagent::dialogs {
namespace {

using namespace internal;

struct aboutDlgState {
  std::string keyFingerprint;
  const AboutStatus* status = nullptr;
  bool dlgDone = false;
  HFONT font = nullptr;  // the OK button's, for the window's life
};

ATOM g_aboutClass = 0;

// Labels end and values start at 100; in Tahoma the widest label
// ("Server Version:") and the longest values (the release with its 40-digit
// commit, the key's fingerprint) fit whole in the 480-unit window.
constexpr int kValueLeft = 100;
constexpr int kWidth = 480;

void paintAbout(HWND window, const aboutDlgState& s, int w) {
  // Made for this paint and deleted when it ends, so repainting holds no more fonts.
  HFONT title = makeFont(28, 500), text = makeFont(16), key = makeFont(14, 500);
  PAINTSTRUCT ps{};
  HDC dc = w32::BeginPaint(window, ps);
  if (dc != nullptr) {
    if (HICON icon = programIcon()) {
      (void)w32::DrawIconEx(dc, 10, 10, icon, 0, 0, 0, nullptr, DI_NORMAL | DI_DEFAULTSIZE);
    }
    HGDIOBJ old = w32::SelectObject(dc, title);
    drawText(dc, "Zelvo Agent", {0, 10, w - 7, 42}, kFormatCentredBoth);
    w32::SelectObject(dc, text);
    drawText(dc, "Version:", {7, 50, kValueLeft, 70}, kFormatLabel);
    drawText(dc, Format("%s (%s)", version::Version(), version::GitVersion()), {kValueLeft, 50, w - 7, 70},
             kFormatLabel);
    drawText(dc, version::BuildDate(), {kValueLeft, 70, w - 7, 90}, kFormatLabel);
    drawText(dc, "Server:", {7, 90, kValueLeft, 110}, kFormatLabel);
    drawText(dc, s.status->Server, {kValueLeft, 90, w - 7, 110}, kFormatLabel);
    drawText(dc, "Server Version:", {7, 110, kValueLeft, 130}, kFormatLabel);
    drawText(dc, s.status->ServerVersion, {kValueLeft, 110, w - 7, 130}, kFormatLabel);
    drawText(dc, "Ephemeral key:", {7, 130, kValueLeft, 150}, kFormatLabel);
    w32::SelectObject(dc, key);
    drawText(dc, s.keyFingerprint, {kValueLeft, 130, w - 7, 150}, kFormatLabel);
    w32::SelectObject(dc, old);
    w32::EndPaint(window, ps);
  }
  deleteFont(title);
  deleteFont(text);
  deleteFont(key);
}

LRESULT onAboutMessage(const DialogMessage<aboutDlgState>& m) {
  aboutDlgState& s = m.state;
  const int w = w32::Width(m.rc), h = w32::Height(m.rc);
  switch (m.message) {
    case WM_CREATE:
      makeButton(m.window, Control::kButton, "OK", (w - 80) / 2, h - 39, kIdOK, s.font);
      return 0;
    case WM_PAINT:
      paintAbout(m.window, s, w);
      return 0;
    case WM_COMMAND:
      // Only OK (and Enter) ends it; Escape's Cancel does nothing.
      if (m.Clicked() == kIdOK) s.dlgDone = true;
      return 0;
    case WM_CLOSE:
      s.dlgDone = true;
      w32::DestroyWindow(m.window);
      return 0;
    default:
      return m.Default();
  }
}

}  // namespace

void ShowAbout(HINSTANCE instance, std::string_view keyFingerprint, const AboutStatus& status) {
  aboutDlgState state;
  state.keyFingerprint = std::string(keyFingerprint);
  state.status = &status;
  (void)showDialog(g_aboutClass, "ZelvoVanticAboutDialog", dialogProc<aboutDlgState, onAboutMessage>,
                   "About Zelvo Agent", kWidth, 290, instance, state, false, "Failed to register dialog class: %s\n");
}

}  // namespace zelvo::winagent::dialogs
