#pragma once
// Where the control program writes and reads: its standard streams in the
// program, memory streams or pipes in tests. Not thread-safe; one command a
// run uses it from one thread.

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"

namespace zelvo::ctl {

struct Console {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  int in = 0;  // descriptor of standard input
  // Reads one line from the terminal without echo; the line end is not kept.
  std::function<Result<std::string>()> readSecret;

  template <typename... Args>
  void Out(std::string_view fmt, const Args&... args) {
    write(out, Format(fmt, args...));
  }
  template <typename... Args>
  void Err(std::string_view fmt, const Args&... args) {
    write(err, Format(fmt, args...));
  }
  // Flushes standard output before every read, so a prompt is shown first.
  void Flush();

 private:
  static void write(std::FILE* f, const std::string& text);
};

// The program's own console: standard streams, secrets from the terminal on
// descriptor 0.
Console StandardConsole();

// One line as read a byte at a time: its text without the line feed, and
// whether the line feed came (false at the end of input).
struct RawLine {
  std::string text;
  bool ended = false;
};
Result<RawLine> ReadRawLine(int fd);

// Reads one line from `fd` up to and including a line feed, a byte at a time
// so that nothing after the line is consumed. End of input before the line
// feed, a read error, or a line longer than the limit fails.
Result<std::string> ReadLine(int fd);

// Reads one line from the terminal on `fd` with echo off ("\r" dropped, the
// line feed not kept). Echo is restored before it returns, and also when
// SIGINT, SIGTERM, SIGHUP or SIGQUIT ends the program meanwhile. End of input
// before any character fails with "EOF"; a descriptor that is not a terminal
// with the terminal error.
Result<std::string> ReadPassword(int fd);

// The text of an errno value in the lower-case form the messages use
// ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace zelvo::ctl
