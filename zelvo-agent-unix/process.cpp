#include "zelvo-agent-unix/process.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "lib/base/mutex.h"
#include "zelvo-agent-unix/aws-credentials.h"

namespace zelvo::daemon {

namespace {

// The process lock: Exit() takes it and never lets go.
Mutex exitMutex;
std::string privateDir GUARDED_BY(exitMutex);
std::string& awsPath() {
  static std::string path;
  return path;
}

}  // namespace

void Exit(int status) {
  // Held until the process ends: a second caller waits here for the first.
  exitMutex.Lock();
  lockCredentialsFileForExit();
  if (!privateDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(privateDir, ec);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

void SetPrivateDir(std::string dir) {
  MutexLock lock(exitMutex);
  privateDir = std::move(dir);
}

void SetAWSCredentialsPath(std::string path) { awsPath() = std::move(path); }
const std::string& AWSCredentialsPath() { return awsPath(); }

}  // namespace zelvo::daemon
