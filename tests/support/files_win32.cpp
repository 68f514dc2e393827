#include <filesystem>
#include <fstream>
#include <random>

#include "tests/support/files.h"

namespace zelvo::testing {

TempDir::TempDir() {
  std::error_code ec;
  const auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return;
  std::random_device random;
  for (int tries = 0; tries < 20; ++tries) {
    const auto dir = base / ("zelvo-test-" + std::to_string(random()));
    if (std::filesystem::create_directory(dir, ec)) {
      path_ = dir.generic_string();
      return;
    }
  }
}

// Windows files carry no mode bits: the text is written and the mode ignored.
void WriteFile(const std::string& path, std::string_view text, int) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace zelvo::testing
