// How the backend reaches the stand-ins for what the device has and the desktop lacks: its
// stream drivers and its power manager. Each is a named pipe in message mode, served by a program
// of its own (the scenario runner serves both); this header holds the wire records and the names.
#pragma once

#include <cstdint>

namespace win32 {

// A stream driver's device name, "XXXn:", is served at this prefix followed by the name without
// its colon: "MDK1:" at \\.\pipe\ZeltavoDevice-MDK1.
inline constexpr const wchar_t* kDevicePipePrefix = L"\\\\.\\pipe\\ZeltavoDevice-";

// The first message on a device pipe opens the device with the caller's arguments.
struct DeviceOpen {
    std::uint32_t desiredAccess;
    std::uint32_t shareMode;
    std::uint32_t creationDisposition;
    std::uint32_t flagsAndAttributes;
};

// Every further message is one control request, followed by its input bytes.
struct DeviceControl {
    std::uint32_t code;
    std::uint32_t inputLength;
    std::uint32_t outputLength;        // bytes of output the caller can take
    std::uint32_t wantsBytesReturned;  // whether the caller passed a returned-byte count
};

// The driver's answer to either, followed by bytesReturned output bytes.
struct DeviceAnswer {
    std::uint32_t accepted;
    std::uint32_t error;  // the caller's last error when not accepted
    std::uint32_t bytesReturned;
};

// The largest control request a driver takes, input and header together.
inline constexpr std::uint32_t kMaxDeviceInputBytes = 4096;
inline constexpr std::uint32_t kMaxDeviceOutputBytes = 4096;

// The power manager: a subscriber writes its notification mask as one 32-bit message, then reads
// one message per power record, in the device's layout.
inline constexpr const wchar_t* kPowerManagerPipe = L"\\\\.\\pipe\\ZeltavoPowerManager";
inline constexpr std::uint32_t kMaxPowerRecordBytes = 4096;

}  // namespace win32
