#pragma once
// The diagnostic log: whole lines on standard error, each prefixed with the
// local date and time ("2026/12/16 06:30:00 "). A line end is added only when
// the text lacks one. Lines from different threads never interleave: each is
// written with one write call under the log's lock. The daemon discards the
// log unless it runs in debug mode.

#include <string>
#include <string_view>

#include "lib/base/format.h"

namespace zelvo::diag {

// Turns discarding on or off; on, Print writes nothing.
void SetDiscard(bool discard);
bool Discarding();

// Writes one line (prefix added here); line ends inside the text are escaped.
void Print(std::string_view text);
// Writes a text of the program's own over several lines, its line ends kept
// (one prefix, at its start).
void PrintLines(std::string_view text);

template <typename... Args>
void Printf(std::string_view fmt, const Args&... args) {
  if (Discarding()) return;
  Print(Format(fmt, args...));
}

// The prefix for the current local time, e.g. "2026/12/16 06:30:00 ".
std::string TimePrefix();

}  // namespace zelvo::diag
