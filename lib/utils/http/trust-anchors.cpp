/*
 * Reads trust anchors as configuration names them, whether base64 PEM text, one file, or a
 * directory's ".cer" files, and hands the bytes or paths to a callback; the callback parses and
 * keeps the certificates, nothing here does. Each function stops at the first failure and returns
 * its text.
 */
#include "lib/utils/http/trust-anchors.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "lib/base/format.h"
#include "lib/utils/encoding/base64.h"
#include "lib/utils/encoding/pem.h"

namespace zelvo::http {

Status AddAnchorFromData(std::string_view data, const std::function<Status(ByteView der)>& add) {
  // The whole input is base64 of PEM text, so it is decoded first; only the first PEM block found
  // is passed on, whatever its type.
  auto text = misc::StdEncoding.DecodeToText(data);
  if (!text) return Fail(text.error());
  auto block = misc::FirstPemBlock(*text);
  if (!block) return Fail("Invalid PEM data");
  return add(block->bytes);
}

Result<Bytes> ReadAnchorFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // errno is read right after the failed open, before any other call can change it.
  if (!in) return Fail(Format("open %s: %s", path, StrError(errno)));
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the stream sets eof and fail, which is normal; only bad() means the read
  // itself broke.
  if (in.bad()) return Fail(Format("read %s: %s", path, StrError(errno)));
  return data;
}

Status ForEachAnchorFile(const std::string& dir, const std::function<Status(const std::string& path)>& add_file) {
  std::error_code ec;
  // The error_code form makes a missing or unreadable directory a Fail status instead of an
  // exception.
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return Fail(Format("open %s: %s", dir, ec.message()));
  std::vector<std::string> names;
  // Names are collected and sorted bytewise, so "10.cer" comes before "9.cer" whatever order the
  // file system lists them in.
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (name.ends_with(".cer")) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (auto st = add_file(dir + "/" + name); !st) return st;
  }
  return {};
}

}  // namespace zelvo::http
