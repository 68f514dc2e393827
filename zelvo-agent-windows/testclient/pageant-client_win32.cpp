// A Pageant client for tests: puts one request into a file mapping of its
// own, sends WM_COPYDATA naming it to the agent window and prints what came
// back. Its options reach the channel's edge cases that real clients never
// produce: another identifier, a name without its NUL, a mapping with another
// owner or none, a length field that does not match the body, a small view.
//
//   zelvo-pageant-client [-id N] [-size N] [-length N] [-no-nul]
//       [-owner default|self|foreign] [-name NAME] [-class CLASS] BODYHEX
//
// Output: "result: N" (the message's result), then "reply: HEX" with the
// reply frame when the result is 1 and the frame's length field fits the
// mapping, else "reply: (none)"; "mapping: unchanged" when the bytes that
// were sent are still there. Status 0 when the message was sent, 1 when the
// window was not found or the mapping could not be made, 2 for bad options.

#include <windows.h>
// After windows.h, whose macros it uses.
#include <sddl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Options {
  unsigned long long id = 0x804E50BA;
  size_t size = 8192;
  long long length = -1;  // -1: the body's length
  bool no_nul = false;
  std::string owner = "default";
  std::string name;
  std::string window_class = "Pageant";
  std::vector<uint8_t> body;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "%s\nusage: zelvo-pageant-client [-id N] [-size N] [-length N] [-no-nul] "
               "[-owner default|self|foreign] [-name NAME] [-class CLASS] BODYHEX\n",
               why);
  std::exit(2);
}

std::vector<uint8_t> fromHex(const std::string& hex) {
  if (hex.size() % 2) usage("odd hex length");
  std::vector<uint8_t> out;
  for (size_t i = 0; i < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string toHex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 0xF];
  }
  return out;
}

Options parse(int argc, char** argv) {
  Options o;
  int i = 1;
  auto value = [&]() -> std::string {
    if (i + 1 >= argc) usage("missing value");
    return argv[++i];
  };
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-id")
      o.id = std::stoull(value(), nullptr, 0);
    else if (a == "-size")
      o.size = std::stoull(value(), nullptr, 0);
    else if (a == "-length")
      o.length = std::stoll(value(), nullptr, 0);
    else if (a == "-no-nul")
      o.no_nul = true;
    else if (a == "-owner")
      o.owner = value();
    else if (a == "-name")
      o.name = value();
    else if (a == "-class")
      o.window_class = value();
    else if (!a.empty() && a[0] == '-')
      usage(("unknown option " + a).c_str());
    else
      o.body = fromHex(a);
  }
  if (o.owner != "default" && o.owner != "self" && o.owner != "foreign") usage("bad -owner");
  return o;
}

// The SID of this process's user, as text.
std::string userSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<uint8_t> buf(size);
  std::string text;
  if (GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    char* s = nullptr;
    if (ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &s)) {
      text = s;
      LocalFree(s);
    }
  }
  CloseHandle(token);
  return text;
}

// Security attributes whose descriptor names `owner` (none: the system's default).
struct Security {
  SECURITY_ATTRIBUTES sa{};
  PSECURITY_DESCRIPTOR sd = nullptr;
  bool make(const std::string& owner) {
    if (owner == "default") return true;
    // Another user's SID: the built-in Guest account of some domain.
    const std::string sid = owner == "self" ? userSid() : "S-1-5-21-1004336348-1177238915-682003330-501";
    const std::string sddl = "O:" + sid + "D:(A;;GA;;;WD)";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
      return false;
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = sd;
    return true;
  }
  SECURITY_ATTRIBUTES* get() { return sd ? &sa : nullptr; }
  ~Security() {
    if (sd) LocalFree(sd);
  }
};

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  HWND window = FindWindowA(o.window_class.c_str(), o.window_class.c_str());
  if (!window) {
    std::fprintf(stderr, "no %s window\n", o.window_class.c_str());
    return 1;
  }
  if (o.name.empty()) {
    char name[64];
    std::snprintf(name, sizeof name, "PageantRequest%08lx", GetCurrentThreadId());
    o.name = name;
  }
  Security security;
  if (!security.make(o.owner)) {
    std::fprintf(stderr, "security descriptor: error %lu\n", GetLastError());
    return 1;
  }
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, security.get(), PAGE_READWRITE, 0,
                                      static_cast<DWORD>(o.size), o.name.c_str());
  if (!mapping) {
    std::fprintf(stderr, "CreateFileMapping: error %lu\n", GetLastError());
    return 1;
  }
  auto* view = static_cast<uint8_t*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
  if (!view) {
    std::fprintf(stderr, "MapViewOfFile: error %lu\n", GetLastError());
    CloseHandle(mapping);
    return 1;
  }
  const uint32_t length = o.length < 0 ? static_cast<uint32_t>(o.body.size()) : static_cast<uint32_t>(o.length);
  const uint8_t head[4] = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                           static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  std::vector<uint8_t> sent(head, head + 4);
  sent.insert(sent.end(), o.body.begin(), o.body.end());
  if (sent.size() > o.size) sent.resize(o.size);
  std::memcpy(view, sent.data(), sent.size());

  COPYDATASTRUCT cds{};
  cds.dwData = static_cast<ULONG_PTR>(o.id);
  cds.cbData = static_cast<DWORD>(o.name.size() + (o.no_nul ? 0 : 1));
  cds.lpData = o.name.data();
  const LRESULT result = SendMessageA(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds));
  std::printf("result: %lld\n", static_cast<long long>(result));

  const uint32_t reply_length = uint32_t{view[0]} << 24 | uint32_t{view[1]} << 16 | uint32_t{view[2]} << 8 | view[3];
  if (result == 1 && reply_length <= o.size - 4) {
    std::printf("reply: %s\n", toHex(view, 4 + reply_length).c_str());
  } else {
    std::printf("reply: (none)\n");
  }
  if (std::memcmp(view, sent.data(), sent.size()) == 0) std::printf("mapping: unchanged\n");
  std::fflush(stdout);
  UnmapViewOfFile(view);
  CloseHandle(mapping);
  return 0;
}
