// Escaping texts for the trace, the scenario language's messages and the runner on the real
// platform. Plain functions of the text.
#pragma once

#include <string>
#include <string_view>

namespace sim {

// Writes control characters as escapes (\r, \n, \t, \xNN), and the backslash and the double
// quote as \\ and \", so that the text reads back from between quotes.
std::string EscapeText(std::string_view text);
// Writes control characters as escapes and leaves everything else, for a message that quotes
// outside input: it can then neither move a terminal's cursor nor end at a NUL.
std::string EscapeControls(std::string_view text);

}  // namespace sim
