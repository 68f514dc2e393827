#pragma once
// Display forms of the names the agent lists, and the reverse of the quoting
// that the listings use. Pure functions.

#include <string>
#include <string_view>

namespace zelvo::ctl {

// A name that holds a blank is shown quoted with backslash escapes, any other
// name as it is.
std::string renderRole(std::string_view name);

// An AWS role entry "name|description": each of the first two pieces rendered
// as renderRole does, joined by two blanks; further pieces are dropped. An
// entry without "|" is shown as its name alone.
std::string renderAWSRole(std::string_view entry);

// The text inside a double-quoted text with backslash escapes, a text between
// back quotes, or one character between single quotes; any other argument
// (also a quoted one that does not decode) unchanged.
std::string unquoteArgument(std::string_view arg);

// A text from the agent or a server as the terminal may be given it: each
// byte of the C0 controls other than line feed and tab, of DEL and the C1
// range, of the bidirectional controls U+202A-U+202E and U+2066-U+2069, of
// U+2028 and U+2029, and each byte that is not valid UTF-8, written as \xNN.
// Everything else, a backslash too, stays as it is.
std::string escapeControl(std::string_view text);

}  // namespace zelvo::ctl
