// One entry of the trace as a JSON line in the simulator's schema: `t_ms` and `kind` first, then
// the fields of the kind in their order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace win32::runner {

class JsonLine {
  public:
    JsonLine(std::uint64_t timeMs, std::string_view kind) {
        text_ = "{\"t_ms\":" + std::to_string(timeMs) + ",\"kind\":";
        AppendString(kind);
    }

    JsonLine& Field(std::string_view name, std::string_view value) {
        Name(name);
        AppendString(value);
        return *this;
    }
    JsonLine& Field(std::string_view name, const char* value) {
        return Field(name, std::string_view(value));
    }
    JsonLine& Field(std::string_view name, std::int64_t value) {
        Name(name);
        text_ += std::to_string(value);
        return *this;
    }
    JsonLine& Field(std::string_view name, bool value) {
        Name(name);
        text_ += value ? "true" : "false";
        return *this;
    }
    JsonLine& Null(std::string_view name) {
        Name(name);
        text_ += "null";
        return *this;
    }
    // A value already in JSON form: an object or an array.
    JsonLine& Raw(std::string_view name, std::string_view json) {
        Name(name);
        text_ += json;
        return *this;
    }

    std::string Done() const { return text_ + "}"; }

    // A JSON string literal: the quote, the backslash and control characters escaped.
    static std::string Quote(std::string_view text) {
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

  private:
    void Name(std::string_view name) {
        text_ += ',';
        AppendString(name);
        text_ += ':';
    }
    void AppendString(std::string_view value) { text_ += Quote(value); }

    std::string text_;
};

}  // namespace win32::runner
