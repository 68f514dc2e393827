#include "zelvo-agent-unix/process.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "lib/base/format.h"
#include "zelvo-agent-unix/aws-credentials.h"

namespace zelvo::daemon {

namespace {

std::mutex& exitMutex() {
  static std::mutex m;
  return m;
}
std::string& privateDir() {
  static std::string dir;
  return dir;
}
std::string& awsPath() {
  static std::string path;
  return path;
}

}  // namespace

void exit(int status) {
  // Held until the process ends: a second caller waits here for the first.
  exitMutex().lock();
  lockCredentialsFileForExit();
  if (!privateDir().empty()) {
    std::error_code ec;
    std::filesystem::remove_all(privateDir(), ec);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

void SetPrivateDir(std::string dir) {
  std::lock_guard lock(exitMutex());
  privateDir() = std::move(dir);
}

void SetAWSCredentialsPath(std::string path) { awsPath() = std::move(path); }
const std::string& AWSCredentialsPath() { return awsPath(); }

}  // namespace zelvo::daemon

namespace zelvo::daemon {

Error OsError(std::string_view op, std::string_view path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(Format("%s %s: %s", op, path, text));
}

}  // namespace zelvo::daemon
