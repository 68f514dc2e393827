/*
 * Supports the certificate tests. Fixtures are looked up under ZELVO_SOURCE_DIR, or two
 * directories up when it is unset. A small base64 codec turns .pub file text into key blobs and
 * back. Run spawns a real tool found through PATH, putting extra environment entries ahead of the
 * inherited ones, and returns its exit status with stdout and stderr combined.
 */
#pragma once
// Test helpers of the certificate tests: fixtures, base64 of the .pub form
// and running a real tool with an argument vector.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "lib/secsh/wire/wire.h"

extern char** environ;

namespace zelvo::secsh::certtest {

inline std::string CertFixturePath(const std::string& name) {
  const char* top = std::getenv("ZELVO_SOURCE_DIR");
  return std::string(top ? top : "../..") + "/lib/secsh/testdata/certs/" + name;
}

// A missing or unreadable fixture yields empty bytes rather than an error.
inline Bytes ReadFixture(const std::string& name) {
  std::ifstream in(CertFixturePath(name), std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Decoding stops at the first character outside the alphabet, such as '=', a space or a newline,
// and leftover bits under 8 are dropped. "TWE=": T(19) and W(22) make 12 bits and emit 0x4D; E(4)
// brings 10 bits and emits 0x61; '=' stops, giving "Ma".
inline Bytes Base64Decode(std::string_view text) {
  Bytes out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else break;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // The cast keeps only the low eight bits, so the older bits left in acc do no harm.
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

inline std::string Base64Encode(ByteView data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  // One leftover byte gives two characters plus "==", and two leftover bytes give three characters
  // plus "=".
  if (i < data.size()) {
    uint32_t v = uint32_t{data[i]} << 16;
    if (i + 1 < data.size()) v |= uint32_t{data[i + 1]} << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// The key blob of a one-line OpenSSH public key or certificate file.
inline Bytes PubFileBlob(const std::string& name) {
  const Bytes file = ReadFixture(name);
  std::string text(file.begin(), file.end());
  // The line is "type base64 comment", and the middle field is decoded. With no comment the second
  // find returns npos, so the rest of the line is taken and decoding stops at the newline.
  const size_t start = text.find(' ') + 1;
  return Base64Decode(std::string_view(text).substr(start, text.find(' ', start) - start));
}

struct RunResult {
  // Stays -1 when the pipe or spawn fails or the child does not exit normally.
  int status = -1;
  std::string out;
};

// Runs argv with the extra environment entries, stdout captured, stderr merged.
inline RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  RunResult result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end is closed before reading, so read reaches EOF once the child closes its
  // stdout and stderr.
  close(fds[1]);
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  close(fds[0]);
  return result;
}

}  // namespace zelvo::secsh::certtest
