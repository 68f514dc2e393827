/*
 * Runs the endpoint settings dialog. SettingsDialog registers the window class, opens the current
 * user's settings key, loads the saved endpoint and probe result through ui::loadSettings, then
 * creates the window and runs its loop until frame.Done is set. settingsDlgState is the window's
 * state and also the ui::SettingsView through which ui::settingsTest and ui::settingsOK show
 * probing and refresh the window. Test probes the field's text, View opens the probed certificate,
 * and OK ends the dialog only when ui::settingsOK succeeds. The key stays open from Init until
 * Uninit.
 */
#include "lib/base/diaglog.h"
#include "lib/base/format.h"
#include "zelvo-agent-windows/dialogs/dialogs.h"
#include "zelvo-agent-windows/dialogs/frame_internal.h"
#include "zelvo-agent-windows/registry/registry_win32.h"
#include "zelvo-agent-windows/ui/dialog-text.h"
#include "zelvo-agent-windows/w32/certificates.h"
#include "zelvo-agent-windows/w32/w32.h"

namespace zelvo::winagent::dialogs {
namespace {

using namespace internal;

// Control ids for the endpoint field, Test and View.
inline constexpr int kIdEndpoint = 100, kIdTest = 101, kIdView = 102;

struct settingsDlgState final : ui::SettingsView {
  DlgState frame;
  ui::ProbeState probe;
  std::string status;
  std::string apiEndpoint;
  HWND hApiEndpoint = nullptr, hTest = nullptr, hView = nullptr, hOK = nullptr, hCancel = nullptr;
  // Opened by Init and released by Uninit; onCommand uses it for OK in between.
  std::unique_ptr<RegistryKey> hreg;
  HWND window = nullptr;
  ui::SettingsAgent* agent = nullptr;

  void Init() {
    frame.Init();
    // Opened as the dialog starts, so the key exists even when the user cancels.
    hreg = CurrentUserKey(kSettingsKey, true);
  }
  // The key is released before the frame.
  void Uninit() {
    hreg.reset();
    frame.Uninit();
  }
  // ui::updateView decides from the probe result and status text whether View shows.
  void UpdateView() { w32::ShowWindow(hView, ui::updateView(probe, status) ? SW_SHOW : SW_HIDE); }
  void repaint() {
    (void)w32::InvalidateRect(window, nullptr, true);
    w32::UpdateWindow(window);
  }

  // UpdateWindow paints at once instead of waiting for the message loop, so the running text shows
  // before the probe starts.
  void ShowProbing() override {
    status = ui::kProbeRunningText;
    w32::ShowWindow(hView, SW_HIDE);
    repaint();
  }
  void Refresh() override {
    UpdateView();
    repaint();
  }
};

ATOM g_settingsClass = 0;

// Opens the system certificate viewer on the DER bytes; a failure goes to the user through
// agent.ShowError.
void viewCertificate(HWND window, const std::vector<uint8_t>& der, ui::SettingsAgent& agent) {
  auto shown = cryptuiapi::ViewCertificate(der.data(), static_cast<DWORD>(der.size()), window, "Certificate");
  if (!shown) agent.ShowError(Format("Failed to create certificate context: %v\n", shown.error()));
}

// Sets start and end of the selection both to the text length, so the caret sits after the saved
// endpoint.
void onCreate(HWND window, settingsDlgState& s, int w, int h) {
  s.window = window;
  s.hApiEndpoint = makeField(window, Control::kField, 100, 20, 175, 20, kIdEndpoint, s.frame.Font);
  s.hTest = makeButton(window, Control::kButton, "Test", 285, 20, kIdTest, s.frame.FontSmall, 40, 20);
  s.hView = makeButton(window, Control::kButton, "View", 285, 50, kIdView, s.frame.FontSmall, 40, 20);
  okAndCancel(window, RECT{0, 0, w, h}, s.frame.Font, s.hOK, s.hCancel);
  (void)w32::SetWindowText(s.hApiEndpoint, s.apiEndpoint);
  const auto end = static_cast<LPARAM>(w32::SendMessageW(s.hApiEndpoint, WM_GETTEXTLENGTH, 0, 0));
  w32::SendMessageW(s.hApiEndpoint, EM_SETSEL, static_cast<WPARAM>(end), end);
  (void)w32::SetFocus(s.hApiEndpoint);
  s.UpdateView();
}

void onCommand(settingsDlgState& s, int id) {
  switch (id) {
    case kIdTest:
      ui::settingsTest(w32::WindowText(s.hApiEndpoint), s.probe, *s.agent, s);
      return;
    case kIdView:
      if (s.probe.Certificate) viewCertificate(s.window, *s.probe.Certificate, *s.agent);
      return;
    case kIdOK:
      // Done is set only when settingsOK returns true, so a failed save leaves the dialog open.
      if (ui::settingsOK(w32::WindowText(s.hApiEndpoint), s.probe, *s.hreg, *s.agent, s)) s.frame.Done = true;
      return;
    default:
      return;
  }
}

// WM_COMMAND and WM_CLOSE go to endsDialog first, and only if it does not end the dialog does
// onCommand act on the clicked id.
LRESULT onSettingsMessage(const DialogMessage<settingsDlgState>& m) {
  settingsDlgState& s = m.state;
  switch (m.message) {
    case WM_CREATE:
      onCreate(m.window, s, w32::Width(m.rc), w32::Height(m.rc));
      return 0;
    case WM_PAINT:
      paint(m.window, s.frame.Font, [&](HDC dc) {
        drawText(dc, "Zelvo Server:", {20, 20, 100, 40}, kFormatLabel);
        drawText(dc, s.status, {0, 50, 350, 70}, kFormatCentred);
      });
      return 0;
    case WM_COMMAND:
    case WM_CLOSE:
      if (!endsDialog(m.window, m.message, m.wparam, s.frame.Done)) onCommand(s, m.Clicked());
      return 0;
    default:
      return m.Default();
  }
}

}  // namespace

// If the class cannot be registered, the function returns with no window shown.
void SettingsDialog(HINSTANCE instance, ui::SettingsAgent& agent) {
  if (!registerDialogClass(g_settingsClass, "ZelvoVanticSettingsDialog",
                           dialogProc<settingsDlgState, onSettingsMessage>, true))
    return;
  settingsDlgState state;
  state.agent = &agent;
  state.Init();
  state.probe = ui::loadSettings(*state.hreg, state.apiEndpoint);
  auto window = createDialog("ZelvoVanticSettingsDialog", "Zelvo Settings", 350, 200, instance, &state);
  // On failure the error is logged and the key released before returning.
  if (!window) {
    diag::Printf("Failed to create dialog: %v\n", window.error());
    state.Uninit();
    return;
  }
  runDialog(*window, state.frame.Done);
  state.Uninit();
}

}  // namespace zelvo::winagent::dialogs
