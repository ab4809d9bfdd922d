// Escaping the trace's texts. Plain functions of the text, shared by the simulator's trace, the
// scenario parser's messages and the runner on the real platform.
#include "protocol/text_escape.h"

#include <cstdio>

namespace sim {

namespace {

// Control characters as escapes; with `quoting`, the backslash and the double quote too, so that
// the result can stand between quotes and be read back.
std::string Escape(std::string_view text, bool quoting) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (quoting && (c == '\\' || c == '"')) {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string EscapeText(std::string_view text) {
    return Escape(text, true);
}

std::string EscapeControls(std::string_view text) {
    return Escape(text, false);
}

}  // namespace sim
