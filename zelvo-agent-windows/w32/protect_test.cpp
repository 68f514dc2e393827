#include "zelvo-agent-windows/w32/protect.h"

#include <gtest/gtest.h>
// clang-format off
#include <windows.h>
#include <aclapi.h>
// clang-format on

#include <string>
#include <vector>

#include "lib/base/format.h"

namespace zelvo::w32 {
namespace {

// Runs the open probe against this process; its exit status (0: opened).
DWORD probeOpen(DWORD access) {
  wchar_t hex[16];
  swprintf(hex, 16, L"%lx", static_cast<unsigned long>(access));
  std::wstring cmd =
      L"\"" + std::wstring(ZELVO_OPEN_PROBE_W) + L"\" " + std::to_wstring(::GetCurrentProcessId()) + L" " + hex;
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    ADD_FAILURE() << "probe not started: " << ::GetLastError();
    return 0xFFFFFFFF;
  }
  DWORD status = 0xFFFFFFFF;
  if (::WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0) {
    ::GetExitCodeProcess(pi.hProcess, &status);
  } else {
    ADD_FAILURE() << "probe did not end";
    ::TerminateProcess(pi.hProcess, 1);
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return status;
}

struct Ace {
  BYTE type;
  DWORD mask;
  std::string sid;
};

// The entries of an access list, in their order.
std::vector<Ace> aces(PACL acl) {
  std::vector<Ace> out;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* p = nullptr;
    if (!::GetAce(acl, i, &p)) break;
    auto* header = static_cast<ACE_HEADER*>(p);
    // Allowed and denied entries share their layout.
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(p);
    out.push_back({header->AceType, ace->Mask, SID(&ace->SidStart).String()});
  }
  return out;
}

// The rights that Windows' access rules grant a token of `user` (and
// Everyone) that owns the object: entries are read in order, a right denied
// before it is granted stays denied, and the owner is granted READ_CONTROL and
// WRITE_DAC implicitly unless the list has an OWNER RIGHTS entry.
DWORD effectiveRights(const std::vector<Ace>& list, const std::string& user, bool owner) {
  DWORD granted = 0, denied = 0;
  bool ownerRightsEntry = false;
  for (const auto& a : list) ownerRightsEntry |= a.sid == "S-1-3-4";
  if (owner && !ownerRightsEntry) granted |= READ_CONTROL | WRITE_DAC;
  for (const auto& a : list) {
    const bool applies = a.sid == user || a.sid == "S-1-1-0" || (owner && a.sid == "S-1-3-4");
    if (!applies) continue;
    if (a.type == ACCESS_DENIED_ACE_TYPE) denied |= a.mask & ~granted;
    if (a.type == ACCESS_ALLOWED_ACE_TYPE) granted |= a.mask & ~denied;
  }
  return granted;
}

TEST(ProcessProtection, ListOwnerAndSids) {
  ASSERT_TRUE(setProcessACL().has_value());
  const auto& sids = ProcessUserSids();
  ASSERT_TRUE(sids.User);
  ASSERT_TRUE(sids.Default);
  EXPECT_NE(sids.User.Get(), sids.Default.Get());
  EXPECT_TRUE(sids.User.Equal(sids.Default));
  const std::string user = sids.User.String();

  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(w32::GetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT,
                                   OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl,
                                   nullptr, &sd)
                  .has_value());
  EXPECT_EQ(SID(owner).String(), user);
  ASSERT_NE(dacl, nullptr);
  const auto list = aces(dacl);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].type, ACCESS_DENIED_ACE_TYPE);
  EXPECT_EQ(list[0].mask, 0x000C0BFAu);
  EXPECT_EQ(list[0].sid, "S-1-1-0");
  EXPECT_EQ(list[1].type, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(list[1].mask, 0x00001405u);
  EXPECT_EQ(list[1].sid, user);
  EXPECT_EQ(list[2].type, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(list[2].mask, 0x00001405u);
  EXPECT_EQ(list[2].sid, "S-1-3-4");

  // The owner gets what the user entry grants and nothing more: no WRITE_DAC.
  const DWORD rights = effectiveRights(list, user, true);
  EXPECT_EQ(rights, 0x00001405u);
  EXPECT_EQ(rights & WRITE_DAC, 0u);
  // Without the OWNER RIGHTS entry the owner could rewrite the list.
  EXPECT_NE(effectiveRights({list[0], list[1]}, user, true) & WRITE_DAC, 0u);
  ::LocalFree(sd);
}

TEST(ProcessProtection, OtherProcessesOfTheUserAreDenied) {
  // Before protection the probe opens this process for memory reading.
  ASSERT_EQ(probeOpen(PROCESS_VM_READ), 0u);
  ASSERT_TRUE(setProcessACL().has_value());
  struct Case {
    const char* name;
    DWORD access;
    DWORD status;
  } cases[] = {
      {"VM_READ", PROCESS_VM_READ, ERROR_ACCESS_DENIED},
      {"VM_WRITE", PROCESS_VM_WRITE, ERROR_ACCESS_DENIED},
      {"VM_OPERATION", PROCESS_VM_OPERATION, ERROR_ACCESS_DENIED},
      {"CREATE_THREAD", PROCESS_CREATE_THREAD, ERROR_ACCESS_DENIED},
      {"DUP_HANDLE", PROCESS_DUP_HANDLE, ERROR_ACCESS_DENIED},
      {"SUSPEND_RESUME", PROCESS_SUSPEND_RESUME, ERROR_ACCESS_DENIED},
      {"QUERY_INFORMATION", PROCESS_QUERY_INFORMATION, 0},
      {"QUERY_LIMITED_INFORMATION", PROCESS_QUERY_LIMITED_INFORMATION, 0},
      {"TERMINATE", PROCESS_TERMINATE, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(probeOpen(c.access), c.status) << c.name;
}

TEST(ProcessProtection, UserSidIsTheTokenUser) {
  auto sid = getUserSID();
  ASSERT_TRUE(sid.has_value()) << sid.error().Message();
  HANDLE token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  BYTE buf[256];
  DWORD size = 0;
  ASSERT_TRUE(::GetTokenInformation(token, TokenUser, buf, sizeof(buf), &size));
  ::CloseHandle(token);
  EXPECT_TRUE(::EqualSid(sid->Get(), reinterpret_cast<TOKEN_USER*>(buf)->User.Sid));
  EXPECT_EQ(::LocalFree(sid->Get()), nullptr);
}

}  // namespace
}  // namespace zelvo::w32
