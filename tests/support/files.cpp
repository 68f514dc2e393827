/*
 * Portable test file helpers: fixture paths, whole-file reads as text, bytes or non-empty lines,
 * and TempDir removal; TempDir creation and WriteFile are done per platform.
 */
#include "tests/support/files.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zelvo::testing {

std::string FixturePath(std::string_view relative) {
  const char* top = std::getenv("ZELVO_SOURCE_DIR");
  // The environment variable wins over the built-in path, unless it is set but empty.
  return std::string(top && *top ? top : ZELVO_SOURCE_DIR) + "/" + std::string(relative);
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> NonEmptyLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  const std::string text = ReadFile(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace zelvo::testing
