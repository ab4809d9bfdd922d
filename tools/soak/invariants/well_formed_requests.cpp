/*
 * Judges the requests the program sends to the camera driver, in two layers. CheckRequest looks at
 * one request by itself and returns a text for the first thing wrong with it.
 * WellFormedRequests::Consume keeps two flags over the run and reports a request that falls back
 * to values an earlier one had left behind. Consume relies on the first layer for the values of a
 * single request and does not repeat those checks.
 */
#include "tools/soak/invariants/well_formed_requests.h"

#include <cstdio>

#include "platform/sim/devices/capture_driver.h"
#include "protocol/names.h"

namespace sim::tool {

// Decodes the raw bytes for a caller that has no decoded view yet; the rules are in the other
// overload.
std::optional<std::string> CheckRequest(const RequestRecord& record) {
    return CheckRequest(record, DecodeCameraRequest(record.bytes));
}

// Goes from the outside in: the call's code and length first, then the header, then the
// configuration. A wrong outer value is thus reported before the fields whose meaning depends on
// it.
std::optional<std::string> CheckRequest(const RequestRecord& record, const CameraRequestView& r) {
    auto number = [](const char* what, long long value) {
        return std::string(what) + " " + std::to_string(value);
    };
    if (record.code != kCameraControlCode) {
        // With both codes at eight hex digits the text takes 39 characters and its end mark, so 64
        // bytes hold it.
        char text[64];
        std::snprintf(text, sizeof text, "control code 0x%08X, not 0x%08X", record.code,
                      kCameraControlCode);
        return std::string(text);
    }
    if (record.input_length != kCameraRequestBytes) {
        return number("input length", record.input_length) + ", not 1024";
    }
    if (record.has_output) {
        return std::string("an output buffer or a returned-byte count was passed");
    }
    const CameraConfigView& c = r.config;
    if (r.channel != 0) {
        return number("channel", r.channel) + ", not 0";
    }
    // A null name marks a command that is not in the table of known ones.
    if (CameraCommandName(r.command) == nullptr) {
        return "command " + CommandLabel(r.command) + " is no driver command";
    }
    if (r.payloadLength != kCameraConfigBytes) {
        return number("payloadLength", r.payloadLength) + ", not 52";
    }
    // On a 32-bit target the field holds the address of the request's own payload; on a wider
    // host the program puts the payload's offset there.
    const std::uint32_t payload_reference = PayloadReferenceAt(record.caller_address);
    if (r.payload != payload_reference) {
        return number("payload", r.payload) + ", not " + std::to_string(payload_reference) +
               (sizeof(std::uintptr_t) == 4 ? " (the address of byte 16 of the request)"
                                            : " (the payload's offset in the request)");
    }
    if (!r.reserved_zero) {
        return std::string(
            "a reserved byte of the header, or a byte of the payload area after the "
            "configuration, is not zero");
    }
    if (!c.reserved_zero) {
        return std::string("a reserved byte of the configuration is not zero");
    }
    // Size and rotation are judged together: 480 x 272 with rotation 1 is refused although both
    // values are allowed on their own.
    const bool landscape =
        c.width == 480 && c.height == 272 && (c.rotation == 0 || c.rotation == 2);
    const bool portrait = c.width == 272 && c.height == 480 && (c.rotation == 1 || c.rotation == 3);
    if (!landscape && !portrait) {
        return std::to_string(c.width) + " x " + std::to_string(c.height) + " with rotation " +
               std::to_string(c.rotation) +
               " (480 x 272 goes with rotations 0 and 2, 272 x 480 with 1 and 3)";
    }
    if (c.option != 0) {
        return number("option", c.option) + ", not 0";
    }
    // The two fields change together, so 1 with 0 is as wrong as 0 with 2.
    if (!((c.active == 0 && c.mode == 0) || (c.active == 1 && c.mode == 2))) {
        return number("active", c.active) + " with " + number("mode", c.mode) +
               " (0 and 0 before the first configure, 1 and 2 from then on)";
    }
    // The levels count as one set: 0/128/0/0 matches neither form and is refused.
    const bool levels_unset =
        c.level[0] == 0 && c.level[1] == 0 && c.level[2] == 0 && c.level[3] == 0;
    const bool levels_set =
        c.level[0] == 0 && c.level[1] == 128 && c.level[2] == 128 && c.level[3] == 128;
    if (!levels_unset && !levels_set) {
        return "levels " + std::to_string(c.level[0]) + "/" + std::to_string(c.level[1]) + "/" +
               std::to_string(c.level[2]) + "/" + std::to_string(c.level[3]) +
               " (0/0/0/0 or 0/128/128/128)";
    }
    if (c.wasRunning != 0 && c.wasRunning != 1) {
        return number("wasRunning", c.wasRunning) + ", not 0 or 1";
    }
    // Not every combination exists: 1/1 and 0/2 are refused although each number occurs in some
    // pair.
    const bool stop_pair_known =
        (c.stopMode == 1 && (c.stopReason == 0 || c.stopReason == 2 || c.stopReason == 3)) ||
        (c.stopMode == 0 && (c.stopReason == 0 || c.stopReason == 1));
    if (!stop_pair_known) {
        return number("stopMode", c.stopMode) + " with " + number("stopReason", c.stopReason) +
               " (the stops write 1/2, 1/3, 1/0, 0/0 or 0/1)";
    }
    return std::nullopt;
}

std::optional<Violation> WellFormedRequests::Consume(const TraceEntry& /*entry*/,
                                                     const SoakFacts::Request* request,
                                                     const SoakFacts& /*facts*/) {
    // Entries that are no request come with a null pointer and leave both flags alone.
    if (request == nullptr) {
        return std::nullopt;
    }
    // Each request on its own is judged by CheckRequest as it is read; these are the rules that
    // span requests.
    const CameraConfigView& c = request->config;
    // A one-way change: active 0, 0, 1, 1 passes, while 0, 1, 0 is reported at the third request.
    if (c.active == 1) {
        configured_once_ = true;
    } else if (configured_once_) {
        return Broken(kRequestInvariant,
                      "a " + CommandLabel(request->command) +
                          " request carries active 0 after an earlier one carried 1");
    }
    const bool levels_set =
        c.level[0] == 0 && c.level[1] == 128 && c.level[2] == 128 && c.level[3] == 128;
    // The same one-way rule for the levels. The report can name 0/0/0/0 because CheckRequest
    // admits no other set besides this one.
    if (levels_set) {
        levels_set_once_ = true;
    } else if (levels_set_once_) {
        return Broken(kRequestInvariant,
                      "a " + CommandLabel(request->command) +
                          " request carries levels 0/0/0/0 after an earlier one carried "
                          "0/128/128/128");
    }
    return std::nullopt;
}

}  // namespace sim::tool
