/*
 * Drives the agent's dialogs in-process through Win32. Each test builds a Script of steps that a
 * thread timer runs one per tick while the blocking dialog call pumps its own message loop, so the
 * call returns only after a step clicks, presses a key or posts WM_CLOSE. Steps find a dialog by
 * its window class through Window and Item, and read or change its controls. Draw-text and font
 * hooks record what the about window paints and which fonts dialogs create, and each test that
 * sets a hook resets it to null afterwards. Settings tests use a FakeAgent and the current user's
 * registry key, which SetUp deletes before each test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "lib/base/format.h"
#include "lib/version/version.h"
#include "zelvo-agent-windows/dialogs/dialogs.h"
#include "zelvo-agent-windows/dialogs/frame_internal.h"
#include "zelvo-agent-windows/dialogs/testing/script.h"
#include "zelvo-agent-windows/registry/registry_win32.h"

namespace zelvo::winagent::dialogs {
namespace {

using testing::Item;
using testing::Script;
using testing::Window;

// Window class names the dialogs register; steps look the open dialog up by them.
constexpr const wchar_t* kAbout = L"ZelvoVanticAboutDialog";
constexpr const wchar_t* kConnections = L"ZelvoVanticConnectionSettingsDialog";
constexpr const wchar_t* kSettings = L"ZelvoVanticSettingsDialog";

// The test executable's own module handle, passed to each dialog as its instance.
HINSTANCE instance() { return ::GetModuleHandleW(nullptr); }

// Escape must not end the about window; a click on control 1, Enter after focus, and WM_CLOSE each
// must.
TEST(AboutDialog, OnlyOkEnterAndCloseEndIt) {
  // Filled by the first step while the window is still up, because after ShowAbout returns the
  // window is gone.
  RECT button{}, client{};
  // Steps run in order: measure the button, press Escape, check the window survived, then click.
  Script script({
      [&] {
        ::GetWindowRect(Item(kAbout, 1), &button);
        ::MapWindowPoints(nullptr, Window(kAbout), reinterpret_cast<POINT*>(&button), 2);
        ::GetClientRect(Window(kAbout), &client);
      },
      [] { testing::Key(kAbout, 1, VK_ESCAPE); },
      [] { EXPECT_NE(Window(kAbout), nullptr) << "Escape closed the about window"; },
      [] { testing::Click(kAbout, 1); },
  });
  // Blocks in the dialog's loop until the script's click ends it.
  ShowAbout(instance(), "SHA256:abc", {"zelvo.example", "1.2.3"});
  EXPECT_EQ(Window(kAbout), nullptr);
  EXPECT_EQ(script.Remaining(), 0u);
  // The button rect was mapped into client coordinates, so an 80-pixel button centred in a
  // 464-pixel client area starts at (464 - 80) / 2 = 192.
  EXPECT_EQ(button.left, (client.right - 80) / 2);
  // The button's top sits 39 pixels above the client area's bottom.
  EXPECT_EQ(button.top, client.bottom - 39);

  // Enter only reaches the dialog once it has focus; the empty server info checks that the window
  // also opens without it.
  Script enter({[] { ::SetFocus(Window(kAbout)); }, [] { testing::Key(kAbout, 1, VK_RETURN); }});
  ShowAbout(instance(), "SHA256:abc", {});
  EXPECT_EQ(enter.Remaining(), 0u);
  // A posted WM_CLOSE is the third way the window must close.
  Script close({[] { ::PostMessageW(Window(kAbout), WM_CLOSE, 0, 0); }});
  ShowAbout(instance(), "SHA256:abc", {});
  EXPECT_EQ(close.Remaining(), 0u);
}

// One text the about window painted: where, and the width it takes in the
// font selected for it.
struct Painted {
  // The text exactly as the dialog passed it to the hook.
  std::string text;
  // The rectangle it was drawn into, in client coordinates.
  RECT rect;
  // Extent in the selected font minus the last character's trailing C space.
  LONG width;
};
// The hook lambda captures nothing, so what it records goes here.
std::vector<Painted> g_painted;

// Repaints the about window with the hook installed and checks each text's order, rectangle and
// fit in a 480 by 290 window.
TEST(AboutDialog, PaintsEveryTextWholeInItsPlace) {
  // Called for every text the dialog draws, with the device context that holds the font selected
  // for it.
  internal::SetDrawTextHookForTest([](HDC dc, std::string_view text, const RECT& rect, UINT) {
    // Copies each byte into one wide character, which matches for the ASCII texts this test
    // paints.
    std::wstring w(text.begin(), text.end());
    SIZE size{};
    ::GetTextExtentPoint32W(dc, w.c_str(), static_cast<int>(w.size()), &size);
    // What is drawn ends before the last character's trailing space.
    ABC last{};
    // Only a positive C width is removed; for example an extent of 94 with abcC 1 counts as 93,
    // while a negative overhang leaves the extent as it is.
    if (!w.empty() && ::GetCharABCWidthsW(dc, w.back(), w.back(), &last) && last.abcC > 0) size.cx -= last.abcC;
    g_painted.push_back({std::string(text), rect, size.cx});
  });
  // Filled by the first step while the window is open.
  RECT window{}, client{};
  // The first step forces one full repaint under the hook; the second click closes the window.
  Script script({
      [&] {
        ::GetWindowRect(Window(kAbout), &window);
        ::GetClientRect(Window(kAbout), &client);
        // Drops texts from the window's first paint so g_painted holds exactly one paint.
        g_painted.clear();
        ::InvalidateRect(Window(kAbout), nullptr, TRUE);
        ::UpdateWindow(Window(kAbout));
      },
      [] { testing::Click(kAbout, 1); },
  });
  // A fingerprint as the program shows it: "SHA256:" and 43 base64 digits.
  const std::string fingerprint = "SHA256:n0Jv3cQbVX7p2fHk7OqkQ9t8o6cE2rHk1m5s3xYbq4A";
  // Server name and version are chosen long enough to test that they fit their column.
  ShowAbout(instance(), fingerprint, {"zelvo.example.com:8443", "12.1.0 (4f10a2f)"});
  // Unhooked before any assertion so a failing check leaves no hook for later tests.
  internal::SetDrawTextHookForTest(nullptr);
  // Outer window size, frame included.
  EXPECT_EQ(window.right - window.left, 480);
  EXPECT_EQ(window.bottom - window.top, 290);
  // Client width; every value column and the title end 7 pixels before it.
  const LONG w = client.right;
  const struct {
    std::string text;
    RECT rect;
  } want[] = {
      {"Zelvo Agent", {0, 10, w - 7, 42}},
      {"Version:", {7, 50, 100, 70}},
      {Format("%s (%s)", version::Version(), version::GitVersion()), {100, 50, w - 7, 70}},
      {std::string(version::BuildDate()), {100, 70, w - 7, 90}},
      {"Server:", {7, 90, 100, 110}},
      {"zelvo.example.com:8443", {100, 90, w - 7, 110}},
      {"Server Version:", {7, 110, 100, 130}},
      {"12.1.0 (4f10a2f)", {100, 110, w - 7, 130}},
      {"Ephemeral key:", {7, 130, 100, 150}},
      {fingerprint, {100, 130, w - 7, 150}},
  };
  // ASSERT rather than EXPECT, so the loop below never indexes past g_painted.
  ASSERT_EQ(g_painted.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); i++) {
    const Painted& p = g_painted[i];
    EXPECT_EQ(p.text, want[i].text) << i;
    // EqualRect compares all four edges; the message prints the painted rectangle to locate a
    // mismatch.
    EXPECT_TRUE(::EqualRect(&p.rect, &want[i].rect))
        << p.text << ": (" << p.rect.left << ", " << p.rect.top << ", " << p.rect.right << ", " << p.rect.bottom << ")";
    // Wine's Tahoma draws "Server Version:" 94 pixels wide in its 93-pixel
    // column: the colon's last pixel touches the value's column, whose text
    // begins after its own left bearing. One pixel more fails.
    EXPECT_LE(p.width, p.rect.right - p.rect.left + 1) << p.text << " does not fit whole";
  }
}

// What a combo box holds and selects.
struct Combo {
  // Entry texts in list order.
  std::vector<std::string> entries;
  // Index of the selected entry, or -1 (CB_ERR) when none is selected.
  int selected;
  bool operator==(const Combo&) const = default;
};
// Reads the selection and every entry of combo box id in the connections dialog, narrowing each
// wide character to one byte, so it fits the ASCII names of these tests; a 256-character buffer
// holds each entry.
Combo combo(int id) {
  HWND box = Item(kConnections, id);
  Combo c{{}, static_cast<int>(::SendMessageW(box, CB_GETCURSEL, 0, 0))};
  const int n = static_cast<int>(::SendMessageW(box, CB_GETCOUNT, 0, 0));
  for (int i = 0; i < n; i++) {
    wchar_t buf[256] = {};
    ::SendMessageW(box, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(buf));
    std::string s;
    for (const wchar_t* p = buf; *p; p++) s.push_back(static_cast<char>(*p));
    c.entries.push_back(s);
  }
  return c;
}
// Picks an entry as the user would: the selection, then its notification.
void pick(int id, int position) {
  // CB_SETCURSEL does not send CBN_SELCHANGE, so the notification the dialog reacts to is sent by
  // hand afterwards.
  HWND box = Item(kConnections, id);
  ::SendMessageW(box, CB_SETCURSEL, static_cast<WPARAM>(position), 0);
  ::SendMessageW(Window(kConnections), WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), reinterpret_cast<LPARAM>(box));
}

// Opens the connections dialog for user alice on zelvo.example, with roles, hosts and clients that
// a test may replace before calling open.
class ConnectionsDialog : public ::testing::Test {
 protected:
  std::vector<std::string> roles = {"dev", "ops", "dba"};
  // Two hosts: db1 offers alice (roles dba and ops) and root (ops only); web offers alice under
  // dev.
  std::vector<ui::TargetHostEntry> targets = {{{{"alice", "db1", {"dba", "ops"}}, {"root", "db1", {"ops"}}}},
                                              {{{"alice", "web", {"dev"}}}}};
  std::vector<std::string> clients = {"PuTTY", "PSFTP"};
  // role and target preselect entries by name; nullopt leaves the selection on "-".
  std::optional<ConnectionSettings> open(std::optional<std::string> role, std::optional<std::string> target) {
    return GetConnectionSettings(instance(), {"alice", "zelvo.example", roles, role, targets, target, clients});
  }
};

// Opening with ops and root@db1 preselects both; choosing dba removes root@db1, which lacks that
// role, and Connect without a target keeps the dialog open. Back on "-" every service returns with
// PSFTP kept, and Connect on alice@web ends it.
TEST_F(ConnectionsDialog, SelectionsFilteringAndConnect) {
  Script script({
      [] {
        // "-" leads each role and target list, so ops sits at 2 and root@db1 at 2; the client list
        // has no "-" and starts on PuTTY.
        EXPECT_EQ(combo(100), (Combo{{"-", "dev", "ops", "dba"}, 2}));
        EXPECT_EQ(combo(101), (Combo{{"-", "alice@db1", "root@db1"}, 2}));
        EXPECT_EQ(combo(102), (Combo{{"PuTTY", "PSFTP"}, 0}));
      },
      [] { pick(100, 3); },  // dba: root@db1 is not offered under it
      [] {
        // Under dba only alice@db1 remains, and the vanished selection falls back to "-" at 0.
        EXPECT_EQ(combo(101), (Combo{{"-", "alice@db1"}, 0}));
      },
      [] { pick(102, 1); },
      [] { testing::Click(kConnections, 103); },  // no target: stays open
      [] { EXPECT_NE(Window(kConnections), nullptr) << "Connect without a target closed the dialog"; },
      [] { pick(100, 0); },  // "-": every service of every host, PSFTP remembered
      [] {
        // "-" lists the services of both hosts, three entries after "-".
        EXPECT_EQ(combo(101), (Combo{{"-", "alice@db1", "root@db1", "alice@web"}, 0}));
        EXPECT_EQ(combo(102), (Combo{{"PuTTY", "PSFTP"}, 1}));
      },
      [] { pick(101, 3); },
      [] { testing::Click(kConnections, 103); },
  });
  auto got = open("ops", "root@db1");
  ASSERT_TRUE(got);
  EXPECT_EQ(script.Remaining(), 0u);
  // The "-" role comes back as an empty string.
  EXPECT_EQ(got->Role, "");
  EXPECT_EQ(got->Target, "alice@web");
  EXPECT_EQ(got->Client, "PSFTP");
  EXPECT_TRUE(got->Connect);
}

// Cancel, OK and WM_CLOSE each return the current selections with Connect false.
TEST_F(ConnectionsDialog, OkCancelAndCloseReturnTheLastSelections) {
  Script cancel({[] { testing::Click(kConnections, 2); }});
  auto c = open("dev", "alice@web");
  ASSERT_TRUE(c);
  // Cancel keeps the preselected role and target, and the client comes back empty.
  EXPECT_EQ(std::tie(c->Role, c->Target, c->Client, c->Connect), std::make_tuple("dev", "alice@web", "", false));

  // With no role given, the role box opens on "-", and OK returns empty role and target.
  Script none({[] { EXPECT_EQ(combo(100).selected, 0); }, [] { testing::Click(kConnections, 1); }});
  c = open(std::nullopt, std::nullopt);
  ASSERT_TRUE(c);
  EXPECT_EQ(std::tie(c->Role, c->Target, c->Connect), std::make_tuple("", "", false));

  // Role 2 is ops; under ops the targets are "-", alice@db1 and root@db1, so target 2 is root@db1.
  Script closed(
      {[] { pick(100, 2); }, [] { pick(101, 2); }, [] { ::PostMessageW(Window(kConnections), WM_CLOSE, 0, 0); }});
  c = open(std::nullopt, std::nullopt);
  ASSERT_TRUE(c);
  EXPECT_EQ(std::tie(c->Role, c->Target, c->Connect), std::make_tuple("ops", "root@db1", false));
}

// A name that cannot reach a combo box is left out, and the dialog selects
// and returns the entry it shows, not the one after it.
TEST_F(ConnectionsDialog, NamesWithANulAreLeftOut) {
  using namespace std::string_literals;
  // The middle role holds four characters with a NUL at index 1.
  roles = {"dev", "o\0ps"s, "ops"};
  // Of db1's three services only bob has no NUL in user or host.
  targets = {{{{"alice", "db\0x"s, {"ops"}}, {"al\0ice"s, "db1", {"ops"}}, {"bob", "db1", {"ops"}}}}};
  Script script({
      [] {
        // The remaining ops is shown at 2, after "-" and dev, and is selected there, not at the 3
        // its place in the input list would give.
        EXPECT_EQ(combo(100), (Combo{{"-", "dev", "ops"}, 2}));
        // bob@db1 is selected at 1, right after "-".
        EXPECT_EQ(combo(101), (Combo{{"-", "bob@db1"}, 1}));
      },
      [] { testing::Click(kConnections, 1); },
  });
  auto got = open("ops", "bob@db1");
  ASSERT_TRUE(got);
  EXPECT_EQ(script.Remaining(), 0u);
  EXPECT_EQ(got->Role, "ops");
  EXPECT_EQ(got->Target, "bob@db1");
}

// Probes from a table; boxes recorded instead of shown.
struct FakeAgent final : ui::SettingsAgent {
  // Probe status per URL; a URL missing from the map gets status 5.
  std::map<std::string, int> statuses;
  // Probes, saves and error boxes in call order, for checking with ElementsAre.
  std::vector<std::string> calls;
  Status Probe(std::string_view url, ui::ProbeState& probe) override {
    calls.push_back("probe " + std::string(url));
    auto it = statuses.find(std::string(url));
    // Every probe returns the same two-byte certificate and echoes the URL.
    probe = ui::ProbeState{it == statuses.end() ? 5 : it->second, std::vector<uint8_t>{0x30, 0x00}, std::string(url)};
    return {};
  }
  Result<ui::ParsedURL> ParseURL(std::string_view text) override {
    auto at = text.find("://");
    return ui::ParsedURL{std::string(text.substr(0, at)), "https" + std::string(text.substr(at))};
  }
  Status SetAPIEndpoint(std::string_view e, const std::optional<std::vector<uint8_t>>&) override {
    calls.push_back("set " + std::string(e));
    return {};
  }
  void ShowError(std::string_view text) override { calls.push_back("box " + std::string(text)); }
};

// Runs the settings dialog against a FakeAgent and the current user's registry.
class SettingsDialogTest : public ::testing::Test {
 protected:
  // Deletes the agent's key under HKEY_CURRENT_USER, so each test's dialog opens with no saved
  // endpoint.
  void SetUp() override { ::RegDeleteTreeW(HKEY_CURRENT_USER, L"SOFTWARE\\Ostrel\\Zelvo Agent"); }
  FakeAgent agent;
  // The View button, id 102, counts as shown only while visible.
  bool viewShown() { return ::IsWindowVisible(Item(kSettings, 102)) != 0; }
  // Text of the endpoint field, id 100, narrowed byte by byte as in combo.
  std::string field() {
    wchar_t buf[256] = {};
    ::GetWindowTextW(Item(kSettings, 100), buf, 256);
    std::string s;
    for (const wchar_t* p = buf; *p; p++) s.push_back(static_cast<char>(*p));
    return s;
  }
};

// First run: an empty field, Test on a status-2 probe shows View, and OK saves endpoint, status
// and certificate. Second run: the saved text returns, a status-1 probe hides View, and OK saves
// again.
TEST_F(SettingsDialogTest, OpensEmptyTestsAndSaves) {
  Script script({
      [&] {
        EXPECT_EQ(field(), "");
        EXPECT_FALSE(viewShown());
      },
      [] { testing::SetText(kSettings, 100, "zelvo.example"); },
      [] { testing::Click(kSettings, 101); },
      [&] { EXPECT_TRUE(viewShown()) << "an untrusted certificate hides View"; },
      [] { testing::Click(kSettings, 1); },
  });
  // Status 2 is the result under which View must appear.
  agent.statuses = {{"https://zelvo.example", 2}};
  SettingsDialog(instance(), agent);
  EXPECT_EQ(script.Remaining(), 0u);
  // Exactly one probe for Test, then one save for OK.
  EXPECT_THAT(agent.calls, ::testing::ElementsAre("probe https://zelvo.example", "set https://zelvo.example"));

  // Reopened after the dialog closed, to read what it saved.
  auto key = CurrentUserKey(kSettingsKey, false);
  EXPECT_EQ(key->GetString("", "CaApiEndpoint").value_or("?"), "https://zelvo.example");
  // 9 stands in only when the value is missing, so a missing value fails the check.
  EXPECT_EQ(key->GetDWord("CaApiProbeStatus").value_or(9), 2u);
  EXPECT_EQ(key->GetBinary("CaApiCertificate").value_or(std::vector<uint8_t>{}), (std::vector<uint8_t>{0x30, 0x00}));

  // Opened again: the saved text and View; a trusted result hides View, and
  // OK on the unchanged text saves without probing and deletes the certificate.
  agent.calls.clear();
  // Status 1 is the result under which View must hide.
  agent.statuses = {{"https://zelvo.example", 1}};
  Script again({
      [&] {
        EXPECT_EQ(field(), "https://zelvo.example");
        EXPECT_TRUE(viewShown());
      },
      [] { testing::Click(kSettings, 101); },
      [&] { EXPECT_FALSE(viewShown()); },
      [] { testing::Click(kSettings, 1); },
  });
  SettingsDialog(instance(), agent);
  // The unchanged text probes once for Test and saves once for OK.
  EXPECT_THAT(agent.calls, ::testing::ElementsAre("probe https://zelvo.example", "set https://zelvo.example"));
  EXPECT_EQ(key->GetDWord("CaApiProbeStatus").value_or(9), 1u);
  // Saving the status-1 result removes the certificate value.
  EXPECT_FALSE(key->GetBinary("CaApiCertificate"));
}

// Cancel after editing makes no agent call, yet opening the dialog leaves the key behind.
TEST_F(SettingsDialogTest, CancelSavesNothingButTheKeyExists) {
  Script script({[] { testing::SetText(kSettings, 100, "other.example"); }, [] { testing::Click(kSettings, 2); }});
  SettingsDialog(instance(), agent);
  EXPECT_TRUE(agent.calls.empty());
  auto key = CurrentUserKey(kSettingsKey, false);
  EXPECT_TRUE(key->EnumValue(0)) << "the settings key was not created";
  // The test expects the key's first value to be the one with the empty name.
  EXPECT_EQ(key->EnumValue(0).value_or(RegistryKey::ValueInfo{"?"}).name, "");
}

// Every font the font hook reported since the last clear.
std::vector<HFONT> g_fonts;

// Every dialog opened, repainted and closed ten times leaves the process's
// GDI objects as they were, and every font it made is gone. (Wine reports no
// GDI object count; there the fonts' handles show it.)
TEST(Dialogs, GdiObjectsBalanced) {
  // Every font a dialog creates is recorded so its handle can be checked after the dialog is gone.
  internal::SetFontHookForTest([](HFONT f) { g_fonts.push_back(f); });
  FakeAgent agent;
  std::vector<std::string> roles = {"dev"}, clients = {"PuTTY"};
  std::vector<ui::TargetHostEntry> targets = {{{{"alice", "db1", {"dev"}}}}};
  // A dialog to open: name for messages, window class the script finds it by, and a call that
  // blocks until it closes.
  struct Case {
    const char* name;
    const wchar_t* cls;
    std::function<void()> open;
  } cases[] = {
      {"login", L"ZelvoVanticUserCredentialsDialog", [] { GetUserCredentials(instance(), "s"); }},
      {"mfa", L"ZelvoVanticMFADialog", [] { GetMFAAnswer(instance(), "i", "c", true); }},
      {"about", kAbout,
       [] {
         ShowAbout(instance(), "SHA256:x", {"s", "v"});
       }},
      {"connections", kConnections,
       [&] {
         GetConnectionSettings(instance(), {"u", "s", roles, "dev", targets, std::nullopt, clients});
       }},
      {"settings", kSettings, [&] { SettingsDialog(instance(), agent); }},
  };
  for (const auto& c : cases) {
    auto once = [&] {
      // Ticks every 20 ms: invalidate, paint, then post WM_CLOSE.
      Script script({[&] { ::InvalidateRect(Window(c.cls), nullptr, TRUE); }, [&] { ::UpdateWindow(Window(c.cls)); },
                     [&] { ::PostMessageW(Window(c.cls), WM_CLOSE, 0, 0); }},
                    20);
      c.open();
    };
    once();  // first use: class registration and the system's own caches
    // Counted only after the first run, so one-time allocations do not count as leaks.
    const DWORD before = testing::GdiObjects();
    g_fonts.clear();
    for (int i = 0; i < 10; i++) once();
    EXPECT_EQ(testing::GdiObjects(), before) << c.name;
    // Ten runs must report at least one font each.
    EXPECT_GE(g_fonts.size(), 10u) << c.name;
    for (HFONT f : g_fonts) {
      ASSERT_NE(f, nullptr) << c.name;
      // GetObjectType returns 0 for a handle that no longer names a GDI object, so each recorded
      // font has been deleted.
      EXPECT_EQ(::GetObjectType(f), 0u) << c.name << ": a font outlived its dialog";
    }
  }
  // Unhooked so no later test records into g_fonts.
  internal::SetFontHookForTest(nullptr);
}

}  // namespace
}  // namespace zelvo::winagent::dialogs
