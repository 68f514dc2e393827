/*
 * POSIX TempDir creation and WriteFile, plus LateFifoWriter, whose thread opens the FIFO for
 * writing once, three seconds after construction, and whose destructor joins that thread.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <utility>

#include "tests/support/files.h"

namespace zelvo::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zelvo-test-XXXXXX";
  if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

void WriteFile(const std::string& path, std::string_view text, int mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return;
  (void)!write(fd, text.data(), text.size());
  // open applies mode only to a new file and through the umask; fchmod sets it exactly.
  fchmod(fd, static_cast<mode_t>(mode));
  close(fd);
}

LateFifoWriter::LateFifoWriter(std::string path)
    : path_(std::move(path)), thread_([this] {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        // O_NONBLOCK makes the open fail rather than block when no reader is waiting.
        if (const int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) close(fd);
      }) {}

LateFifoWriter::~LateFifoWriter() { thread_.join(); }

}  // namespace zelvo::testing
