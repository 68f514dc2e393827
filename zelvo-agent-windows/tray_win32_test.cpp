// The tray agent's Windows side in-process: the Pageant channel over named
// mappings that this test owns (or that others own), and the saved sessions
// over the current user's registry of the test prefix.

#include <gtest/gtest.h>

// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <string>
#include <vector>

#include "lib/base/diaglog.h"
#include "lib/base/format.h"
#include "zelvo-agent-windows/core/putty-settings.h"
#include "zelvo-agent-windows/pageant_win32.h"
#include "zelvo-agent-windows/registry/registry_win32.h"
#include "zelvo-agent-windows/tray_win32.h"
#include "zelvo-agent-windows/w32/protect.h"
#include "zelvo-agent-windows/w32/w32.h"

namespace zelvo::winagent {
namespace {

// kDefault creates the mapping with no security descriptor. kSelf makes the process user its
// owner, and kForeign makes a fixed other SID its owner.
enum class Owner { kDefault, kSelf, kForeign };

// A named mapping made by the test, as a Pageant client makes it.
class Mapping {
 public:
  // serial_ together with the process id gives each mapping a distinct name, so mappings made one
  // after another in a loop never collide.
  Mapping(size_t size, Owner owner) : name_(Format("ZelvoTestMapping%d-%d", GetCurrentProcessId(), ++serial_)) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (owner != Owner::kDefault) {
      const std::string sid =
          owner == Owner::kSelf ? w32::ProcessUserSids().User.String() : "S-1-5-21-1004336348-1177238915-682003330-501";
      // The DACL grants generic all to everyone, so only the owner varies between cases and the
      // agent can always open the mapping.
      const std::string sddl = "O:" + sid + "D:(A;;GA;;;WD)";
      EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr));
      sa.lpSecurityDescriptor = sd;
    }
    handle_ = CreateFileMappingA(INVALID_HANDLE_VALUE, sd ? &sa : nullptr, PAGE_READWRITE, 0, static_cast<DWORD>(size),
                                 name_.c_str());
    // The descriptor is needed only by CreateFileMappingA, so it is freed right after.
    if (sd) LocalFree(sd);
    EXPECT_NE(handle_, nullptr) << GetLastError();
    // A size of zero maps the whole mapping.
    view_ = static_cast<uint8_t*>(MapViewOfFile(handle_, FILE_MAP_WRITE, 0, 0, 0));
    size_ = size;
  }
  ~Mapping() {
    UnmapViewOfFile(view_);
    CloseHandle(handle_);
  }

  // Writes a request whose length field is `length` and whose body is `length` bytes of 0x42 (as far as they fit).
  void request(uint32_t length) {
    // The length is written big-endian. The body is cut to the mapping's room: a 4096-byte mapping
    // with length 8000 gets 4092 bytes of 0x42. sent_ records the whole view so that unchanged()
    // can detect any write by the agent.
    const uint8_t head[4] = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
    std::memcpy(view_, head, 4);
    std::memset(view_ + 4, 0x42, std::min<size_t>(length, size_ - 4));
    sent_.assign(view_, view_ + size_);
  }
  bool unchanged() const { return std::equal(sent_.begin(), sent_.end(), view_); }
  // Sends the copy-data request naming this mapping (with its NUL unless told otherwise).
  LRESULT send(const PageantHandler& handler, uint64_t id = kAgentCopyDataId, bool nul = true) {
    // dwData carries the id and lpData the mapping's name. cbData counts the NUL only when nul is
    // set; without it the agent fails to open the mapping.
    COPYDATASTRUCT cds{static_cast<ULONG_PTR>(id), static_cast<DWORD>(name_.size() + (nul ? 1 : 0)), name_.data()};
    return copyDataRequest(&cds, handler);
  }
  // OwnerRule reads this to learn whether the system gave a default-made mapping an owner.
  bool hasOwner() const {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    (void)w32::GetSecurityInfo(handle_, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                               &sd);
    const bool has = owner != nullptr;
    if (sd) LocalFree(sd);
    return has;
  }
  const uint8_t* view() const { return view_; }

 private:
  static inline int serial_ = 0;
  std::string name_;
  HANDLE handle_ = nullptr;
  uint8_t* view_ = nullptr;
  size_t size_ = 0;
  std::vector<uint8_t> sent_;
};

// Replies with a frame of `reply_size` bytes (a length field and 0x77s).
PageantHandler replyOf(size_t reply_size, int* served = nullptr) {
  // The login-check callable is null because these tests call only the message path. replyOf(5)
  // gives {0,0,0,1,0x77}: a length field of size minus 4, then 0x77 bytes.
  return {nullptr, [=](secsh::Reader) -> Result<Bytes> {
            if (served) ++*served;
            Bytes reply(reply_size, 0x77);
            const uint32_t rest = static_cast<uint32_t>(reply_size - 4);
            reply[0] = uint8_t(rest >> 24), reply[1] = uint8_t(rest >> 16), reply[2] = uint8_t(rest >> 8);
            reply[3] = uint8_t(rest);
            return reply;
          }};
}

class Channel : public ::testing::Test {
 protected:
  // The process SIDs are filled once, with Default set to a copy of User. That is why OwnerRule
  // expects the same SID on both log lines.
  static void SetUpTestSuite() {
    w32::UserSids& sids = w32::ProcessUserSids();
    if (sids.User) return;
    auto user = w32::getUserSID();
    ASSERT_TRUE(user) << user.error().Message();
    sids.User = *user;
    auto copy = user->Copy();
    ASSERT_TRUE(copy);
    sids.Default = *copy;
  }
  // The diagnostic log is kept, not discarded, so that logOf can capture it from stderr.
  void SetUp() override { diag::SetDiscard(false); }

  // Runs `f` with the diagnostic log captured and returns the log.
  template <typename F>
  std::string logOf(F f) {
    ::testing::internal::CaptureStderr();
    f();
    return ::testing::internal::GetCapturedStderr();
  }
};

// For each case, a served request gets the 5-byte reply and a refused one leaves the mapping byte
// for byte as sent, with the handler never called. 8192 fits an 8196-byte mapping exactly (4 +
// 8192), and 8193 is one byte over. 0xFFFFFFFF must be refused rather than wrap. 8000 against 4096
// shows that the mapping's size bounds the request.
TEST_F(Channel, RequestBounds) {
  struct Case {
    size_t mapping;
    uint32_t length;
    LRESULT result;
  } cases[] = {{8196, 8192, 1}, {8196, 8193, 0}, {8196, 0xFFFFFFFF, 0}, {4096, 8000, 0}, {4096, 100, 1}};
  for (const Case& c : cases) {
    Mapping m(c.mapping, Owner::kSelf);
    m.request(c.length);
    int served = 0;
    std::string log = logOf([&] { EXPECT_EQ(m.send(replyOf(5, &served)), c.result) << c.mapping << " " << c.length; });
    // result is 0 or 1, so it doubles as the expected number of handler calls.
    EXPECT_EQ(served, c.result);
    if (c.result == 0) {
      EXPECT_TRUE(m.unchanged());
      EXPECT_NE(log.find("Failed to process message: Too long message\n"), std::string::npos) << log;
    } else {
      EXPECT_EQ(std::vector<uint8_t>(m.view(), m.view() + 5), (std::vector<uint8_t>{0, 0, 0, 1, 0x77}));
    }
  }
}

// A reply exactly the mapping's size fills it to the last byte. One byte more is refused and
// nothing is written.
TEST_F(Channel, ReplyBounds) {
  {
    Mapping m(8192, Owner::kSelf);
    m.request(10);
    EXPECT_EQ(m.send(replyOf(8192)), 1);
    EXPECT_EQ(m.view()[8191], 0x77);
  }
  {
    Mapping m(4096, Owner::kSelf);
    m.request(10);
    std::string log = logOf([&] { EXPECT_EQ(m.send(replyOf(4097)), 0); });
    EXPECT_TRUE(m.unchanged());
    EXPECT_NE(log.find("Failed to process message: Too long reply message\n"), std::string::npos) << log;
  }
}

// Both refusals come before the handler runs, so served stays 0 across the two sends. 0x804E50BB
// is just an id other than kAgentCopyDataId.
TEST_F(Channel, IdentifierAndName) {
  Mapping m(4096, Owner::kSelf);
  m.request(1);
  int served = 0;
  std::string log = logOf([&] { EXPECT_EQ(m.send(replyOf(5, &served), 0x804E50BB), 0); });
  EXPECT_NE(log.find("Invalid data ID: 804e50bb"), std::string::npos) << log;
  log = logOf([&] { EXPECT_EQ(m.send(replyOf(5, &served), kAgentCopyDataId, false), 0); });
  EXPECT_NE(log.find("Failed to open filemap: "), std::string::npos) << log;
  EXPECT_EQ(served, 0);
  EXPECT_TRUE(m.unchanged());
}

// A mapping owned by the process user is served. A foreign owner is refused, and the log names the
// mapping's owner, the user SID and the default SID.
TEST_F(Channel, OwnerRule) {
  const std::string user = w32::ProcessUserSids().User.String();
  {
    Mapping m(4096, Owner::kSelf);
    m.request(1);
    EXPECT_EQ(m.send(replyOf(5)), 1);
  }
  {
    Mapping m(4096, Owner::kForeign);
    m.request(1);
    std::string log = logOf([&] { EXPECT_EQ(m.send(replyOf(5)), 0); });
    EXPECT_TRUE(m.unchanged());
    for (std::string line : {std::string("Message from invalid user\n"),
                             std::string("mapOwner:    S-1-5-21-1004336348-1177238915-682003330-501\n"),
                             "userSID:     " + user + "\n", "defaultSID:  " + user + "\n"}) {
      EXPECT_NE(log.find(line), std::string::npos) << line << " in " << log;
    }
  }
  {
    // Made without a security descriptor: the system's default owner, which
    // some systems leave out; a missing owner is refused like a foreign one.
    Mapping m(4096, Owner::kDefault);
    m.request(1);
    // The expected result follows whatever owner the system gave the mapping.
    const bool has_owner = m.hasOwner();
    std::string log = logOf([&] { EXPECT_EQ(m.send(replyOf(5)), has_owner ? 1 : 0); });
    if (!has_owner) {
      EXPECT_NE(log.find("mapOwner:    (none)\n"), std::string::npos) << log;
    }
  }
}

// A popup request that arrives while the tray menu is open (here from a timer
// that the menu's own loop runs) opens no second menu: the first one stays
// marked as open until its tracking returns.
HWND g_menuWindow = nullptr;
// These are globals because the timer callback is a captureless lambda converted to a TIMERPROC.
bool g_markedInside = false;
int g_menuTicks = 0;

// Uses agentWndProc directly with a one-item menu. The thread timer fires from the menu's modal
// loop. The first tick sends a second popup request, which must return at once while
// menuInProgress is still true. The second tick closes the menu with EndMenu, so the outer
// SendMessageW returns.
TEST(TrayMenu, SecondPopupRequestWhileTheMenuIsOpenIsIgnored) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = agentWndProc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = L"ZelvoTrayMenuTest";
  ASSERT_NE(::RegisterClassExW(&wc), 0);
  g_menuWindow = ::CreateWindowExW(0, L"ZelvoTrayMenuTest", L"menu test", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                   wc.hInstance, nullptr);
  ASSERT_NE(g_menuWindow, nullptr);
  Program& p = program();
  // program()'s menu is replaced for the test and reset to null at its end.
  p.systrayMenu = ::CreatePopupMenu();
  ::AppendMenuW(p.systrayMenu, MF_STRING, 0x20, L"&About");
  const UINT_PTR timer = ::SetTimer(nullptr, 0, 200, [](HWND, UINT, UINT_PTR id, DWORD) {
    if (++g_menuTicks == 1) {
      ::SendMessageW(g_menuWindow, 0x8007, 20, 20);
      // The flag is read after the nested request returns. Had that request tracked its own menu,
      // popupMenu would have cleared the flag on its way out.
      g_markedInside = program().menuInProgress;
    } else {
      ::KillTimer(nullptr, id);
      ::EndMenu();
    }
  });
  ASSERT_NE(timer, 0u);
  ::SendMessageW(g_menuWindow, 0x8007, 10, 10);  // returns once the menu has ended
  ::KillTimer(nullptr, timer);
  // At least two ticks show that the timer ran inside the menu's loop and that EndMenu was
  // reached.
  EXPECT_GE(g_menuTicks, 2) << "the menu's loop ran no timer";
  EXPECT_TRUE(g_markedInside) << "the second request tracked a menu of its own";
  EXPECT_FALSE(p.menuInProgress);
  ::DestroyMenu(p.systrayMenu);
  p.systrayMenu = nullptr;
  ::DestroyWindow(g_menuWindow);
  ::UnregisterClassW(L"ZelvoTrayMenuTest", wc.hInstance);
}

// The saved sessions over the test prefix's own registry.
class SavedSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    // The Sessions key is deleted before and after each test, so every test starts with no
    // sessions.
    diag::SetDiscard(true);
    (void)w32::RegDeleteTreeW(HKEY_CURRENT_USER, kPuttySessionsKey);
  }
  void TearDown() override { (void)w32::RegDeleteTreeW(HKEY_CURRENT_USER, kPuttySessionsKey); }
  std::string path(std::string_view session) { return std::string(kPuttySessionsKey) + "\\" + std::string(session); }
};

TEST_F(SavedSessions, WrittenReadBackAndCleared) {
  Registry& reg = CurrentUserRegistry();
  // Clearing with no Sessions key at all reports ErrRegistryFileNotFound instead of succeeding.
  EXPECT_EQ(clearZelvoSessionRegistry(reg).error(), ErrRegistryFileNotFound());

  agent::TargetHost host;
  // The session name is user@host with the port kept. A blank in the user becomes %20 in the key
  // name.
  host.TargetServices = {{"", "db1:2222", "alice", {}, {}}, {"", "ext1/10.0.0.5:022", "dom user", {}, {}}};
  ASSERT_TRUE(initZelvoSessionRegistry(reg, {host}));
  EXPECT_EQ(w32::RegGetValueString(HKEY_CURRENT_USER, path("alice@db1:2222"), "Hostname").value_or("?"), "db1");
  EXPECT_EQ(w32::RegGetValueDWord(HKEY_CURRENT_USER, path("alice@db1:2222"), "PortNumber").value_or(0), 2222u);
  // Hostname drops the port, and the port text 022 is stored as 18, so a leading zero is read as
  // octal.
  EXPECT_EQ(w32::RegGetValueString(HKEY_CURRENT_USER, path("dom%20user@ext1/10.0.0.5:022"), "Hostname").value_or("?"),
            "ext1/10.0.0.5");
  EXPECT_EQ(w32::RegGetValueDWord(HKEY_CURRENT_USER, path("dom%20user@ext1/10.0.0.5:022"), "PortNumber").value_or(0),
            18u);
  // ZelvoManaged marks the sessions that the agent wrote.
  EXPECT_EQ(w32::RegGetValueString(HKEY_CURRENT_USER, path("alice@db1:2222"), "ZelvoManaged").value_or("?"), "true");

  // Saved from PuTTY: it has a Font and stays.
  auto saved = w32::RegOpenKeyExW(HKEY_CURRENT_USER, path("alice@db1:2222"), 0, KEY_ALL_ACCESS);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(w32::RegSetValueString(*saved, "Font", "Consolas"));
  ASSERT_TRUE(w32::RegCloseKey(*saved));

  // Clearing keeps the session that now has a Font and deletes the other, whose read then fails
  // with ErrFileNotFound.
  ASSERT_TRUE(clearZelvoSessionRegistry(reg));
  EXPECT_TRUE(w32::RegGetValueString(HKEY_CURRENT_USER, path("alice@db1:2222"), "Hostname"));
  auto gone = w32::RegGetValueString(HKEY_CURRENT_USER, path("dom%20user@ext1/10.0.0.5:022"), "Hostname");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), w32::ErrFileNotFound());
}

}  // namespace
}  // namespace zelvo::winagent
