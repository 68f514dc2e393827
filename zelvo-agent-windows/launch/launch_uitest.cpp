#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zelvo-agent-windows/dialogs/testing/script.h"
#include "zelvo-agent-windows/launch/launch.h"

namespace zelvo::winagent {
namespace {

using ::testing::ElementsAre;

constexpr const wchar_t* kCommandsKey = L"SOFTWARE\\Ostrel\\Zelvo Agent\\ConnectCommand";

class ConnectCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { ::RegDeleteTreeW(HKEY_CURRENT_USER, kCommandsKey); }
  void TearDown() override { ::RegDeleteTreeW(HKEY_CURRENT_USER, kCommandsKey); }
  void set(const wchar_t* name, DWORD type, const std::wstring& data) {
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kCommandsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ::RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(data.c_str()),
                     static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
  }
};

TEST_F(ConnectCommandsTest, FromTheRegistryOrTheDefaults) {
  EXPECT_THAT(getConnectCommands().labels, ElementsAre("PuTTY", "PSFTP"));
  set(L"expand", REG_EXPAND_SZ, L"%SystemRoot%\\ssh.exe $TARGET");
  set(L"empty", REG_SZ, L"");
  EXPECT_THAT(getConnectCommands().labels, ElementsAre("PuTTY", "PSFTP"));
  set(L"plink", REG_SZ, L"plink.exe -load $TARGET");
  auto cmds = getConnectCommands();
  EXPECT_THAT(cmds.labels, ElementsAre("plink"));
  EXPECT_EQ(cmds.commands["plink"], "plink.exe -load $TARGET");
}

// A folder below the temporary folder, written with forward slashes: the
// form of a path that passes the target check.
std::string marker(const char* name) {
  char dir[MAX_PATH] = {};
  ::GetTempPathA(MAX_PATH, dir);
  std::string path = std::string(dir) + "zelvo-launch-" + name;
  for (auto& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}
bool exists(const std::string& path) { return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

TEST(Connect, ExitStatusesMissingProgramsAndRefusedTargets) {
  const ui::ConnectCommands cmds{{},
                                 {{"ok", "cmd.exe /C exit 0"},
                                  {"three", "cmd.exe /C exit 3"},
                                  {"missing", "no-such-client.exe $TARGET"},
                                  {"mark", "cmd.exe /C mkdir $TARGET"}}};
  EXPECT_TRUE(connect("ok", cmds, "alice@db1"));
  auto three = connect("three", cmds, "alice@db1");
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().Message(), "Failed to launch cmd.exe /C exit 3: exit status 3");
  auto missing = connect("missing", cmds, "alice@db1");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), ::testing::StartsWith("Failed to launch no-such-client.exe alice@db1: "));
  auto unknown = connect("nothing", cmds, "alice@db1");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "Invalid connect command");

  // The word "$TARGET" alone is replaced, so the target reaches the command
  // as one word; a target with a character outside the safe set starts nothing.
  const std::string made = marker("alice@db1");
  ::RemoveDirectoryA(made.c_str());
  ASSERT_TRUE(connect("mark", cmds, made));
  EXPECT_TRUE(exists(made)) << made;
  ::RemoveDirectoryA(made.c_str());
  const std::string injected = marker("injected");
  for (const std::string& target : {"x&mkdir " + injected, "x|mkdir " + injected, "x\"&mkdir " + injected,
                                    "x " + injected, "x^&mkdir " + injected, "x\r\nmkdir " + injected}) {
    auto refused = connect("mark", cmds, target);
    ASSERT_FALSE(refused) << target;
    EXPECT_EQ(refused.error().Message(), "Invalid connect command");
  }
  EXPECT_FALSE(exists(injected)) << "a refused target ran";
}

// A folder of this test's own below the temporary folder.
std::wstring folder(const wchar_t* name) {
  wchar_t dir[MAX_PATH] = {};
  ::GetTempPathW(MAX_PATH, dir);
  std::wstring path = std::wstring(dir) + name;
  ::CreateDirectoryW(path.c_str(), nullptr);
  return path;
}

// Sets the current folder and PATH for one scope.
class Surroundings {
 public:
  Surroundings(const std::wstring& current, const std::wstring& path) {
    ::GetCurrentDirectoryW(MAX_PATH, current_);
    hadPath_ = ::GetEnvironmentVariableW(L"PATH", path_, static_cast<DWORD>(std::size(path_))) > 0;
    ::SetCurrentDirectoryW(current.c_str());
    ::SetEnvironmentVariableW(L"PATH", path.c_str());
  }
  ~Surroundings() {
    ::SetCurrentDirectoryW(current_);
    ::SetEnvironmentVariableW(L"PATH", hadPath_ ? path_ : nullptr);
  }

 private:
  wchar_t current_[MAX_PATH] = {};
  wchar_t path_[32767] = {};
  bool hadPath_ = false;
};

// The client's program is looked for along PATH only: a file of its name in
// the current folder is not started.
TEST(Connect, TheClientIsFoundAlongPathOnly) {
  const std::wstring here = folder(L"zelvo-launch-current"), onPath = folder(L"zelvo-launch-path");
  const std::wstring decoy = here + L"\\zelvo-client.exe", client = onPath + L"\\zelvo-client.exe";
  // The client: a real program that ends with status 100 for one argument.
  // Copied before the current folder changes, which changes the drive that
  // the build's paths name.
  ASSERT_TRUE(::CopyFileW(ZELVO_OPEN_PROBE_W, client.c_str(), FALSE)) << ::GetLastError();
  {
    HANDLE f = ::CreateFileW(decoy.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ::WriteFile(f, "not a program", 13, &written, nullptr);
    ::CloseHandle(f);
  }
  const ui::ConnectCommands cmds{{}, {{"client", "zelvo-client.exe $TARGET"}}};
  Status found, missing;
  {
    wchar_t path[32767] = {};
    ::GetEnvironmentVariableW(L"PATH", path, static_cast<DWORD>(std::size(path)));
    Surroundings s(here, onPath + L";" + path);
    found = connect("client", cmds, "alice@db1");
  }
  {
    // Without its folder on PATH the name is not found, the current folder's file notwithstanding.
    Surroundings s(here, L"");
    missing = connect("client", cmds, "alice@db1");
  }
  ::DeleteFileW(decoy.c_str());
  ::DeleteFileW(client.c_str());
  ::RemoveDirectoryW(here.c_str());
  ::RemoveDirectoryW(onPath.c_str());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().Message(), "Failed to launch zelvo-client.exe alice@db1: exit status 100");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), ::testing::StartsWith("Failed to launch zelvo-client.exe alice@db1: "));
  EXPECT_THAT(missing.error().Message(), ::testing::Not(::testing::HasSubstr("exit status")));
}

TEST(Connect, WindowThreadServesMessagesWhileTheClientRuns) {
  int ticks = 0;
  // More steps than the client's run takes, so the script never gives up.
  std::vector<dialogs::testing::Script::Step> steps(3000, [&] { ticks++; });
  dialogs::testing::Script script(steps, 20);
  const ui::ConnectCommands cmds{{}, {{"slow", "cmd.exe /C ping -n 2 127.0.0.1 >NUL"}}};
  ASSERT_TRUE(connect("slow", cmds, "a@b"));
  EXPECT_GT(ticks, 0) << "no message was dispatched while the client ran";
}

}  // namespace
}  // namespace zelvo::winagent
