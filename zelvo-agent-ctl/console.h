#pragma once
// Where the control program writes and reads: its standard streams in the
// program, memory streams or pipes in tests. Not thread-safe; one command a
// run uses it from one thread.
//
// The format texts are the program's own; every value put into them (names,
// statuses, prompts and failure texts from the agent and the server among
// them) is escaped, so that none of them can drive the user's terminal. A
// text value is a one-line field (EscapeField): its line feeds, tabs and
// invisible characters are escaped too, so one record stays one line. Texts
// wrapped in Lines keep their line breaks (EscapeText); an error value keeps
// only a final one (EscapeLine).

#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "lib/base/error.h"
#include "lib/base/escape.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"

namespace zelvo::ctl {

// A text that is printed over several lines (an instruction, a block the
// program has composed): shown with its line feeds and tabs.
struct Lines {
  std::string_view text;
};

struct Console {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  int in = 0;  // descriptor of standard input
  // Reads one line from the terminal without echo; the line end is not kept.
  // `show_prompt` writes the prompt again, for when the read starts over.
  std::function<Result<std::string>(const std::function<void()>& show_prompt)> readSecret;

  template <typename... Args>
  void Out(std::string_view fmt, const Args&... args) {
    write(out, Format(fmt, shown(args)...));
  }
  template <typename... Args>
  void Err(std::string_view fmt, const Args&... args) {
    write(err, Format(fmt, shown(args)...));
  }
  // Flushes standard output before every read, so a prompt is shown first.
  void Flush();
  // Shows the prompt on standard output and reads the hidden answer.
  template <typename... Args>
  Result<std::string> ReadSecret(std::string_view fmt, const Args&... args) {
    const std::string prompt = Format(fmt, shown(args)...);
    const std::function<void()> show = [&] {
      write(out, prompt);
      Flush();
    };
    show();
    return readSecret(show);
  }

 private:
  template <typename T>
  static decltype(auto) shown(const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return EscapeField(std::string_view(value));
    } else if constexpr (std::is_same_v<T, Lines>) {
      return EscapeText(value.text);
    } else if constexpr (std::is_same_v<T, Error>) {
      // Failure texts come from the agent and the server: none starts a line.
      return EscapeLine(value.Message());
    } else {
      return (value);
    }
  }
  static void write(std::FILE* f, const std::string& text);
};

// The program's own console: standard streams, secrets from the terminal on
// descriptor 0.
Console StandardConsole();

// One line as read a byte at a time: its text without the line feed, and
// whether the line feed came (false at the end of input). A read that a
// signal interrupts is tried again, unless `*stop` is set by then: the line
// then ends where it was, marked interrupted.
struct RawLine {
  std::string text;
  bool ended = false;
  bool interrupted = false;
};
Result<RawLine> ReadRawLine(int fd, const volatile std::sig_atomic_t* stop = nullptr);

// Reads one line from `fd` up to and including a line feed, a byte at a time
// so that nothing after the line is consumed. End of input before the line
// feed, a read error, or a line longer than the limit fails.
Result<std::string> ReadLine(int fd);

// Reads one line from the terminal on `fd` with echo off ("\r" dropped, the
// line feed not kept). Echo is restored before it returns, and also before
// a signal that ends the program by default (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT, SIGALRM, SIGPIPE, SIGUSR1 and the like, the real-time ones too)
// ends it meanwhile; a signal ignored at start stays ignored. A stop
// (SIGTSTP, SIGTTIN, SIGTTOU) restores the terminal first; on continuing,
// echo goes off again, `show_prompt` writes the prompt again and the line is
// read anew. End of input before any character fails with "EOF"; a
// descriptor that is not a terminal with the terminal error.
Result<std::string> ReadPassword(int fd, const std::function<void()>& show_prompt);

}  // namespace zelvo::ctl
