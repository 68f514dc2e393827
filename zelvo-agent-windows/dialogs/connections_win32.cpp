/*
 * The connections dialog has three drop-down boxes for role, target and client, filled from the
 * caller's view through the ui list helpers, plus Connect, OK and Cancel. A change of role or
 * target rereads both picks and refills all three boxes, because the target list depends on the
 * role. OK keeps role and target and ends without connecting. Connect also reads the client and
 * ends only when both target and client are non-empty. Cancel and close end the dialog too, and
 * GetConnectionSettings still returns the selections then.
 */
#include "lib/base/diaglog.h"
#include "zelvo-agent-windows/dialogs/dialogs.h"
#include "zelvo-agent-windows/dialogs/frame_internal.h"
#include "zelvo-agent-windows/w32/w32.h"

namespace zelvo::winagent::dialogs {
namespace {

using namespace internal;

// Ids 1 and 2 belong to OK and Cancel, so the combo boxes and Connect start at 100.
inline constexpr int kIdRole = 100, kIdTarget = 101, kIdClient = 102, kIdConnect = 103;

struct connectionSettingsDlgState {
  HFONT font = nullptr;
  HWND hRole = nullptr, hTarget = nullptr, hClient = nullptr;
  HWND hOK = nullptr, hCancel = nullptr, hConnect = nullptr;
  bool dlgDone = false;
  std::string username, server;
  // These point into the caller's view without owning it. They must be set before the window is
  // created, because WM_CREATE fills the boxes through them with no null check.
  const std::vector<std::string>* roles = nullptr;
  const std::vector<ui::TargetHostEntry>* targets = nullptr;
  const std::vector<std::string>* clients = nullptr;
  // role and target start as the view's preselection and are reread on every role or target
  // change, on OK and on Connect. client is read only by Connect.
  std::string role, target, client;
  bool connect = false;

  // The target list is built for the current role, so every refill rebuilds it from `role`.
  void populateComboBoxes() const {
    fill(hRole, ui::roleList(*roles, role));
    fill(hTarget, ui::targetList(*targets, role, target));
    fill(hClient, ui::clientList(*clients, client));
  }
  std::string getRoleSelection() const { return selection(hRole); }
  std::string getTargetSelection() const { return selection(hTarget); }
  std::string getClientSelection() const { return selection(hClient); }

 private:
  // The box is emptied before refilling so entries never pile up. An entry that ToWide cannot
  // convert is left out.
  static void fill(HWND box, const ui::ComboList& list) {
    w32::SendMessageW(box, CB_RESETCONTENT, 0, 0);
    for (const auto& entry : list.entries) {
      auto text = w32::ToWide(entry);
      if (text) w32::SendMessageW(box, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text->c_str()));
    }
    w32::SendMessageW(box, CB_SETCURSEL, static_cast<WPARAM>(list.selected), 0);
  }
  // Only a picked entry counts: text typed into the edit part is not read.
  static std::string selection(HWND box) {
    // A failed read is logged and gives an empty string, which Connect treats as nothing picked.
    auto text = w32::GetComboBoxSelectedItemValue(box);
    if (!text) {
      diag::Printf("%s\n", text.error().Message());
      return "";
    }
    return ui::selectionValue(*text);
  }
};

ATOM g_connectionsClass = 0;

HWND makeCombo(HWND window, int x, int y, int width, int id, HFONT font) {
  auto instance = w32::GetModuleHandle("");
  // For a combo box the 200 height includes its drop-down list, so the list can open below the
  // edit part.
  auto box = w32::CreateWindowEx(
      0, "COMBOBOX", "", WS_CHILD | WS_VISIBLE | WS_BORDER | WS_VSCROLL | WS_GROUP | WS_TABSTOP | CBS_DROPDOWN, x, y,
      width, 200, window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance ? *instance : nullptr, nullptr);
  if (!box) return nullptr;
  // The font belongs to the dialog state and is deleted only after the loop ends, so the box can
  // keep using it. TRUE redraws the box with it.
  w32::SendMessageW(*box, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  return *box;
}

// The role and target boxes span x 85 to w-7 (85 + w-92). The client box is 84 narrower and ends
// at w-91, which leaves a 4-unit gap before the 80-wide Connect at w-87.
void onCreate(HWND window, connectionSettingsDlgState& s, int w, int h) {
  s.hRole = makeCombo(window, 85, 80, w - 92, kIdRole, s.font);
  s.hTarget = makeCombo(window, 85, 110, w - 92, kIdTarget, s.font);
  s.hClient = makeCombo(window, 85, 140, w - 176, kIdClient, s.font);
  s.hConnect = makeButton(window, Control::kButton, "Connect", w - 87, 140, kIdConnect, s.font);
  okAndCancel(window, RECT{0, 0, w, h}, s.font, s.hOK, s.hCancel);
  // The boxes are filled only after every control exists.
  s.populateComboBoxes();
  (void)w32::SetFocus(s.hRole);
}

void onCommand(HWND window, connectionSettingsDlgState& s, WPARAM wparam) {
  const int id = LOWORD(wparam), code = HIWORD(wparam);
  // A change in the client box refills nothing, because no list depends on it.
  if (code == CBN_SELCHANGE && (id == kIdRole || id == kIdTarget)) {
    s.role = s.getRoleSelection();
    // Both picks are read before the refill, because CB_RESETCONTENT empties the boxes.
    s.target = s.getTargetSelection();
    s.populateComboBoxes();
    return;
  }
  // Only code 0 (a click, or Enter through the dialog manager) goes on. Edit and drop-down
  // notifications stop here.
  if (code != 0) return;
  // OK leaves the window alive; runDialog destroys it once the loop sees dlgDone.
  if (id == kIdOK) {
    s.role = s.getRoleSelection();
    s.target = s.getTargetSelection();
    s.dlgDone = true;
  } else if (id == kIdConnect) {
    s.role = s.getRoleSelection();
    s.target = s.getTargetSelection();
    s.client = s.getClientSelection();
    // Without both a target and a client, Connect leaves the dialog open and nothing is flagged.
    if (!s.target.empty() && !s.client.empty()) {
      s.connect = true;
      s.dlgDone = true;
      // The window is destroyed here, and runDialog's IsWindow check then skips a second destroy.
      w32::DestroyWindow(window);
    }
  }
}

LRESULT onConnectionsMessage(const DialogMessage<connectionSettingsDlgState>& m) {
  connectionSettingsDlgState& s = m.state;
  const int w = w32::Width(m.rc);
  switch (m.message) {
    case WM_CREATE:
      onCreate(m.window, s, w, w32::Height(m.rc));
      return 0;
    case WM_PAINT:
      // Only the labels and the username and server values are drawn; the child controls paint
      // themselves.
      paint(m.window, s.font, [&](HDC dc) {
        drawText(dc, "Username:", {7, 20, 85, 40}, kFormatLabel);
        drawText(dc, s.username, {85, 20, w - 7, 40}, kFormatLabel);
        drawText(dc, "Server:", {7, 50, 85, 70}, kFormatLabel);
        drawText(dc, s.server, {85, 50, w - 7, 70}, kFormatLabel);
        drawText(dc, "Role:", {7, 80, 85, 100}, kFormatLabel);
        drawText(dc, "Target:", {7, 110, 85, 130}, kFormatLabel);
        drawText(dc, "Client:", {7, 140, 85, 160}, kFormatLabel);
      });
      return 0;
    case WM_COMMAND:
    case WM_CLOSE:
      // endsDialog always takes WM_CLOSE, and takes Cancel's click, so onCommand only sees the
      // remaining WM_COMMANDs.
      if (!endsDialog(m.window, m.message, m.wparam, s.dlgDone)) onCommand(m.window, s, m.wparam);
      return 0;
    default:
      return m.Default();
  }
}

}  // namespace

// Returns none only when showDialog fails, because the class cannot be registered or the window
// cannot be made.
std::optional<ConnectionSettings> GetConnectionSettings(HINSTANCE instance, const ConnectionsView& view) {
  connectionSettingsDlgState state;
  state.username = view.user;
  state.server = view.server;
  state.roles = &view.roles;
  state.targets = &view.targets;
  state.clients = &view.clients;
  // A missing preselection becomes an empty string, which the list helpers receive as the current
  // pick.
  state.role = view.selectedRole.value_or("");
  state.target = view.selectedTarget.value_or("");
  if (!showDialog(g_connectionsClass, "ZelvoVanticConnectionSettingsDialog",
                  dialogProc<connectionSettingsDlgState, onConnectionsMessage>, "Zelvo Connections", 300, 240, instance,
                  state)) {
    return std::nullopt;
  }
  // After Cancel or close, role and target hold the last values read, client is empty unless
  // Connect read it, and connect is true only through a successful Connect.
  return ConnectionSettings{state.role, state.target, state.client, state.connect};
}

}  // namespace zelvo::winagent::dialogs
