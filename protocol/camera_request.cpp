// The capture driver's wire format: decoding a request and naming its commands and the states
// of the capture path. Plain functions of the bytes, shared by the simulated driver and the
// driver's stand-in on the real platform.
#include "protocol/camera_request.h"

#include <cstring>

namespace sim {
namespace {

template <typename T>
T Read(const std::uint8_t* bytes, std::size_t offset) {
    // The request is little-endian on the wire, as on the device; so is every host we build on.
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

bool AllZero(const std::uint8_t* bytes, std::size_t from, std::size_t to) {
    // Compared as one block: nearly all of a request is reserved bytes, every request is decoded
    // several times (by the driver, the checks, the fuzz targets), and a loop over single bytes
    // cost a fuzz target a quarter of its time.
    static constexpr std::uint8_t kZeros[kCameraRequestBytes] = {};
    return to <= from || std::memcmp(bytes + from, kZeros, to - from) == 0;
}

}  // namespace

const char* CameraCommandName(std::uint32_t command) {
    switch (command) {
        case kCameraInit:
            return "INIT";
        case kCameraStart:
            return "START";
        case kCameraStop:
            return "STOP";
        case kCameraConfig:
            return "CONFIG";
        default:
            return nullptr;
    }
}

const char* CapturePathName(CapturePath path) {
    switch (path) {
        case CapturePath::kClosed:
            return "closed";
        case CapturePath::kStopped:
            return "stopped";
        case CapturePath::kPrepared:
            return "prepared";
        case CapturePath::kConfigured:
            return "configured";
        case CapturePath::kShowing:
            return "showing";
    }
    return "?";
}

CameraRequestView DecodeCameraRequest(const std::uint8_t* bytes) {
    CameraRequestView r;
    r.channel = Read<std::uint32_t>(bytes, 0);
    r.command = Read<std::uint32_t>(bytes, 4);
    r.payloadLength = Read<std::uint16_t>(bytes, 8);
    r.payload = Read<std::uint32_t>(bytes, 12);
    const std::uint8_t* c = bytes + kCameraPayloadOffset;
    CameraConfigView& v = r.config;
    v.active = Read<std::int32_t>(c, 0);
    std::memcpy(v.level, c + 4, 4);
    v.option = c[24];
    v.width = Read<std::int16_t>(c, 26);
    v.height = Read<std::int16_t>(c, 28);
    v.mode = Read<std::int32_t>(c, 32);
    v.rotation = Read<std::int32_t>(c, 36);
    v.stopMode = Read<std::int32_t>(c, 40);
    v.wasRunning = Read<std::int32_t>(c, 44);
    v.stopReason = Read<std::int16_t>(c, 48);
    v.reserved_zero = AllZero(c, 8, 24) && c[25] == 0 && AllZero(c, 30, 32) && AllZero(c, 50, 52);
    r.reserved_zero =
        AllZero(bytes, 10, 12) &&
        AllZero(bytes, kCameraPayloadOffset + kCameraConfigBytes, kCameraRequestBytes);
    return r;
}

}  // namespace sim
