#pragma once
// Text from outside the program (a server, a proxy, the agent, a peer) made
// safe to write to a terminal or the diagnostic log. Ordinary text comes out
// unchanged; what would act on the terminal, hide or reorder what follows,
// or is not UTF-8 is written as \xNN for each of its bytes. A backslash
// stays as it is, so the result is for showing, not for reading back.

#include <string>
#include <string_view>

namespace zelvo {

// For texts that may span lines (messages, instructions): the C0 controls
// other than line feed and tab, DEL, the C1 range, the bidirectional
// embeddings, overrides and isolates (U+202A-U+202E, U+2066-U+2069), the line
// and paragraph separators (U+2028, U+2029) and every byte that is not valid
// UTF-8 are escaped.
std::string EscapeText(std::string_view text);

// For a one-line field (a name, a status value, a table cell): what
// EscapeText escapes, and line feed, tab, the format characters (Unicode
// category Cf: zero-width characters, bidirectional marks, tags) and the
// Hangul fillers as well. Letters of every script stay as they are.
std::string EscapeField(std::string_view text);

// For outside text that ends a line of output (a log line, a failure text):
// what EscapeText escapes, and every line feed but one at its end, so that
// nothing in it can start a line of its own.
std::string EscapeLine(std::string_view text);

}  // namespace zelvo
