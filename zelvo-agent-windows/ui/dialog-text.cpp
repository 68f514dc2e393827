/*
 * Pure helpers behind the tray agent's dialogs that need no window. They centre a rectangle on the
 * screen, finish the MFA prompt texts with a fixed mark, and map a probe status both to its status
 * line and to whether its certificate stays.
 */
#include "zelvo-agent-windows/ui/dialog-text.h"

namespace zelvo::winagent::ui {
namespace {

std::string withEnding(std::string_view text, char ending) {
  std::string s(TrimSpace(text));
  // Trimming comes first, so an all-blank or empty text becomes only the ending ("" gives "."),
  // and a text already ending with the mark is not given a second one.
  if (s.empty() || s.back() != ending) s.push_back(ending);
  return s;
}

}  // namespace

Rect dlgSize(Rect r, int screenWidth, int screenHeight) {
  // The test is strict, so a screen exactly the dialog's size keeps the coordinate; one pixel
  // wider gives (301 - 300) / 2 = 0.
  if (screenWidth > r.width) r.x = (screenWidth - r.width) / 2;
  if (screenHeight > r.height) r.y = (screenHeight - r.height) / 2;
  return r;
}

std::string mfaInstructions(std::string_view instructions) { return withEnding(instructions, '.'); }
std::string mfaChallenge(std::string_view challenge) { return withEnding(challenge, ':'); }

std::optional<std::string_view> probeStatusText(int status) {
  switch (status) {
    case 0:
      return "";
    case 1:
      return "HTTPS connection OK";
    case 2:
      return "HTTPS with untrusted certificate";
    case 3:
      return "Plaintext connection";
    case 4:
      return "Non-HTTP server reachable";
    case 5:
      return "Connection error";
    default:
      return std::nullopt;
  }
}

// Only 0 and 1 drop the certificate; any other value keeps it, including values outside the status
// table such as 6.
bool probeKeepsCertificate(int status) { return status != 0 && status != 1; }

}  // namespace zelvo::winagent::ui
