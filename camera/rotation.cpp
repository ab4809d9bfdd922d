// Tap rotation.
#include "camera/rotation.h"

#include <cstdint>

#include "app/app_state.h"
#include "camera/camera.h"
#include "platform/os.h"

namespace {

// Taps that follow the last turn or the last ignored tap by at most this long are ignored, so a
// burst of taps turns the picture once.
constexpr std::uint32_t kTapQuietTimeMs = 2000;

constexpr std::int32_t kRotationSteps = 4;

// The sequence all four presets share. A preset leaves config.level and cameraOn as they are.
std::int32_t RunRotationPreset(const wchar_t* logLine, std::int16_t widthPx, std::int16_t heightPx,
                               std::int32_t rotation) {
    os::NKDbgPrintfW(logLine);
    // A turn always restarts a picture that is on the screen, so the driver is told it was
    // running.
    appState.config.wasRunning = 1;
    StopCamera(kStopForRestart);
    if (CameraPinRunStart(CAM_CMD_INIT) != 0) {
        os::NKDbgPrintfW(L"CameraPinRunStart OK, show video now \r\n");
        SetConfigureFields(widthPx, heightPx, rotation);
        CameraPinRunStart(CAM_CMD_CONFIG);
        CameraPinRunStart(CAM_CMD_START);
    } else {
        os::NKDbgPrintfW(L"CameraPinRunStart FAILED, exit now \r\n");
        StopCamera(kStopAfterInit);
    }
    return 1;
}

}  // namespace

std::int32_t Rotate0() {
    return RunRotationPreset(L"Do Rotate0. \r\n", kPictureWidthPx, kPictureHeightPx, 0);
}

std::int32_t RotateClockwise90() {
    return RunRotationPreset(L"Do Clockwise rotate of 90 degree. \r\n", kPictureHeightPx,
                             kPictureWidthPx, 1);
}

std::int32_t Rotate180() {
    return RunRotationPreset(L"Do Clockwise rotate of 180 degree. \r\n", kPictureWidthPx,
                             kPictureHeightPx, 2);
}

std::int32_t RotateAntiClockwise90() {
    return RunRotationPreset(L"Do Anti-Clockwise rotate of 90 degree. \r\n", kPictureHeightPx,
                             kPictureWidthPx, 3);
}

void OnLButtonDown(os::Window window) {
    // Every tap brings the window to the front, also one that is then ignored.
    os::ShowWindow(window, os::SW_SHOWNORMAL);
    if (os::GetForegroundWindow() != window) {
        os::SetForegroundWindow(window);
    }

    if (appState.tapState == kTapTurnCompleted) {
        const std::uint32_t now = os::GetTickCount();
        // A tick count below the stored one means the counter has wrapped; the quiet time then
        // starts again from now.
        if (now < appState.lastTapTick) {
            appState.lastTapTick = now;
        }
        if (now - appState.lastTapTick <= kTapQuietTimeMs) {
            appState.lastTapTick = os::GetTickCount();
            return;
        }
    }

    appState.tapState = kTapTurning;
    appState.rotationStep += 1;
    if (appState.rotationStep == kRotationSteps) {
        appState.rotationStep = 0;
    }

    switch (appState.rotationStep) {
        case 0:
            Rotate0();
            break;
        case 1:
            RotateClockwise90();
            break;
        case 2:
            Rotate180();
            break;
        case 3:
            RotateAntiClockwise90();
            break;
        default:
            break;
    }

    // The quiet time counts from the end of the turn, not from the tap.
    appState.tapState = kTapTurnCompleted;
    appState.lastTapTick = os::GetTickCount();
}
