// The JSON text of the trace's entries, in the simulator's schema: each line is written by the
// trace (trace_log.cpp) with `t_ms` and `kind` first, then the fields of its kind in their order.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace win32::runner {

// A JSON string literal, made by the JSON library: quotes, backslashes and control characters
// escaped, and a byte that is not UTF-8 (a debug line may hold any) replaced, so that every line
// stays valid JSON.
inline std::string JsonString(std::string_view text) {
    return nlohmann::json(std::string(text))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A JSON value as one line, as the simulator's trace dumps it.
inline std::string DumpJson(const nlohmann::ordered_json& json) {
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace win32::runner
