#include "protocol/request_fields.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

// A request as the program writes one: the command at byte 4 and a configuration of 480 x 272.
std::array<std::uint8_t, sim::kCameraRequestBytes> Request(std::uint32_t command) {
    std::array<std::uint8_t, sim::kCameraRequestBytes> bytes{};
    std::memcpy(bytes.data() + 4, &command, 4);
    const std::int16_t width = 480;
    const std::int16_t height = 272;
    std::memcpy(bytes.data() + sim::kCameraPayloadOffset + 26, &width, 2);
    std::memcpy(bytes.data() + sim::kCameraPayloadOffset + 28, &height, 2);
    return bytes;
}

// Both traces take a request's fields from here, and the comparison of the two platforms' traces
// reads them by name and in order; a field renamed, moved or cut differently on one side would
// make every request differ.
TEST(RequestFields, AreWrittenInTheirOrderWithTheCommandByNameAndTheFirstBytesOnly) {
    struct Case {
        std::uint32_t command;
        std::uint32_t input_length;
        Json command_field;
        std::size_t hex_digits;
        std::string command_byte;  // byte 4 as the bytes field shows it
    };
    const Case cases[] = {
        {sim::kCameraStart, sim::kCameraRequestBytes, "START", 2 * sim::kRequestBytesShown, "02"},
        {0x77, sim::kCameraRequestBytes, 0x77, 2 * sim::kRequestBytesShown, "77"},
        // A short request shows only the bytes the caller gave.
        {sim::kCameraStop, 10, "STOP", 20, "04"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command_field.dump());
        const auto bytes = Request(c.command);
        Json json;
        sim::AddRequestFields(json, bytes.data(), c.input_length, true);
        std::vector<std::string> keys;
        for (const auto& item : json.items()) {
            keys.push_back(item.key());
        }
        EXPECT_EQ(keys, (std::vector<std::string>{"command", "accepted", "input_length", "config",
                                                  "bytes"}));
        EXPECT_EQ(json["command"], c.command_field);
        EXPECT_EQ(json["input_length"], c.input_length);
        EXPECT_EQ(json["bytes"].get<std::string>().size(), c.hex_digits);
        EXPECT_EQ(json["bytes"].get<std::string>().substr(8, 2), c.command_byte);
        EXPECT_EQ(json["config"]["width"], 480);
        EXPECT_EQ(json["config"]["height"], 272);
        EXPECT_EQ(json["config"]["level"], Json::array({0, 0, 0, 0}));
    }
}

}  // namespace
