// Opens one of the tray agent's dialogs with sample data and closes it after
// a few seconds, so that a script can capture it on a display:
//   zelvo-dialogs-showcase.exe login|mfa|settings|connections|about
// The settings dialog shows what the current user's settings key holds; the
// screenshot script fills it first. Nothing is saved and no server is asked.

// clang-format off
#include <windows.h>
// clang-format on

#include <cstdio>
#include <string>

#include "zelvo-agent-windows/dialogs/dialogs.h"

namespace {

using namespace zelvo::winagent;

// Answers a probe with an untrusted certificate and saves nothing.
struct SampleAgent final : ui::SettingsAgent {
  zelvo::Status Probe(std::string_view url, ui::ProbeState& probe) override {
    probe = {2, std::vector<uint8_t>{0x30, 0x00}, std::string(url)};
    return {};
  }
  zelvo::Result<ui::ParsedURL> ParseURL(std::string_view) override { return zelvo::Fail("not saved here"); }
  zelvo::Status SetAPIEndpoint(std::string_view, const std::optional<std::vector<uint8_t>>&) override { return {}; }
  void ShowError(std::string_view) override {}
};

void CALLBACK quit(HWND, UINT, UINT_PTR, DWORD) { ::PostQuitMessage(0); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zelvo-dialogs-showcase login|mfa|settings|connections|about\n");
    return 2;
  }
  const std::string which = argv[1];
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  // The tray program's own icon, resource 1 of this program too.
  dialogs::SetProgramIcon(::LoadIconW(instance, MAKEINTRESOURCEW(1)));
  ::SetTimer(nullptr, 0, 6000, quit);
  if (which == "login") {
    dialogs::GetUserCredentials(instance, "zelvo.example.com:8443");
  } else if (which == "mfa") {
    dialogs::GetMFAAnswer(instance, "A code was sent to the phone number ending in 42", "Code", false);
  } else if (which == "settings") {
    SampleAgent agent;
    dialogs::SettingsDialog(instance, agent);
  } else if (which == "connections") {
    std::vector<std::string> roles = {"developers", "operations", "database-admins"};
    std::vector<ui::TargetHostEntry> targets = {{{{"alice", "db1.example.com", {"operations", "database-admins"}},
                                                  {"root", "db1.example.com", {"operations"}}}},
                                                {{{"alice", "web.example.com", {"developers"}}}}};
    std::vector<std::string> clients = {"PuTTY", "PSFTP"};
    dialogs::GetConnectionSettings(instance, {"alice@example.com", "zelvo.example.com:8443", roles, "operations",
                                              targets, "root@db1.example.com", clients});
  } else if (which == "about") {
    dialogs::ShowAbout(instance, "SHA256:n0Jv3cQbVX7p2fHk7OqkQ9t8o6cE2rHk1m5s3xYbq4A",
                       {"zelvo.example.com:8443", "12.1.0 (4f10a2f)"});
  } else {
    std::fprintf(stderr, "unknown dialog %s\n", which.c_str());
    return 2;
  }
  return 0;
}
