// Camera control: the records the capture driver reads, its commands and control code, and the
// routines that start, stop and restart the camera.
//
// The driver records are a wire format shared with the driver, so their layouts are fixed to the
// byte and checked at compile time. They are plain little-endian data in the target's own byte
// order; the device and the host are both little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/os.h"

// The picture configuration. One copy lives in the shared state record and is copied byte for
// byte into every request, so the driver always sees the whole current configuration.
struct CameraConfig {
    std::int32_t active;
    std::uint8_t level[4];
    std::uint8_t reserved8[16];
    std::uint8_t option;
    std::uint8_t reserved25;
    std::int16_t width;
    std::int16_t height;
    std::uint8_t reserved30[2];
    std::int32_t mode;
    std::int32_t rotation;
    std::int32_t stopMode;
    std::int32_t wasRunning;
    std::int16_t stopReason;
    std::uint8_t reserved50[2];
};
static_assert(sizeof(CameraConfig) == 52);
static_assert(offsetof(CameraConfig, active) == 0);
static_assert(offsetof(CameraConfig, level) == 4);
static_assert(offsetof(CameraConfig, reserved8) == 8);
static_assert(offsetof(CameraConfig, option) == 24);
static_assert(offsetof(CameraConfig, reserved25) == 25);
static_assert(offsetof(CameraConfig, width) == 26);
static_assert(offsetof(CameraConfig, height) == 28);
static_assert(offsetof(CameraConfig, reserved30) == 30);
static_assert(offsetof(CameraConfig, mode) == 32);
static_assert(offsetof(CameraConfig, rotation) == 36);
static_assert(offsetof(CameraConfig, stopMode) == 40);
static_assert(offsetof(CameraConfig, wasRunning) == 44);
static_assert(offsetof(CameraConfig, stopReason) == 48);
static_assert(offsetof(CameraConfig, reserved50) == 50);

// The request handed to the driver with every command. A single record is reused for the whole
// process; the configuration travels in the first bytes of its payload area.
struct CameraRequest {
    std::uint32_t channel;
    std::uint32_t command;
    std::uint16_t payloadLength;
    std::uint8_t reserved10[2];
    std::uint32_t payload;
    std::uint8_t payloadArea[1008];
};
static_assert(sizeof(CameraRequest) == 1024);
static_assert(offsetof(CameraRequest, channel) == 0);
static_assert(offsetof(CameraRequest, command) == 4);
static_assert(offsetof(CameraRequest, payloadLength) == 8);
static_assert(offsetof(CameraRequest, reserved10) == 10);
static_assert(offsetof(CameraRequest, payload) == 12);
static_assert(offsetof(CameraRequest, payloadArea) == 16);
static_assert(sizeof(CameraConfig) <= sizeof(CameraRequest::payloadArea));

// Driver commands, as the request's command field carries them.
inline constexpr os::Dword CAM_CMD_INIT = 0x01;
inline constexpr os::Dword CAM_CMD_START = 0x02;
inline constexpr os::Dword CAM_CMD_STOP = 0x04;
inline constexpr os::Dword CAM_CMD_CONFIG = 0x20;

// Builds a device control code the way the platform's drivers decode it: the device type in the
// high word, then the required access, the function number and the transfer method.
constexpr os::Dword MakeControlCode(os::Dword deviceType, os::Dword function,
                                    os::Dword transferMethod, os::Dword requiredAccess) {
    return (deviceType << 16) | (requiredAccess << 14) | (function << 2) | transferMethod;
}
inline constexpr os::Dword CONTROL_TRANSFER_BUFFERED = 0;
inline constexpr os::Dword CONTROL_ANY_ACCESS = 0;

// The capture driver takes every command through this one control code: device type 0x8800,
// function 0x102, buffered transfer, any access.
inline constexpr os::Dword IOCTL_CAMERA_COMMAND =
    MakeControlCode(0x8800, 0x102, CONTROL_TRANSFER_BUFFERED, CONTROL_ANY_ACCESS);
static_assert(IOCTL_CAMERA_COMMAND == 0x88000408);

// The capture driver's device name.
inline constexpr const wchar_t* CAMERA_DEVICE_NAME = L"MDK1:";

// The geometry the driver is asked for, whatever the size of the screen; a quarter turn swaps
// the two.
inline constexpr std::int16_t kPictureWidthPx = 480;
inline constexpr std::int16_t kPictureHeightPx = 272;

// Why a stop is sent, as the pair of values the driver reads from stopMode and stopReason. The
// values stay in the configuration and so also travel with the requests that follow the stop.
struct StopCause {
    std::int32_t stopMode;
    std::int16_t stopReason;
};
inline constexpr StopCause kStopForRestart = {1, 2};
inline constexpr StopCause kStopAfterInit = {1, 3};
inline constexpr StopCause kStopOnPictureLost = {1, 0};
inline constexpr StopCause kStopOnUnplug = {0, 0};
inline constexpr StopCause kStopOnExit = {0, 1};

// Sends one command to the driver, keeps the camera state in step with it and suppresses an
// init, configure or start that would repeat the current state. Returns the driver's boolean
// answer when a request was sent, or 1 when nothing was sent. Window thread only.
os::Dword CameraPinRunStart(os::Dword command);

// Records why the camera stops, then sends the stop command.
os::Dword StopCamera(StopCause cause);

// Fills in the configuration that every configure command carries, with the given geometry and
// rotation (0 none, 1 a quarter turn clockwise, 2 a half turn, 3 a quarter turn anticlockwise).
void SetConfigureFields(std::int16_t widthPx, std::int16_t heightPx, std::int32_t rotation);

// Opens the driver, creates its events and the monitor threads where they are missing, then
// restarts the driver: all the way to a running picture, or with prepareOnly only as far as an
// initialised and stopped driver. FALSE when a resource cannot be created; driver refusals do
// not make it fail.
os::Bool InitCamera(os::Bool prepareOnly);

// Asks both monitor threads to end with the given stop value and closes every handle the camera
// holds. Returns 0.
std::int32_t DeinitCamera(std::int32_t stop);
