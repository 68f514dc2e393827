#include "zelvo-agent-ctl/console.h"

#include <unistd.h>

#include <cerrno>

#include "lib/utils/posix/io.h"

namespace zelvo::ctl {
namespace {

// Longer answers than any prompt of this program needs are refused rather
// than held in memory without end.
constexpr size_t kMaxLine = 64 * 1024;

}  // namespace

void Console::write(std::FILE* f, const std::string& text) {
  if (f == nullptr) return;
  // Failures to write to the standard streams are not reported.
  (void)std::fwrite(text.data(), 1, text.size(), f);
}

void Console::Flush() {
  if (out) std::fflush(out);
  if (err) std::fflush(err);
}

Console StandardConsole() {
  Console c;
  c.readSecret = [](const std::function<void()>& show_prompt) { return ReadPassword(0, show_prompt); };
  return c;
}

Result<RawLine> ReadRawLine(int fd, const volatile std::sig_atomic_t* stop) {
  RawLine line;
  for (;;) {
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR && stop != nullptr && *stop != 0) {
      line.interrupted = true;
      return line;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(posix::ErrnoText(errno));
    if (n == 0) return line;
    if (c == '\n') {
      line.ended = true;
      return line;
    }
    line.text.push_back(c);
    if (line.text.size() > kMaxLine) return Fail("line too long");
  }
}

Result<std::string> ReadLine(int fd) {
  auto line = ReadRawLine(fd);
  if (!line) return Fail(line.error());
  if (!line->ended) return Fail(line->text.empty() ? ErrEOF() : ErrUnexpectedEOF());
  return line->text + "\n";
}

}  // namespace zelvo::ctl
