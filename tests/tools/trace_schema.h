// The promised shape of each JSON trace line, checked field by field on real output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tests/tools/json_reader.h"

namespace trace_schema {

inline bool IsHex(const std::string& text) {
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Empty when the line is a trace object whose fields are exactly those of its kind, else what
// is wrong with it.
inline std::string Check(std::string_view line) {
    std::optional<json::Value> parsed = json::Parse(line);
    if (!parsed || parsed->type != json::Type::kObject) {
        return "not a JSON object";
    }
    const json::Value& v = *parsed;
    if (v.fields.size() < 2 || v.fields[0].first != "t_ms" || !v.fields[0].second.IsInteger() ||
        v.fields[1].first != "kind" || v.fields[1].second.type != json::Type::kString) {
        return "does not start with an integer t_ms and a string kind";
    }
    const std::string& kind = v.fields[1].second.text;
    std::vector<std::string> names;
    for (std::size_t i = 2; i < v.fields.size(); ++i) {
        names.push_back(v.fields[i].first);
    }
    auto is = [&](const char* name, json::Type type) {
        const json::Value* f = v.Field(name);
        return f != nullptr && f->type == type;
    };
    auto integer = [&](const char* name) {
        const json::Value* f = v.Field(name);
        return f != nullptr && f->IsInteger();
    };
    auto fields_are = [&](std::vector<std::string> expected) { return names == expected; };
    using json::Type;
    if (kind == "debug") {
        return fields_are({"text"}) && is("text", Type::kString) ? "" : "bad debug fields";
    }
    if (kind == "request") {
        if (!fields_are({"command", "accepted", "input_length", "config", "bytes"})) {
            return "bad request fields";
        }
        const json::Value* command = v.Field("command");
        bool named = command->type == Type::kString &&
                     (command->text == "STOP" || command->text == "INIT" ||
                      command->text == "CONFIG" || command->text == "START");
        if (!named && !command->IsInteger()) {
            return "request command is neither a driver command name nor a number";
        }
        if (!is("accepted", Type::kBool) || !integer("input_length") ||
            !is("bytes", Type::kString) || !is("config", Type::kObject)) {
            return "bad request field types";
        }
        const json::Value* config = v.Field("config");
        const std::vector<std::string> config_names = {
            "active", "level",    "option",   "width",      "height",
            "mode",   "rotation", "stopMode", "wasRunning", "stopReason"};
        if (config->fields.size() != config_names.size()) {
            return "config does not have every configuration field";
        }
        for (std::size_t i = 0; i < config_names.size(); ++i) {
            const auto& [name, value] = config->fields[i];
            if (name != config_names[i]) {
                return "config field " + name + " where " + config_names[i] + " belongs";
            }
            if (name == "level") {
                if (value.type != Type::kArray || value.items.size() != 4) {
                    return "level is not an array of 4";
                }
                for (const json::Value& item : value.items) {
                    if (!item.IsInteger()) {
                        return "level holds a non-integer";
                    }
                }
            } else if (!value.IsInteger()) {
                return "config field " + name + " is not an integer";
            }
        }
        const std::string& bytes = v.Field("bytes")->text;
        std::size_t length = std::stoul(v.Field("input_length")->text);
        if (!IsHex(bytes) || bytes.size() != 2 * (length < 68 ? length : 68)) {
            return "bytes is not the hex of bytes 0 to 67";
        }
        return "";
    }
    if (kind == "window") {
        return fields_are({"visible", "topmost", "x", "y", "width", "height"}) &&
                       is("visible", Type::kBool) && is("topmost", Type::kBool) && integer("x") &&
                       integer("y") && integer("width") && integer("height")
                   ? ""
                   : "bad window fields";
    }
    if (kind == "foreground") {
        return fields_are({"window"}) && (is("window", Type::kString) || is("window", Type::kNull))
                   ? ""
                   : "bad foreground fields";
    }
    if (kind == "taskbar") {
        return fields_are({"visible"}) && is("visible", Type::kBool) ? "" : "bad taskbar fields";
    }
    if (kind == "broadcast") {
        bool named = fields_are({"message", "name"}) && is("name", Type::kString);
        return (named || fields_are({"message"})) && integer("message") ? ""
                                                                        : "bad broadcast fields";
    }
    if (kind == "message_box") {
        return fields_are({"text", "caption"}) && is("text", Type::kString) &&
                       (is("caption", Type::kString) || is("caption", Type::kNull))
                   ? ""
                   : "bad message_box fields";
    }
    if (kind == "draw_text") {
        return fields_are({"text", "flags"}) && is("text", Type::kString) && integer("flags")
                   ? ""
                   : "bad draw_text fields";
    }
    if (kind == "input") {
        return fields_are({"command"}) && is("command", Type::kString) ? "" : "bad input fields";
    }
    if (kind == "expect") {
        if (fields_are({"line", "ok"})) {
            return integer("line") && is("ok", Type::kBool) && v.Field("ok")->boolean
                       ? ""
                       : "a held expect has bad fields";
        }
        return fields_are({"line", "ok", "expected", "actual"}) && integer("line") &&
                       is("ok", Type::kBool) && !v.Field("ok")->boolean &&
                       is("expected", Type::kString) && is("actual", Type::kString)
                   ? ""
                   : "a failed expect has bad fields";
    }
    if (kind == "exit") {
        return fields_are({"code"}) && integer("code") ? "" : "bad exit fields";
    }
    for (const char* other :
         {"message", "invalidate", "paint", "event", "power", "queue", "thread", "fault", "note"}) {
        if (kind == other) {
            return "";
        }
    }
    return "unknown kind " + kind;
}

}  // namespace trace_schema
