/*
 * Builds and applies the process's new security. It reads the token user's SID, makes a deny entry
 * for Everyone and grant entries for that user and for OWNER RIGHTS, and applies them with the
 * user as owner. getUserSID is called twice, so ProcessUserSids holds two separately owned copies
 * of the same SID. The SIDs allocated here are freed once SetEntriesInAcl has built the list, and
 * the list is freed after SetSecurityInfo.
 */
#include "zelvo-agent-windows/w32/protect.h"

#include "lib/base/diaglog.h"

namespace zelvo::w32 {
namespace {

// Closes a handle on every way out of a scope.
class HandleCloser {
 public:
  explicit HandleCloser(HANDLE h) : h_(h) {}
  ~HandleCloser() { (void)CloseHandle(h_); }
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;

 private:
  HANDLE h_;
};

// With TRUSTEE_IS_SID, ptstrName carries the SID pointer itself, so `trustee` must stay alive
// until SetEntriesInAcl has used the entry.
EXPLICIT_ACCESS_W entry(DWORD rights, ACCESS_MODE mode, const SID& trustee) {
  EXPLICIT_ACCESS_W e{};
  e.grfAccessPermissions = rights;
  e.grfAccessMode = mode;
  e.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  e.Trustee.pMultipleTrustee = nullptr;
  e.Trustee.MultipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
  e.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  e.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
  e.Trustee.ptstrName = static_cast<LPWSTR>(trustee.Get());
  return e;
}

// The OWNER RIGHTS SID, which the test reads as S-1-3-4.
Result<SID> ownerRightsSid() {
  SID_IDENTIFIER_AUTHORITY creator = SECURITY_CREATOR_SID_AUTHORITY;  // 3
  return AllocateAndInitializeSid(creator, 1, SECURITY_CREATOR_OWNER_RIGHTS_RID, 0, 0, 0, 0, 0, 0, 0);
}

}  // namespace

UserSids& ProcessUserSids() {
  static UserSids sids;
  return sids;
}

Result<SID> getUserSID() {
  auto process = OpenProcess(MAXIMUM_ALLOWED, false, GetCurrentProcessId());
  if (!process) return Fail(process.error());
  // Each closer is declared right after its open, so the handle is closed on every later return,
  // failures included.
  HandleCloser closeProcess(*process);
  auto token = OpenProcessToken(*process, TOKEN_QUERY);
  if (!token) return Fail(token.error());
  HandleCloser closeToken(*token);
  auto info = GetTokenInformation(*token, TokenUser);
  if (!info) return Fail(info.error());
  // The token information buffer is freed next, so the SID is copied out first.
  auto copy = SID(info->Info->User.Sid).Copy();
  (void)w32::LocalFree(info->Buffer);
  return copy;
}

Status setProcessACL() {
  auto user = getUserSID();
  if (!user) {
    diag::Printf("Failed to get SID for current user: %v\n", user.error().Message());
    return Fail(user.error());
  }
  ProcessUserSids().User = *user;
  auto dflt = getUserSID();
  if (!dflt) {
    diag::Printf("Failed to get default SID for current user: %v\n", dflt.error().Message());
    return Fail(dflt.error());
  }
  ProcessUserSids().Default = *dflt;
  SID_IDENTIFIER_AUTHORITY worldAuthority = SECURITY_WORLD_SID_AUTHORITY;
  auto world = AllocateAndInitializeSid(worldAuthority, 1, 0, 0, 0, 0, 0, 0, 0, 0);
  if (!world) {
    diag::Printf("Failed to allocate SID for world: %v\n", world.error().Message());
    return Fail(world.error());
  }
  auto owner = ownerRightsSid();
  if (!owner) {
    FreeSid(*world);
    diag::Printf("Failed to allocate SID for owner rights: %v\n", owner.error().Message());
    return Fail(owner.error());
  }
  // Order matters: the Everyone deny comes before the two grants, and the test expects exactly
  // this order.
  std::vector<EXPLICIT_ACCESS_W> entries = {
      entry(kProcessDeniedRights, DENY_ACCESS, *world),
      entry(kProcessGrantedRights, GRANT_ACCESS, *user),
      entry(kProcessGrantedRights, GRANT_ACCESS, *owner),
  };
  auto acl = SetEntriesInAcl(entries, nullptr);
  // SetEntriesInAcl has already built its own list, so these SIDs can be freed before its result
  // is checked.
  FreeSid(*world);
  FreeSid(*owner);
  if (!acl) {
    diag::Printf("Failed to init ACL: %v\n", acl.error().Message());
    return Fail(acl.error());
  }
  auto set =
      w32::SetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT,
                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, user->Get(), nullptr, *acl, nullptr);
  (void)w32::LocalFree(*acl);
  if (!set) {
    diag::Printf("Failed to set security info: %v\n", set.error().Message());
    return Fail(set.error());
  }
  return {};
}

}  // namespace zelvo::w32
