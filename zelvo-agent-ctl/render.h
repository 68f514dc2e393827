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

}  // namespace zelvo::ctl
