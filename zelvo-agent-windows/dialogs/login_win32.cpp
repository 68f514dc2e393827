/*
 * The login and MFA dialogs on the shared frame. Each state record holds the controls, the texts
 * shown and the result. Cancel and close go through endsDialog. OK trims the fields and ends the
 * dialog only when they are not blank, and only then sets credentialsValid. The public functions
 * return a value only when the dialog was shown and credentialsValid is set.
 */
#include "lib/base/diaglog.h"
#include "lib/base/strings.h"
#include "zelvo-agent-windows/dialogs/dialogs.h"
#include "zelvo-agent-windows/dialogs/frame_internal.h"
#include "zelvo-agent-windows/ui/dialog-text.h"
#include "zelvo-agent-windows/w32/w32.h"

namespace zelvo::winagent::dialogs {
namespace {

using namespace internal;

// The tests address the fields by these ids.
inline constexpr int kIdFirstField = 100;
inline constexpr int kIdSecondField = 101;

struct loginDlgState {
  HFONT font = nullptr;
  HWND hUsername = nullptr, hPassword = nullptr, hOK = nullptr, hCancel = nullptr;
  bool dlgDone = false;
  // Every exit sets dlgDone. Only a valid OK sets credentialsValid, which separates it from
  // Cancel, close and quit.
  bool credentialsValid = false;
  std::string server;
  std::string username, password;
};

struct mfaDlgState {
  HFONT font = nullptr;
  HWND hOK = nullptr, hCancel = nullptr, hAnswer = nullptr;
  bool dlgDone = false;
  bool credentialsValid = false;
  std::string instructions, challenge;
  bool echo = false;
  std::string answer;
};

ATOM g_loginClass = 0;
ATOM g_mfaClass = 0;

// OK ends the dialog once both fields hold more than blanks.
void onLoginOK(loginDlgState& s) {
  // Example: "  alice  " becomes "alice", and "\tsecret word " becomes "secret word".
  std::string user(TrimSpace(w32::WindowText(s.hUsername)));
  std::string password(TrimSpace(w32::WindowText(s.hPassword)));
  // If either field is blank, nothing changes and the dialog stays open for another try.
  if (user.empty() || password.empty()) return;
  s.username = std::move(user);
  s.password = std::move(password);
  s.credentialsValid = true;
  // Only the flag is set; runDialog destroys the window after the loop.
  s.dlgDone = true;
}

// OK ends the dialog once the answer holds more than blanks.
void onMfaOK(mfaDlgState& s) {
  std::string answer(TrimSpace(w32::WindowText(s.hAnswer)));
  if (answer.empty()) return;
  s.answer = std::move(answer);
  s.credentialsValid = true;
  s.dlgDone = true;
}

LRESULT onLoginMessage(const DialogMessage<loginDlgState>& m) {
  loginDlgState& s = m.state;
  const int w = w32::Width(m.rc);
  switch (m.message) {
    case WM_CREATE:
      // Both fields run from x 85 to w-7, with 85 + (w-92) = w-7.
      s.hUsername = makeField(m.window, Control::kField, 85, 50, w - 92, 20, kIdFirstField, s.font);
      s.hPassword = makeField(m.window, Control::kHiddenField, 85, 80, w - 92, 20, kIdSecondField, s.font);
      okAndCancel(m.window, m.rc, s.font, s.hOK, s.hCancel);
      (void)w32::SetFocus(s.hUsername);
      return 0;
    case WM_PAINT:
      paint(m.window, s.font, [&](HDC dc) {
        drawText(dc, "Server:", {7, 20, 100, 40}, kFormatLabel);
        // The server value ends at a fixed x of 293, not w-7 like the fields.
        drawText(dc, s.server, {85, 20, 293, 40}, kFormatLabel);
        drawText(dc, "Username:", {7, 50, 100, 70}, kFormatLabel);
        drawText(dc, "Password:", {7, 80, 100, 100}, kFormatLabel);
      });
      return 0;
    case WM_COMMAND:
    case WM_CLOSE:
      // endsDialog takes Cancel and close first. After that, only OK's click or Enter runs the
      // check, and other commands are ignored.
      if (!endsDialog(m.window, m.message, m.wparam, s.dlgDone) && m.Clicked() == kIdOK) onLoginOK(s);
      return 0;
    default:
      return m.Default();
  }
}

LRESULT onMfaMessage(const DialogMessage<mfaDlgState>& m) {
  mfaDlgState& s = m.state;
  const int w = w32::Width(m.rc);
  switch (m.message) {
    case WM_CREATE:
      // echo picks a plain field over the password-styled one.
      s.hAnswer = makeField(m.window, s.echo ? Control::kEchoField : Control::kHiddenField, 85, 80, w - 92, 20,
                            kIdFirstField, s.font);
      okAndCancel(m.window, m.rc, s.font, s.hOK, s.hCancel);
      (void)w32::SetFocus(s.hAnswer);
      return 0;
    case WM_PAINT:
      paint(m.window, s.font, [&](HDC dc) {
        // The instructions wrap within a 50-unit band, and drawTextEx keeps them from the
        // draw-text test hook.
        drawTextEx(dc, s.instructions, {7, 20, w - 7, 70}, kFormatWrap);
        drawText(dc, s.challenge, {7, 80, 100, 100}, kFormatLabel);
      });
      return 0;
    case WM_COMMAND:
    case WM_CLOSE:
      if (!endsDialog(m.window, m.message, m.wparam, s.dlgDone) && m.Clicked() == kIdOK) onMfaOK(s);
      return 0;
    default:
      return m.Default();
  }
}

}  // namespace

// Returns none when showDialog fails or when the dialog ended without a valid OK.
std::optional<UserCredentials> GetUserCredentials(HINSTANCE instance, std::string_view server) {
  loginDlgState state;
  state.server = std::string(server);
  if (!showDialog(g_loginClass, "ZelvoVanticUserCredentialsDialog", dialogProc<loginDlgState, onLoginMessage>,
                  "Zelvo Login", 300, 180, instance, state) ||
      !state.credentialsValid) {
    return std::nullopt;
  }
  return UserCredentials{std::move(state.username), std::move(state.password)};
}

std::optional<MFAResponse> GetMFAAnswer(HINSTANCE instance, std::string_view instructions, std::string_view challenge,
                                        bool echo) {
  mfaDlgState state;
  // Both texts go through the ui helpers before the dialog displays them.
  state.instructions = ui::mfaInstructions(instructions);
  state.challenge = ui::mfaChallenge(challenge);
  state.echo = echo;
  if (!showDialog(g_mfaClass, "ZelvoVanticMFADialog", dialogProc<mfaDlgState, onMfaMessage>, "Zelvo MFA", 300, 190,
                  instance, state) ||
      !state.credentialsValid) {
    return std::nullopt;
  }
  return MFAResponse{std::move(state.answer)};
}

}  // namespace zelvo::winagent::dialogs
