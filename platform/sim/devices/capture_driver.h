// The simulated capture driver "MDK1:": the stream-interface driver that decodes the camera's
// video and puts it on the screen by itself.
//
// It accepts one control code with a 1024-byte request, keeps a model of its capture path from
// the commands it accepts, and sets the named events that tell the program about the camera when
// the harness plays the camera (plugging it in, a picture locking, the picture lost, unplugging).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/os.h"
#include "platform/sim/device_model.h"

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

// What the driver takes in the payload field of a request that lies at `record_address` in the
// caller's memory. On a 32-bit target it is the address of the record's byte 16, where the
// payload starts. A wider address does not fit the 32-bit field, so on such a host the program
// puts the payload's offset there instead, and the driver takes that.
std::uint32_t PayloadReferenceAt(std::uintptr_t record_address);

// What the driver's capture path is doing, from the commands it accepted.
enum class CapturePath : std::uint8_t { kClosed, kStopped, kPrepared, kConfigured, kShowing };
const char* CapturePathName(CapturePath path);

class CaptureDriver final : public DeviceModel {
  public:
    CaptureDriver() = default;

    os::Dword Open(os::Dword desired_access, os::Dword share_mode, os::Dword creation_disposition,
                   os::Dword flags) override;
    bool IoControl(os::Dword code, const std::uint8_t* input, os::Dword input_length,
                   std::uintptr_t caller_address, void* output, os::Dword output_length,
                   os::Dword* bytes_returned, os::Dword* error) override;
    void DuringCall(os::Dword code) override;

    // --- The harness plays the camera ---
    void PlugIn();
    void PlugOut();
    void PictureLocked();
    void PictureLost();

    // --- The device's power ---
    // The device goes to sleep: the decoder keeps what it last knew of its input.
    void PowerDown();
    // The device has woken: initialised again, the decoder detects its input afresh and reports
    // the camera unplugged, or the picture lost, while the device slept; the program's events
    // set while it slept may well have been dropped.
    void PowerUp();

    // Refuses the next `count` commands of this number (0 for any command) with
    // ERROR_GEN_FAILURE, as a driver whose hardware does not answer.
    void Refuse(std::uint32_t command, std::uint32_t count);
    // Runs `action` on the calling thread inside the next accepted or refused command of this
    // number, after the driver has answered and before the call returns.
    void DuringNext(std::uint32_t command, std::function<void()> action);

    // --- What the driver knows ---
    CapturePath Path() const;
    // The configuration the picture is shown with (valid while the path shows it).
    CameraConfigView Showing() const;
    bool CameraConnected() const;
    std::uint32_t Opens() const;

  private:
    void Signal(const wchar_t* name, const char* note);
    // Puts what the driver now outputs on the screen (lock held).
    void ShowOutput();
    // At the first initialisation after a wake (lock held).
    void ReportInputChangedInSleep();

    CapturePath path_ = CapturePath::kClosed;
    CameraConfigView configured_;
    CameraConfigView showing_;
    bool connected_ = false;
    bool picture_ = false;  // A picture is locked on the input.
    bool asleep_ = false;
    bool connected_before_sleep_ = false;
    bool picture_before_sleep_ = false;
    bool redetect_at_init_ = false;
    std::uint32_t opens_ = 0;
    std::uint32_t refuse_command_ = 0;
    std::uint32_t refuse_count_ = 0;
    std::uint32_t during_command_ = 0;
    std::function<void()> during_action_;
    std::function<void()> pending_action_;
    std::vector<std::shared_ptr<void>> held_events_;
};

}  // namespace sim
