/*
 * Tests the layer against the live system: error values and their texts, text conversion, SIDs,
 * the process token, modules, memory and mappings, and window, menu, message and combo-box
 * wrappers on a hidden window. It also covers certificate helpers and the directory that bound
 * libraries come from. Several checks compare against the system called directly, such as
 * FormatMessageW and GetModuleHandleW, rather than through the layer. Identity checks rely on
 * LastError returning one value per code while ErrorOf makes a new value on every call.
 */
#include "zelvo-agent-windows/w32/w32.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/base/diaglog.h"
#include "zelvo-agent-windows/w32/bindings_internal.h"
#include "zelvo-agent-windows/w32/certificates.h"

namespace zelvo::w32 {
namespace {

// The system's own text for a code, asked here directly.
std::string systemText(DWORD code) {
  wchar_t buf[256];
  // FormatMessageW returns 0 when the system has no text for the code, and that case yields an
  // empty string.
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0, buf, 256, nullptr);
  if (n == 0) return {};
  std::string text = FromWide(std::wstring_view(buf, n));
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.erase(0, 1);
  return text;
}

TEST(Errors, StatusCodes) {
  EXPECT_EQ(ErrorOf(ERROR_FILE_NOT_FOUND), ErrFileNotFound());
  EXPECT_EQ(ErrFileNotFound().Message(), "File not found");

  const std::string denied = systemText(ERROR_ACCESS_DENIED);
  ASSERT_FALSE(denied.empty());
  EXPECT_EQ(ErrorToString(ERROR_ACCESS_DENIED), denied);
  EXPECT_EQ(ErrorOf(ERROR_ACCESS_DENIED).Message(), denied + " (0x5)");
  // Two ErrorOf calls for the same code are different values even though their texts match.
  EXPECT_FALSE(ErrorOf(ERROR_ACCESS_DENIED) == ErrorOf(ERROR_ACCESS_DENIED));
  // The code is appended in lowercase hex without padding: 234 prints as 0xea.
  EXPECT_EQ(ErrorOf(ERROR_MORE_DATA).Message(), systemText(ERROR_MORE_DATA) + " (0xea)");
}

TEST(Errors, CodeWithoutSystemText) {
  const DWORD code = 0x2000ABCD;
  // The assert first confirms that the system really has no text for this code, so the fallback
  // wording is what gets compared.
  ASSERT_TRUE(systemText(code).empty());
  EXPECT_EQ(ErrorToString(code), "Windows error 0x2000abcd");
  EXPECT_EQ(ErrorOf(code).Message(), "Windows error 0x2000abcd (0x2000abcd)");
}

TEST(Errors, LastErrorsAreOneValuePerCode) {
  EXPECT_EQ(LastError(ERROR_ACCESS_DENIED), LastError(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(LastError(ERROR_ACCESS_DENIED) == LastError(ERROR_INVALID_HANDLE));
  EXPECT_EQ(LastError(ERROR_INVALID_HANDLE).Message(), systemText(ERROR_INVALID_HANDLE));

  // Closing a made-up handle fails, and the Status carries the shared LastError value for
  // ERROR_INVALID_HANDLE.
  auto closed = CloseHandle(reinterpret_cast<HANDLE>(0x12345678));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), LastError(ERROR_INVALID_HANDLE));
}

TEST(Text, WideConversion) {
  EXPECT_EQ(WCharPtrToString(nullptr), "");
  EXPECT_EQ(WCharPtrToString(L"abc"), "abc");
  // A UTF-16 surrogate pair must become one four-byte UTF-8 sequence, not two separate three-byte
  // ones.
  EXPECT_EQ(WCharPtrToString(L"\xd83d\xdd11"), "\xf0\x9f\x94\x91");
  auto w = ToWide("\xc3\xa9");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(*w, L"\u00e9");
  // A NUL inside the text is refused rather than truncating the text there.
  EXPECT_FALSE(ToWide(std::string("a\0", 2)).has_value());
  // Texts with a NUL never reach the system.
  EXPECT_FALSE(MessageBox(nullptr, std::string("a\0b", 3), "t", MB_OK).has_value());
}

TEST(Sids, WorldSidTextCopyAndEquality) {
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  // World authority with one subauthority 0 gives S-1-1-0.
  auto sid = AllocateAndInitializeSid(world, 1, 0, 0, 0, 0, 0, 0, 0, 0);
  ASSERT_TRUE(sid.has_value()) << sid.error().Message();
  EXPECT_EQ(sid->String(), "S-1-1-0");
  auto copy = sid->Copy();
  ASSERT_TRUE(copy.has_value());
  // Copy allocates new memory, so the pointers differ while Equal still holds.
  EXPECT_NE(copy->Get(), sid->Get());
  EXPECT_TRUE(copy->Equal(*sid));
  EXPECT_EQ(copy->String(), "S-1-1-0");

  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  // NT authority with the local-system RID gives S-1-5-18.
  auto system = AllocateAndInitializeSid(nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0);
  ASSERT_TRUE(system.has_value());
  EXPECT_FALSE(system->Equal(*sid));
  EXPECT_EQ(system->String(), "S-1-5-18");

  // The copy goes back with LocalFree and the allocated SIDs with FreeSid, matching how each was
  // made.
  EXPECT_TRUE(LocalFree(copy->Get()).has_value());
  FreeSid(*sid);
  FreeSid(*system);
}

TEST(Sids, UnconvertibleSidPrintsNone) {
  // Revision 9 is no SID revision the system knows.
  alignas(8) BYTE bogus[16] = {9, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  // SID only wraps the stack buffer, and String falls back to "(none)" when the conversion fails.
  EXPECT_EQ(SID(bogus).String(), "(none)");
}

TEST(Token, UserOfTheProcessToken) {
  auto token = OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY);
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  auto info = GetTokenInformation(*token, TokenUser);
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->InfoClass, TokenUser);
  // Info is the start of Buffer, so freeing Buffer releases the record too.
  EXPECT_EQ(static_cast<const void*>(info->Info), info->Buffer);
  const std::string text = SID(info->Info->User.Sid).String();
  EXPECT_EQ(text.rfind("S-1-5-", 0), 0u) << text;
  EXPECT_TRUE(LocalFree(info->Buffer).has_value());

  auto other = GetTokenInformation(*token, TokenGroups);
  ASSERT_FALSE(other.has_value());
  // TokenGroups is class 2, and the class is refused only after the size query has succeeded.
  EXPECT_EQ(other.error().Message(), "InfoClass 2 not implemented yet");
  EXPECT_TRUE(CloseHandle(*token).has_value());
}

TEST(Memory, ModuleAllocationAndMissingMapping) {
  auto self = GetModuleHandle("");
  ASSERT_TRUE(self.has_value());
  // An empty name must match the system's null-name lookup of the program's own module.
  EXPECT_EQ(*self, ::GetModuleHandleW(nullptr));
  auto missing = GetModuleHandle("no-such-module.dll");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), LastError(ERROR_MOD_NOT_FOUND));

  auto mem = LocalAlloc(LPTR, 64);
  ASSERT_TRUE(mem.has_value());
  // LPTR memory is zero-filled, checked here at the last byte of the 64.
  EXPECT_EQ(static_cast<const BYTE*>(*mem)[63], 0);
  EXPECT_TRUE(LocalFree(*mem).has_value());

  auto mapping = OpenFileMapping(FILE_MAP_ALL_ACCESS, false, "ZelvoNoSuchMapping");
  ASSERT_FALSE(mapping.has_value());
  EXPECT_EQ(mapping.error(), LastError(ERROR_FILE_NOT_FOUND));
  // A missing mapping reports through LastError, so it is not the ErrFileNotFound value that
  // ErrorOf gives for status codes.
  EXPECT_FALSE(mapping.error() == ErrFileNotFound());
}

TEST(Memory, NamedMappingOpenedAndMapped) {
  // The mapping is created directly, and only opening it goes through the layer.
  HANDLE made = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"ZelvoBindingsMapping");
  ASSERT_NE(made, nullptr);
  auto mapping = OpenFileMapping(FILE_MAP_ALL_ACCESS, false, "ZelvoBindingsMapping");
  ASSERT_TRUE(mapping.has_value()) << mapping.error().Message();
  // Size 0 maps the whole 4096-byte section.
  auto view = MapViewOfFile(*mapping, FILE_MAP_WRITE, 0, 0, 0);
  ASSERT_TRUE(view.has_value());
  static_cast<char*>(*view)[0] = 'z';
  EXPECT_TRUE(UnmapViewOfFile(*view).has_value());
  // The second unmap fails because the view no longer exists.
  EXPECT_FALSE(UnmapViewOfFile(*view).has_value());
  EXPECT_TRUE(CloseHandle(*mapping).has_value());
  ::CloseHandle(made);
}

// A hidden top-level window of a class of the test's own.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = ::DefWindowProcW;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"ZelvoBindingsTest";
    auto atom = RegisterClassEx(wc);
    // Every fixture instance registers the same class, so an existing registration is accepted.
    ASSERT_TRUE(atom.has_value() || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS);
    auto w = CreateWindowEx(0, "ZelvoBindingsTest", "start", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                            wc.hInstance, nullptr);
    ASSERT_TRUE(w.has_value()) << w.error().Message();
    window_ = *w;
  }
  void TearDown() override {
    // Restores the normal window-data bindings even when a test stopped inside its loop.
    internal::HideWindowLongPtrForTest(false);
    if (window_ != nullptr) w32::DestroyWindow(window_);
  }
  HWND window_ = nullptr;
};

TEST_F(WindowTest, TextAndLookup) {
  EXPECT_EQ(WindowText(window_), "start");
  // A three-byte UTF-8 character checks the round trip through the window's UTF-16 title.
  ASSERT_TRUE(SetWindowText(window_, "Zelvo \xe2\x82\xac").has_value());
  EXPECT_EQ(WindowText(window_), "Zelvo \xe2\x82\xac");
  auto found = FindWindow("ZelvoBindingsTest", "Zelvo \xe2\x82\xac");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, window_);
  EXPECT_FALSE(FindWindow("ZelvoBindingsTest", "other").has_value());

  auto rect = GetClientRect(window_);
  ASSERT_TRUE(rect.has_value());
  EXPECT_EQ(Width(*rect), rect->right - rect->left);
  EXPECT_EQ(Height(*rect), rect->bottom - rect->top);
}

TEST_F(WindowTest, WindowDataWithAndWithoutPointerSizedFunctions) {
  // Runs once with the pointer-sized window-data functions available and once with them hidden, so
  // both paths store and read the same way.
  for (bool hide : {false, true}) {
    internal::HideWindowLongPtrForTest(hide);
    auto first = SetWindowPtr(window_, GWLP_USERDATA, 0x1234);
    EXPECT_EQ(first.lastError, 0u);
    auto got = GetWindowPtr(window_, GWLP_USERDATA);
    ASSERT_TRUE(got.has_value()) << hide;
    EXPECT_EQ(*got, 0x1234);
    auto second = SetWindowPtr(window_, GWLP_USERDATA, 0);
    EXPECT_EQ(second.previous, 0x1234);
    // After 0 is stored, the read is expected to fail, so a stored zero reads as a failure.
    EXPECT_FALSE(GetWindowPtr(window_, GWLP_USERDATA).has_value()) << hide;
  }
}

TEST_F(WindowTest, MessagesPostedAndPeeked) {
  ASSERT_TRUE(PostMessage(window_, WM_USER + 7, 3, 4).has_value());
  MSG msg{};
  ASSERT_TRUE(PeekMessage(msg, window_, WM_USER + 7, WM_USER + 7, PM_REMOVE));
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER + 7));
  EXPECT_EQ(msg.wParam, 3u);
  // PM_REMOVE took the only matching message, so a second peek finds none.
  EXPECT_FALSE(PeekMessage(msg, window_, WM_USER + 7, WM_USER + 7, PM_REMOVE));
  ASSERT_TRUE(PostMessage(window_, WM_USER + 8, 0, 0).has_value());
  auto got = GetMessage(msg, window_, WM_USER + 8, WM_USER + 8);
  ASSERT_TRUE(got.has_value());
  // True because the message is not the quit message.
  EXPECT_TRUE(*got);
}

TEST_F(WindowTest, MenuDefaultItem) {
  HMENU menu = CreatePopupMenu();
  ASSERT_NE(menu, nullptr);
  ASSERT_TRUE(AppendMenu(menu, MF_STRING, 11, "About").has_value());
  ASSERT_TRUE(AppendMenu(menu, MF_STRING, 12, "Exit").has_value());
  // A fresh menu has no default item, which reads as a failure.
  EXPECT_FALSE(GetMenuDefaultItem(menu, false, 0).has_value());
  // With byPosition false, 11 is a command id, and the same id comes back.
  ASSERT_TRUE(SetMenuDefaultItem(menu, 11, false).has_value());
  auto item = GetMenuDefaultItem(menu, false, 0);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(*item, 11u);
  ::DestroyMenu(menu);
}

TEST_F(WindowTest, ComboBoxItems) {
  auto box = CreateWindowEx(0, "COMBOBOX", "", CBS_DROPDOWNLIST | WS_CHILD, 0, 0, 100, 200, window_, nullptr,
                            ::GetModuleHandleW(nullptr), nullptr);
  ASSERT_TRUE(box.has_value()) << box.error().Message();
  // An empty box answers CB_ERR, and each getter maps that to ErrComboBox.
  EXPECT_EQ(GetComboBoxSelectedItem(*box).error(), ErrComboBox());
  EXPECT_EQ(GetComboBoxSelectedItemValue(*box).error(), ErrComboBox());
  EXPECT_EQ(GetComboBoxItemValue(*box, 0).error(), ErrComboBox());

  const std::wstring longItem(300, L'q');
  ::SendMessageW(*box, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(L"first"));
  ::SendMessageW(*box, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(longItem.c_str()));
  ::SendMessageW(*box, CB_SETCURSEL, 1, 0);
  // A 300-unit item checks that the length is read and the whole value comes back, not a truncated
  // one.
  auto len = GetComboBoxItemValueLength(*box, 1);
  ASSERT_TRUE(len.has_value());
  EXPECT_EQ(*len, 300);
  auto value = GetComboBoxSelectedItemValue(*box);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, std::string(300, 'q'));
  auto first = GetComboBoxItemValue(*box, 0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "first");
}

std::vector<uint8_t> testCertificate() {
  std::ifstream in(ZELVO_TEST_CERTIFICATE, std::ios::binary);
  // A missing file gives an empty vector, which the test's assert reports along with the path.
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Certificates, ContextOfOneDerCertificate) {
  const std::vector<uint8_t> der = testCertificate();
  ASSERT_FALSE(der.empty()) << ZELVO_TEST_CERTIFICATE;
  auto ctx = wincrypt::CertificateContext(der.data(), static_cast<DWORD>(der.size()));
  ASSERT_TRUE(ctx) << ctx.error().Message();
  EXPECT_EQ((*ctx)->dwCertEncodingType, static_cast<DWORD>(X509_ASN_ENCODING));
  EXPECT_EQ(std::vector<uint8_t>((*ctx)->pbCertEncoded, (*ctx)->pbCertEncoded + (*ctx)->cbCertEncoded), der);
  wincrypt::CertFreeCertificateContext(*ctx);
  // A null context is accepted by the free call.
  wincrypt::CertFreeCertificateContext(nullptr);

  const uint8_t notDer[] = {0x30, 0x03, 0x02, 0x01};
  auto bad = wincrypt::CertificateContext(notDer, sizeof notDer);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().Message().empty());
  auto viewed = cryptuiapi::ViewCertificate(notDer, sizeof notDer, nullptr, "Certificate");
  ASSERT_FALSE(viewed);
  // Both helpers fail on the same four bytes with one shared error value, since errors come one
  // per system code.
  EXPECT_EQ(viewed.error(), bad.error()) << "one error value per system code";
}

TEST(Certificates, ViewerRefusesOtherContextKinds) {
  // Diagnostics must go to stderr so the refusal line can be captured.
  diag::SetDiscard(false);
  const struct {
    cryptuiapi::ViewContext context;
    const char* line;
  } cases[] = {
      {reinterpret_cast<const CRL_CONTEXT*>(uintptr_t{0x10}), "Unsupported context: *wincrypt.CRL_CONTEXT"},
      {reinterpret_cast<const CTL_CONTEXT*>(uintptr_t{0x10}), "Unsupported context: *wincrypt.CTL_CONTEXT"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(cryptuiapi::CryptUIDlgViewContext(c.context, nullptr, "Certificate")) << c.line;
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
  }
}

std::string moduleFile(HMODULE module) {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(module, path, MAX_PATH);
  return FromWide(path);
}

// Case-insensitive prefix followed by a separator, so folder C:\a does not match C:\ab\x.dll.
bool inFolder(const std::string& file, const std::string& folder) {
  return file.size() > folder.size() && _strnicmp(file.c_str(), folder.c_str(), folder.size()) == 0 &&
         (file[folder.size()] == '\\' || file[folder.size()] == '/');
}

// cryptui.dll, which nothing in this program imports, has a decoy of that
// name beside the program: an ordinary load takes the decoy, the layer the
// system directory's library.
TEST(Bindings, LibrariesComeFromTheSystemDirectory) {
  wchar_t system[MAX_PATH];
  ASSERT_GT(::GetSystemDirectoryW(system, MAX_PATH), 0u);
  wchar_t self[MAX_PATH];
  ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  std::string beside = FromWide(self);
  beside.resize(beside.find_last_of("\\/"));
  // If cryptui.dll were already loaded, a later load would just reuse that copy and prove nothing
  // about where the layer loads from.
  ASSERT_EQ(::GetModuleHandleW(L"cryptui.dll"), nullptr) << "cryptui.dll was loaded before the test";

  // Loads from beside the program to see whether this system would take the decoy at all.
  HMODULE decoy = ::LoadLibraryExW(L"cryptui.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
  ASSERT_NE(decoy, nullptr) << ::GetLastError();
  const bool decoyTaken = inFolder(moduleFile(decoy), beside);
  ::FreeLibrary(decoy);
  // Skipped when the system substitutes its own library, because then the decoy cannot be hit.
  if (!decoyTaken) GTEST_SKIP() << "this system loads its own cryptui.dll even from beside the program";
  // The decoy must be unloaded again, so SystemLibrary makes a fresh load.
  ASSERT_EQ(::GetModuleHandleW(L"cryptui.dll"), nullptr);

  HMODULE bound = internal::SystemLibrary(internal::Library::kCryptui);
  ASSERT_NE(bound, nullptr);
  EXPECT_TRUE(inFolder(moduleFile(bound), FromWide(system))) << moduleFile(bound);
  // A real export resolves in the system library, while an unknown name in user32 gives null.
  EXPECT_NE(internal::Lookup(internal::Library::kCryptui, "CryptUIDlgViewContext"), nullptr);
  EXPECT_EQ(internal::Lookup(internal::Library::kUser32, "NoSuchFunctionAnywhere"), nullptr);
}

}  // namespace
}  // namespace zelvo::w32
