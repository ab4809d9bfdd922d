// The JSON text of the trace's entries, in the simulator's schema: each line is written by the
// trace (trace_log.cpp) with `t_ms` and `kind` first, then the fields of its kind in their order.
#pragma once

#include <string>
#include <string_view>

namespace win32::runner {

// A JSON string literal: the quote, the backslash and control characters escaped.
inline std::string JsonString(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20) {
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace win32::runner
