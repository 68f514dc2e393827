/*
 * Serves a Pageant request carried by WM_COPYDATA. It takes the mapping name from the message data
 * and opens the client's named file mapping. The mapping is refused unless its owner is this
 * process's user SID or default owner SID. A writable view is then mapped and its bytes are handed
 * to processMessage. Each handle, descriptor and view is released by a Releaser, in reverse order,
 * on every return.
 */
#include "zelvo-agent-windows/pageant_win32.h"

#include "lib/base/diaglog.h"
#include "zelvo-agent-windows/w32/protect.h"
#include "zelvo-agent-windows/w32/w32.h"

namespace zelvo::winagent {

namespace {

// Runs `release` when the scope ends.
template <typename F>
class Releaser {
 public:
  explicit Releaser(F f) : f_(std::move(f)) {}
  ~Releaser() { f_(); }
  // Copying is deleted so that the release runs once, at the end of the one object.
  Releaser(const Releaser&) = delete;
  Releaser& operator=(const Releaser&) = delete;

 private:
  F f_;
};

std::string sidText(PSID sid) { return sid ? w32::SID(sid).String() : "(none)"; }

// A mapping without an owner is refused like another user's.
bool ownerAllowed(PSID owner) {
  if (!owner) return false;
  const w32::UserSids& sids = w32::ProcessUserSids();
  const w32::SID sid(owner);
  // Either the process's user SID or its default owner SID is accepted; one that is absent matches
  // nothing.
  return (sids.User && sid.Equal(sids.User)) || (sids.Default && sid.Equal(sids.Default));
}

// The size of the region mapped at `view`: the mapping's whole size rounded
// up to pages, all of which the client's mapping holds.
size_t viewSize(const void* view) {
  auto info = w32::VirtualQuery(view);
  // A failed query gives 0, so processMessage then gets an empty span.
  return info ? info->RegionSize : 0;
}

}  // namespace

LRESULT copyDataRequest(const COPYDATASTRUCT* data, const PageantHandler& handler) {
  if (!data) return 0;
  // A null lpData is read as zero bytes, whatever cbData says.
  auto name = copyDataMappingName(data->dwData,
                                  ByteView(static_cast<const uint8_t*>(data->lpData), data->lpData ? data->cbData : 0));
  if (!name) return 0;

  auto mapping = w32::OpenFileMapping(FILE_MAP_ALL_ACCESS, false, *name);
  if (!mapping) {
    diag::Printf("Failed to open filemap: %v", mapping.error());
    return 0;
  }
  Releaser close_mapping([&] { (void)w32::CloseHandle(*mapping); });

  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (auto st = w32::GetSecurityInfo(*mapping, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                     nullptr, &descriptor);
      !st) {
    diag::Printf("Failed to get filemap owner: %v\n", st.error());
    return 0;
  }
  // Set up only after GetSecurityInfo succeeds, so the freed descriptor is the one it returned.
  Releaser free_descriptor([&] {
    if (descriptor) (void)w32::LocalFree(descriptor);
  });
  if (!ownerAllowed(owner)) {
    const w32::UserSids& sids = w32::ProcessUserSids();
    logInvalidOwner(sidText(owner), sidText(sids.User.Get()), sidText(sids.Default.Get()));
    return 0;
  }

  // Offset and length 0 map the whole mapping.
  auto view = w32::MapViewOfFile(*mapping, FILE_MAP_WRITE, 0, 0, 0);
  if (!view) {
    diag::Printf("MapViewOfFile failed: %s\n", view.error().Message());
    return 0;
  }
  Releaser unmap([&] { (void)w32::UnmapViewOfFile(*view); });

  std::span<uint8_t> bytes(static_cast<uint8_t*>(*view), viewSize(*view));
  if (auto st = processMessage(bytes, handler); !st) {
    diag::Printf("Failed to process message: %s\n", st.error().Message());
    return 0;
  }
  // 1 tells the client that its mapping now holds the reply.
  return 1;
}

}  // namespace zelvo::winagent
