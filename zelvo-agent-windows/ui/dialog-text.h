#pragma once
// The texts and geometry of the tray agent's dialogs that need no window.

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/strings.h"

namespace zelvo::winagent::ui {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};
// A dialog of `r`'s size centred on a screen of `screenWidth` x `screenHeight`;
// an axis along which the dialog does not fit keeps `r`'s coordinate.
Rect dlgSize(Rect r, int screenWidth, int screenHeight);

// The MFA dialog's instructions, trimmed and ending with "."; the challenge,
// trimmed and ending with ":".
std::string mfaInstructions(std::string_view instructions);
std::string mfaChallenge(std::string_view challenge);

// The settings dialog's status line for a probe status (0 to 5), or none for
// a value outside the table, which leaves the line as it was.
std::optional<std::string_view> probeStatusText(int status);
// True when the probe's certificate stays for this status (0 and 1 drop it).
bool probeKeepsCertificate(int status);
inline constexpr std::string_view kProbeRunningText = "Testing connectivity to Zelvo server...";

}  // namespace zelvo::winagent::ui

