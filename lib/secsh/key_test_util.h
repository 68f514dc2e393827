#pragma once
// Test-only helpers for the key tests: fixtures, base64, the SSHSIG envelope
// of `ssh-keygen -Y`, and running the real tools as peers.

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "lib/secsh/crypto/crypto.h"
#include "lib/secsh/public_key.h"
#include "lib/secsh/wire/wire.h"
#include "lib/utils/encoding/base64.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/wire.h"

namespace zelvo::secsh::testutil {

inline std::string KeyFixture(const std::string& name) {
  const char* top = std::getenv("ZELVO_SOURCE_DIR");
  return std::string(top ? top : ZELVO_SOURCE_DIR) + "/lib/secsh/testdata/keys/" + name;
}

using testing::ReadFile;
using testing::SshString;
using testing::TempDir;

inline void WriteFile(const std::string& path, ByteView data) { testing::WriteFile(path, AsText(data), 0644); }

inline std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Standard base64 with or without padding; characters outside the alphabet are skipped.
inline Bytes Base64Decode(std::string_view text) {
  Bytes out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else
      continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

// The key blob of an OpenSSH public key line ("type base64 comment").
inline Bytes PublicKeyBlob(const std::string& pub_file) {
  std::istringstream line(ReadFile(pub_file));
  std::string type, b64;
  line >> type >> b64;
  return Base64Decode(b64);
}

inline Bytes Concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The SSHSIG envelope (OpenSSH PROTOCOL.sshsig).
struct SshSig {
  Bytes public_key;
  std::string ns;
  std::string hash_alg;
  Bytes signature;  // SSH signature blob
};

inline std::optional<SshSig> UnwrapSshSig(const std::string& armored) {
  auto begin = armored.find("-----BEGIN SSH SIGNATURE-----");
  auto end = armored.find("-----END SSH SIGNATURE-----");
  if (begin == std::string::npos || end == std::string::npos) return std::nullopt;
  begin += 29;
  Bytes raw = Base64Decode(std::string_view(armored).substr(begin, end - begin));
  Reader in(raw);
  auto magic = in.Take(6);
  if (!magic || AsText(*magic) != "SSHSIG") return std::nullopt;
  auto version = in.ReadUint32();
  auto pub = DecodeData(in);
  auto ns = DecodeData(in);
  auto reserved = DecodeData(in);
  auto hash = DecodeData(in);
  auto sig = DecodeData(in);
  if (!version || !pub || !ns || !reserved || !hash || !sig) return std::nullopt;
  return SshSig{*pub, std::string(AsText(*ns)), std::string(AsText(*hash)), *sig};
}

// The bytes an SSHSIG signature covers for a message.
inline Bytes SshSigSignedData(std::string_view ns, std::string_view hash_alg, ByteView message) {
  crypto::Hash h = hash_alg == "sha256" ? crypto::Hash::kSha256 : crypto::Hash::kSha512;
  return Concat({AsBytes("SSHSIG"), SshString(ns), SshString(std::string_view()), SshString(hash_alg),
                 SshString(ByteView(crypto::Digest(h, message)))});
}

inline std::string ArmorSshSig(const SshSig& sig) {
  Bytes raw = Concat({AsBytes("SSHSIG")});
  AppendUint32(raw, 1);
  EncodeData(raw, sig.public_key);
  EncodeData(raw, sig.ns);
  EncodeData(raw, std::string_view());
  EncodeData(raw, sig.hash_alg);
  EncodeData(raw, sig.signature);
  std::string b64 = misc::RawStdEncoding.EncodeToString(raw);
  while (b64.size() % 4 != 0) b64 += '=';
  std::string out = "-----BEGIN SSH SIGNATURE-----\n";
  for (size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + "\n";
  return out + "-----END SSH SIGNATURE-----\n";
}

struct RunResult {
  int status = -1;     // exit status, or -1 when the program did not exit normally
  std::string output;  // standard output, then standard error
};

// Runs a program found on PATH with its input from `stdin_path` (or /dev/null).
inline RunResult RunTool(const std::vector<std::string>& argv, const std::string& stdin_path = "/dev/null") {
  testing::RunResult run = testing::RunTool(argv, {}, ReadFile(stdin_path));
  return RunResult{run.exit_code, run.out + run.err};
}

}  // namespace zelvo::secsh::testutil
