// A capture driver request as the JSON trace writes it: the fields of its entry after `kind`,
// named and ordered here once for the simulator's trace and the Windows runner's, so that the two
// traces can be compared field by field. The caller gives its JSON type (both use
// nlohmann::ordered_json), which keeps protocol/ free of a JSON library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/camera_request.h"

namespace sim {

// The bytes of a request the trace shows: the header and the whole configuration.
inline constexpr std::size_t kRequestBytesShown = 68;

// The first kRequestBytesShown bytes of a request (fewer when it is shorter), in lower-case hex.
inline std::string RequestBytesHex(const std::uint8_t* bytes, std::size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const std::size_t count = length < kRequestBytesShown ? length : kRequestBytesShown;
    std::string text;
    text.reserve(2 * count);
    for (std::size_t i = 0; i < count; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0xF];
    }
    return text;
}

// The configuration, with the program's field names.
template <typename Json>
Json CameraConfigJson(const CameraConfigView& c) {
    return Json{
        {"active", c.active},         {"level", {c.level[0], c.level[1], c.level[2], c.level[3]}},
        {"option", c.option},         {"width", c.width},
        {"height", c.height},         {"mode", c.mode},
        {"rotation", c.rotation},     {"stopMode", c.stopMode},
        {"wasRunning", c.wasRunning}, {"stopReason", c.stopReason}};
}

// Adds a request's fields to `json`: the command by its name (its number when it has none),
// whether the driver accepted it, the length the caller gave, the decoded configuration and the
// first bytes. `bytes` holds the whole request, zero-padded past `input_length`.
template <typename Json>
void AddRequestFields(Json& json, const std::uint8_t* bytes, std::uint32_t input_length,
                      bool accepted) {
    const CameraRequestView v = DecodeCameraRequest(bytes);
    const char* name = CameraCommandName(v.command);
    if (name != nullptr) {
        json["command"] = name;
    } else {
        json["command"] = v.command;
    }
    json["accepted"] = accepted;
    json["input_length"] = input_length;
    json["config"] = CameraConfigJson<Json>(v.config);
    json["bytes"] = RequestBytesHex(bytes, input_length);
}

}  // namespace sim
