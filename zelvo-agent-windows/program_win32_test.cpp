// The real tray program, started as its own process: exit statuses, the
// single-instance check, a Pageant request through its window, and Exit
// removing the saved sessions it wrote.

#include <gtest/gtest.h>

// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "zelvo-agent-windows/core/putty-settings.h"
#include "zelvo-agent-windows/testclient/process-window.h"
#include "zelvo-agent-windows/w32/w32.h"

namespace zelvo::winagent {
namespace {

using namespace std::chrono_literals;

// A started agent process, ended by its handle when the test is done with it.
class Agent {
 public:
  explicit Agent(const std::wstring& args) {
    std::wstring line = L"\"" + std::wstring(ZELVO_AGENT_EXE) + L"\" " + args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    started_ = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_);
    EXPECT_TRUE(started_) << GetLastError();
  }
  ~Agent() {
    if (!started_) return;
    if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(pi_.hProcess, 99);
    CloseHandle(pi_.hThread);
    CloseHandle(pi_.hProcess);
  }
  // The exit status, or -1 when the process has not ended within `limit`.
  long exitStatus(std::chrono::milliseconds limit = 60s) {
    if (!started_ || WaitForSingleObject(pi_.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(pi_.hProcess, &code);
    return static_cast<long>(code);
  }

 private:
  bool started_ = false;
  PROCESS_INFORMATION pi_{};
};

// Polls `find` every 100 ms for at most `limit`.
template <typename F>
HWND waitFor(F find, std::chrono::milliseconds limit = 60s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (HWND w = find()) return w;
    std::this_thread::sleep_for(100ms);
  }
  return nullptr;
}

HWND agentWindow() { return FindWindowA("Pageant", "Pageant"); }

// The texts of a window's children (a message box's text is one of them).
std::vector<std::string> childTexts(HWND window) {
  std::vector<std::string> texts;
  EnumChildWindows(
      window,
      [](HWND child, LPARAM out) -> BOOL {
        char text[256] = {};
        GetWindowTextA(child, text, sizeof text);
        reinterpret_cast<std::vector<std::string>*>(out)->push_back(text);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&texts));
  return texts;
}

// One Pageant request through the agent window from a mapping owned by this
// process's user; the reply frame, or none when the result was 0.
std::optional<std::vector<uint8_t>> pageantRequest(HWND window, const std::vector<uint8_t>& body) {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<uint8_t> user(size);
  GetTokenInformation(token, TokenUser, user.data(), size, &size);
  CloseHandle(token);
  char* sid = nullptr;
  ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid);
  const std::string sddl = std::string("O:") + sid + "D:(A;;GA;;;WD)";
  LocalFree(sid);
  PSECURITY_DESCRIPTOR sd = nullptr;
  ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  std::string name = "ZelvoProgramTest" + std::to_string(GetCurrentProcessId());
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, 8192, name.c_str());
  LocalFree(sd);
  auto* view = static_cast<uint8_t*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
  const auto n = static_cast<uint32_t>(body.size());
  const uint8_t head[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  std::memcpy(view, head, 4);
  std::memcpy(view + 4, body.data(), body.size());
  COPYDATASTRUCT cds{0x804E50BA, static_cast<DWORD>(name.size() + 1), name.data()};
  DWORD_PTR result = 0;
  SendMessageTimeoutA(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_NORMAL, 60000, &result);
  std::optional<std::vector<uint8_t>> reply;
  const uint32_t length = uint32_t{view[0]} << 24 | uint32_t{view[1]} << 16 | uint32_t{view[2]} << 8 | view[3];
  if (result == 1 && length <= 8188) reply.emplace(view, view + 4 + length);
  UnmapViewOfFile(view);
  CloseHandle(mapping);
  return reply;
}

// Icon resource 1 of the program: one image each of 16, 32 and 48 pixels.
TEST(Program, CarriesItsIconAtThreeSizes) {
  HMODULE image = LoadLibraryExW(ZELVO_AGENT_EXE, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(image, nullptr) << GetLastError();
  HRSRC group = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
  ASSERT_NE(group, nullptr) << "no icon resource 1";
  const auto* dir = static_cast<const uint8_t*>(LockResource(LoadResource(image, group)));
  ASSERT_NE(dir, nullptr);
  // The group's header (reserved, type 1, count), then 14 bytes per image
  // beginning with its width and height.
  const DWORD size = SizeofResource(image, group);
  ASSERT_GE(size, 6u);
  const unsigned count = dir[4] | dir[5] << 8;
  ASSERT_EQ(size, 6 + 14 * count);
  std::vector<int> sizes;
  for (unsigned i = 0; i < count; i++) {
    const uint8_t* entry = dir + 6 + 14 * i;
    EXPECT_EQ(entry[0], entry[1]) << "a square image";
    sizes.push_back(entry[0]);
  }
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<int>{16, 32, 48}));
  FreeLibrary(image);
}

TEST(Program, OptionAndStartErrors) {
  ASSERT_EQ(agentWindow(), nullptr) << "another agent runs";
  EXPECT_EQ(Agent(L"-h").exitStatus(), 2);
  EXPECT_EQ(Agent(L"-help").exitStatus(), 2);
  EXPECT_EQ(Agent(L"-nosuch").exitStatus(), 2);
  EXPECT_EQ(Agent(L"-zelvo").exitStatus(), 2);
  // An endpoint the authorizer client cannot take ends start-up with status 1, before any window.
  EXPECT_EQ(Agent(L"-zelvo ca.example:port").exitStatus(), 1);
}

TEST(Program, SingleInstanceRequestAndExit) {
  const std::string session = std::string(kPuttySessionsKey) + "\\stale@host";
  auto stale = w32::RegCreateKeyEx(HKEY_CURRENT_USER, session, 0, "", 0, KEY_ALL_ACCESS, nullptr, nullptr);
  ASSERT_TRUE(stale);
  ASSERT_TRUE(w32::RegSetValueString(*stale, "ZelvoManaged", "true"));
  ASSERT_TRUE(w32::RegCloseKey(*stale));

  Agent agent(L"-zelvo https://127.0.0.1:9");
  HWND window = waitFor(agentWindow);
  ASSERT_NE(window, nullptr) << "the agent window did not appear";

  // Logged out, the request first opens the login dialog; once it is
  // cancelled, a message type the agent does not know gets the failure
  // reply, counted as served.
  DWORD agentProcess = 0;
  GetWindowThreadProcessId(window, &agentProcess);
  HWND dialog = nullptr;
  std::thread cancel([&dialog, agentProcess] {
    dialog = waitFor(
        [agentProcess] { return testing::ProcessWindow(agentProcess, L"ZelvoVanticUserCredentialsDialog", false); });
    if (dialog) PostMessageA(dialog, WM_CLOSE, 0, 0);
  });
  auto reply = pageantRequest(window, {99});
  cancel.join();
  EXPECT_NE(dialog, nullptr) << "no login dialog for a request while logged out";
  ASSERT_TRUE(reply);
  ASSERT_GE(reply->size(), 5u);
  EXPECT_EQ((*reply)[4], 5);
  // The system's close command is swallowed.
  SendMessageA(window, WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_EQ(agentWindow(), window);

  Agent second(L"");
  // The box may be found before its text has been laid out in it.
  HWND box = waitFor([] {
    HWND w = FindWindowA(nullptr, "Zelvo Agent Error");
    auto texts = w ? childTexts(w) : std::vector<std::string>();
    return std::find(texts.begin(), texts.end(), "SSH agent already running") != texts.end() ? w : nullptr;
  });
  ASSERT_NE(box, nullptr) << "no error box saying \"SSH agent already running\" for the second instance";
  PostMessageA(box, WM_COMMAND, IDOK, 0);
  EXPECT_EQ(second.exitStatus(), 0);

  // Exit, sent with low bits set, which the menu commands ignore.
  PostMessageA(window, WM_COMMAND, 0x1F, 0);
  EXPECT_EQ(agent.exitStatus(), 0);
  EXPECT_EQ(agentWindow(), nullptr);
  auto gone = w32::RegGetValueString(HKEY_CURRENT_USER, session, "ZelvoManaged");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), w32::ErrFileNotFound());
}

}  // namespace
}  // namespace zelvo::winagent
