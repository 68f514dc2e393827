/*
 * Drives the real login and MFA dialogs, with the test building a Script of steps before each
 * blocking call. The steps find the open window by class name and its controls by id: fields 100
 * and 101, OK 1, Cancel 2. They type, click, press keys or post messages while the dialog's loop
 * runs. The tests check the returned credentials and answer, the field styles and the placement,
 * and that every way out other than a valid OK gives none. They also check that the window is gone
 * afterwards and that a quit message is posted again.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zelvo-agent-windows/dialogs/dialogs.h"
#include "zelvo-agent-windows/dialogs/testing/script.h"

namespace zelvo::winagent::dialogs {
namespace {

using testing::Script;
using testing::Window;

// These must match the class names that login_win32.cpp passes to showDialog.
constexpr const wchar_t* kLogin = L"ZelvoVanticUserCredentialsDialog";
constexpr const wchar_t* kMfa = L"ZelvoVanticMFADialog";

HINSTANCE instance() { return ::GetModuleHandleW(nullptr); }

TEST(LoginDialog, PlacedCentredAndReturnsTrimmedCredentials) {
  RECT placed{};
  LONG userStyle = 0, passwordStyle = 0;
  Script script({
      [&] {
        ::GetWindowRect(Window(kLogin), &placed);
        userStyle = ::GetWindowLongW(testing::Item(kLogin, 100), GWL_STYLE);
        passwordStyle = ::GetWindowLongW(testing::Item(kLogin, 101), GWL_STYLE);
      },
      [] { testing::SetText(kLogin, 100, "  alice  "); },
      [] { testing::Click(kLogin, 1); },  // no password yet: stays open
      [] { EXPECT_NE(Window(kLogin), nullptr) << "OK without a password closed the dialog"; },
      [] { testing::SetText(kLogin, 101, "\tsecret word "); },
      [] { testing::Click(kLogin, 1); },
  });
  // The server is only displayed, so any string serves here.
  auto creds = GetUserCredentials(instance(), "zelvo.example:8443");
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->Username, "alice");
  // TrimSpace removes the leading tab and the trailing blank, but keeps the inner space.
  EXPECT_EQ(creds->Password, "secret word");
  // Zero remaining steps means the dialog stayed open through the first OK, which had no password.
  EXPECT_EQ(script.Remaining(), 0u);
  EXPECT_EQ(userStyle & ES_PASSWORD, 0) << "the user name is hidden";
  EXPECT_NE(passwordStyle & ES_PASSWORD, 0) << "the password is shown as typed";
  const int sw = ::GetSystemMetrics(SM_CXSCREEN), sh = ::GetSystemMetrics(SM_CYSCREEN);
  // The frame is asked for a 300 by 180 window, so each coordinate is centred when the screen is
  // larger, and 100 otherwise.
  EXPECT_EQ(placed.left, sw > 300 ? (sw - 300) / 2 : 100);
  EXPECT_EQ(placed.top, sh > 180 ? (sh - 180) / 2 : 100);
  EXPECT_EQ(placed.right - placed.left, 300);
  EXPECT_EQ(placed.bottom - placed.top, 180);
  EXPECT_EQ(Window(kLogin), nullptr);
}

// Cancel, Escape and the close box each give none, even with both fields filled.
TEST(LoginDialog, EveryOtherWayOutGivesNone) {
  struct Case {
    const char* name;
    std::function<void()> end;
  } cases[] = {
      {"Cancel", [] { testing::Click(kLogin, 2); }},
      {"Escape", [] { testing::Key(kLogin, 100, VK_ESCAPE); }},
      {"close box", [] { ::PostMessageW(Window(kLogin), WM_CLOSE, 0, 0); }},
  };
  for (const auto& c : cases) {
    Script script({
        [] { testing::SetText(kLogin, 100, "alice"); },
        [] { testing::SetText(kLogin, 101, "secret"); },
        c.end,
    });
    EXPECT_FALSE(GetUserCredentials(instance(), "zelvo.example")) << c.name;
    EXPECT_EQ(Window(kLogin), nullptr) << c.name;
  }
  // Enter presses OK, the default button.
  Script enter({
      [] { testing::SetText(kLogin, 100, "bob"); },
      [] { testing::SetText(kLogin, 101, "pw"); },
      [] { testing::Key(kLogin, 101, VK_RETURN); },
  });
  // Enter in the password field presses OK, the default button, so real credentials come back.
  auto creds = GetUserCredentials(instance(), "zelvo.example");
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->Username, "bob");
}

TEST(MfaDialog, AnswerEchoAndTexts) {
  // The answer field must carry ES_PASSWORD exactly when echo is false.
  for (bool echo : {false, true}) {
    LONG style = 0;
    Script script({
        [&] { style = ::GetWindowLongW(testing::Item(kMfa, 100), GWL_STYLE); },
        [] { testing::Click(kMfa, 1); },  // empty answer: stays open
        [] { EXPECT_NE(Window(kMfa), nullptr); },
        [] { testing::SetText(kMfa, 100, " 123456 "); },
        [] { testing::Click(kMfa, 1); },
    });
    auto answer = GetMFAAnswer(instance(), "Enter the code from your phone", "Code", echo);
    ASSERT_TRUE(answer) << echo;
    EXPECT_EQ(answer->Answer, "123456");
    EXPECT_EQ((style & ES_PASSWORD) != 0, !echo) << echo;
  }
}

TEST(MfaDialog, CancelCloseAndQuit) {
  Script cancel({[] { testing::SetText(kMfa, 100, "1"); }, [] { testing::Click(kMfa, 2); }});
  EXPECT_FALSE(GetMFAAnswer(instance(), "", "", false));
  Script close({[] { ::PostMessageW(Window(kMfa), WM_CLOSE, 0, 0); }});
  EXPECT_FALSE(GetMFAAnswer(instance(), "", "", false));

  // A quit during the dialog ends it with no answer. The test then takes the reposted quit off the
  // queue, so it cannot end later tests, and checks its code.
  Script quit({[] { testing::SetText(kMfa, 100, "1"); }, [] { ::PostQuitMessage(7); }});
  EXPECT_FALSE(GetMFAAnswer(instance(), "i", "c", false));
  EXPECT_EQ(Window(kMfa), nullptr);
  MSG msg{};
  ASSERT_TRUE(::PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) << "the quit message was not posted again";
  EXPECT_EQ(msg.wParam, 7u);
}

}  // namespace
}  // namespace zelvo::winagent::dialogs
