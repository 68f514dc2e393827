#pragma once
// Files for tests: fixtures of the source tree, whole-file reads and writes,
// a private temporary directory, and the lines of a tool's output.

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zelvo::testing {

// The path of `relative` (e.g. "lib/secsh/testdata/keys/rsa") below the top
// of the source tree, taken from ZELVO_SOURCE_DIR.
std::string FixturePath(std::string_view relative);

// The whole file; "" when it cannot be read.
std::string ReadFile(const std::string& path);
// The whole file as bytes; empty when it cannot be read.
std::vector<uint8_t> ReadBytes(const std::string& path);
// Creates or replaces the file with `text`, with permissions `mode`.
void WriteFile(const std::string& path, std::string_view text, int mode = 0600);

// The lines of `text` without their line breaks, empty ones left out.
std::vector<std::string> NonEmptyLines(const std::string& text);

// A fresh directory under TMPDIR (or /tmp), removed with everything in it by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  // `name` inside the directory.
  std::string Path(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

#ifndef _WIN32
// Opens the FIFO `path` for writing 3 s after construction and closes it
// again, which lets a reader that wrongly blocked on it go, so that a failing
// test ends. The destructor waits for that.
class LateFifoWriter {
 public:
  explicit LateFifoWriter(std::string path);
  ~LateFifoWriter();
  LateFifoWriter(const LateFifoWriter&) = delete;
  LateFifoWriter& operator=(const LateFifoWriter&) = delete;

 private:
  std::string path_;
  std::thread thread_;
};
#endif

}  // namespace zelvo::testing
