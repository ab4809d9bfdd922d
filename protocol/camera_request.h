// The capture driver's wire format: the device name, the control code, the request's layout and
// the driver's commands, a request decoded into its fields, and the names of the commands and of
// the states of the capture path. Plain data shared by the simulated driver, the scenario
// language and the driver's stand-in on the real platform.
//
// The program states the same constants on its side (camera/camera.h) on purpose: a mistake on
// either side then shows as a refused request instead of agreeing with itself.
#pragma once

#include <cstdint>

#include "platform/os.h"

namespace sim {

inline constexpr const wchar_t* kCaptureDeviceName = L"MDK1:";
inline constexpr os::Dword kCameraControlCode = 0x88000408;
inline constexpr os::Dword kCameraRequestBytes = 1024;
inline constexpr os::Dword kCameraConfigBytes = 52;
inline constexpr os::Dword kCameraPayloadOffset = 16;

inline constexpr std::uint32_t kCameraInit = 0x01;
inline constexpr std::uint32_t kCameraStart = 0x02;
inline constexpr std::uint32_t kCameraStop = 0x04;
inline constexpr std::uint32_t kCameraConfig = 0x20;
// "INIT", "START", "STOP", "CONFIG", or null for another number.
const char* CameraCommandName(std::uint32_t command);

inline constexpr const wchar_t* kEventLossImage = L"CameraLossImage";
inline constexpr const wchar_t* kEventGetImage = L"CameraGetImage";
inline constexpr const wchar_t* kEventPlugIn = L"CameraPlugIn";
inline constexpr const wchar_t* kEventPlugOut = L"CameraPlugOut";

// The 52-byte picture configuration as the driver reads it from the request's payload.
struct CameraConfigView {
    std::int32_t active = 0;
    std::uint8_t level[4] = {};
    std::uint8_t option = 0;
    std::int16_t width = 0;
    std::int16_t height = 0;
    std::int32_t mode = 0;
    std::int32_t rotation = 0;
    std::int32_t stopMode = 0;
    std::int32_t wasRunning = 0;
    std::int16_t stopReason = 0;
    bool reserved_zero = true;  // Every reserved byte of the configuration is zero.
};

struct CameraRequestView {
    std::uint32_t channel = 0;
    std::uint32_t command = 0;
    std::uint16_t payloadLength = 0;
    std::uint32_t payload = 0;
    CameraConfigView config;
    bool reserved_zero = true;  // The header's reserved bytes and the payload area after the
                                // configuration are zero.
};

// Reads a request of kCameraRequestBytes bytes, little-endian.
CameraRequestView DecodeCameraRequest(const std::uint8_t* bytes);

// What the driver's capture path is doing, from the commands it accepted.
enum class CapturePath : std::uint8_t { kClosed, kStopped, kPrepared, kConfigured, kShowing };
const char* CapturePathName(CapturePath path);

}  // namespace sim
