#include "zelvo-agent-unix/process.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "lib/base/mutex.h"

namespace zelvo::daemon {

namespace {

// The process lock: Exit() takes it and never lets go.
Mutex exitMutex;
std::string privateDir GUARDED_BY(exitMutex);
void (*exitStep)() GUARDED_BY(exitMutex) = nullptr;

}  // namespace

void Exit(int status) {
  // Held until the process ends: a second caller waits here for the first.
  exitMutex.Lock();
  if (exitStep) exitStep();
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

void SetExitStep(void (*step)()) {
  MutexLock lock(exitMutex);
  exitStep = step;
}

}  // namespace zelvo::daemon
