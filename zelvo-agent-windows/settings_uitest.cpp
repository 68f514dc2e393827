// The Settings dialog as the program opens it: the real probe, the settings
// key and the server clients, against the run's fake server, whose
// certificate the system's roots do not verify. Test finds the untrusted
// certificate and shows View, View opens the system's certificate viewer,
// and OK saves the server with its status and certificate and rebuilds the
// agent's clients for it.

#include <gtest/gtest.h>

// clang-format off
#include <windows.h>
// clang-format on

#include <string>
#include <vector>

#include "tests/fake-server/fake_server.h"
#include "zelvo-agent-windows/core/tray-agent.h"
#include "zelvo-agent-windows/dialogs/dialogs.h"
#include "zelvo-agent-windows/dialogs/testing/script.h"
#include "zelvo-agent-windows/flows/settings-agent.h"
#include "zelvo-agent-windows/registry/registry_win32.h"
#include "zelvo-agent-windows/w32/w32.h"

namespace zelvo::winagent {
namespace {

namespace ui_testing = dialogs::testing;

constexpr const wchar_t* kSettings = L"ZelvoVanticSettingsDialog";

// A visible top-level dialog box of this process other than the settings
// dialog: the certificate viewer.
HWND viewerWindow() {
  struct Search {
    HWND found = nullptr;
  } search;
  ::EnumWindows(
      [](HWND w, LPARAM out) -> BOOL {
        DWORD pid = 0;
        ::GetWindowThreadProcessId(w, &pid);
        wchar_t cls[64] = {};
        ::GetClassNameW(w, cls, 64);
        if (pid == ::GetCurrentProcessId() && ::IsWindowVisible(w) && std::wstring(cls) == L"#32770") {
          reinterpret_cast<Search*>(out)->found = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

class SettingsPath : public ::testing::Test {
 protected:
  void SetUp() override { (void)w32::RegDeleteTreeW(HKEY_CURRENT_USER, kSettingsKey); }
  void TearDown() override { (void)w32::RegDeleteTreeW(HKEY_CURRENT_USER, kSettingsKey); }
};

TEST_F(SettingsPath, TestViewAndOkAgainstAnUntrustedServer) {
  auto server = zelvo::testing::FakeServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  auto clients = makeAPIClient(kNoEndpoint, std::nullopt);
  ASSERT_TRUE(clients) << clients.error().Message();
  auto key = makeEphemeralKey(1);
  ASSERT_TRUE(key) << key.error().Message();
  TrayAgent tray(std::move(*clients), *key);
  std::vector<std::string> boxes;
  ProbeSettingsAgent agent(tray, [&](std::string_view text) { boxes.emplace_back(text); });

  const std::string host = "127.0.0.1:" + std::to_string((*server)->Port());
  bool viewShown = false;
  HWND viewer = nullptr;
  ui_testing::Script script({
                                [&] { ui_testing::SetText(kSettings, 100, host); },
                                [] { ui_testing::Click(kSettings, 101); },
                                [&] { viewShown = ::IsWindowVisible(ui_testing::Item(kSettings, 102)) != 0; },
                                [] { ui_testing::Click(kSettings, 102); },
                                // The viewer's own loop runs the steps from here until it is closed.
                                [&] {
                                  viewer = viewerWindow();
                                  if (viewer) ::PostMessageW(viewer, WM_COMMAND, IDOK, 0);
                                },
                                [] { ui_testing::Click(kSettings, 1); },
                            },
                            300);
  dialogs::SettingsDialog(::GetModuleHandleW(nullptr), agent);
  EXPECT_EQ(script.Remaining(), 0u);
  EXPECT_TRUE(viewShown) << "Test of an untrusted server hid View";
  EXPECT_NE(viewer, nullptr) << "View opened no certificate viewer";
  EXPECT_TRUE(boxes.empty()) << boxes.front();

  auto saved = CurrentUserKey(kSettingsKey, false);
  EXPECT_EQ(saved->GetString("", kValueEndpoint).value_or("?"), "https://" + host);
  EXPECT_EQ(saved->GetDWord(kValueProbeStatus).value_or(0), 2u);
  auto certificate = saved->GetBinary(kValueCertificate);
  ASSERT_TRUE(certificate) << certificate.error().Message();
  ASSERT_FALSE(certificate->empty());
  EXPECT_EQ((*certificate)[0], 0x30) << "not a DER certificate";
  EXPECT_EQ(tray.Agent().RestClient->GetBaseURL(), "https://" + host);
}

}  // namespace
}  // namespace zelvo::winagent
