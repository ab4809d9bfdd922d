// The one routine through which every command reaches the capture driver.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "app/app_state.h"
#include "camera/camera.h"
#include "platform/os.h"

namespace {

// What the payload field holds. On the 32-bit device it is the address of the payload area of
// the record itself; a wider host address does not fit in the 32-bit field, so there it is the
// payload area's offset inside the record, which also keeps the request bytes the same from run
// to run.
std::uint32_t PayloadReference(const CameraRequest& request) {
    if constexpr (sizeof(void*) == 4) {
        return static_cast<std::uint32_t>(
            reinterpret_cast<std::uintptr_t>(&request.payloadArea[0]));
    } else {
        return static_cast<std::uint32_t>(offsetof(CameraRequest, payloadArea));
    }
}

void CopyConfigIntoRequest() {
    appState.request.payloadLength = sizeof(CameraConfig);
    std::memcpy(appState.request.payloadArea, &appState.config, sizeof(CameraConfig));
}

// The whole record goes to the driver whatever the command; nothing is read back.
os::Bool SendRequest() {
    return os::DeviceIoControl(appState.hDevice, IOCTL_CAMERA_COMMAND, &appState.request,
                               sizeof(CameraRequest), nullptr, 0, nullptr);
}

// Moves the camera to the state a configure or start has reached, unless the power monitor has
// marked it suspended in the meantime; the suspend must survive until a stop, an init or the
// resume clears it. The exchange makes the test and the write one step, so a suspend recorded
// between them is kept too.
void EnterStateUnlessSuspended(CameraState reached) {
    CameraState current = appState.cameraState.load();
    while (current != CAM_SUSPENDED &&
           !appState.cameraState.compare_exchange_weak(current, reached)) {
    }
}

}  // namespace

os::Dword CameraPinRunStart(os::Dword command) {
    appState.request.channel = 0;
    appState.request.command = command;
    appState.request.payloadLength = 0;
    appState.request.payload = PayloadReference(appState.request);

    // A stop is always sent, whatever the camera is doing, and it also ends a suspend.
    if (command == CAM_CMD_STOP) {
        CopyConfigIntoRequest();
        const os::Bool result = SendRequest();
        os::NKDbgPrintfW(L"CameraPinRunStart -- 1: err code: %d \r\n", static_cast<int>(result));
        appState.cameraState = CAM_STOPPED;
        return static_cast<os::Dword>(result);
    }

    const CameraState state = appState.cameraState.load();

    if (command == CAM_CMD_INIT) {
        if (state == CAM_INITIALISED) {
            os::NKDbgPrintfW(L"CameraPinRunStart -- 6: err code: %d \r\n", 1);
            return 1;
        }
        CopyConfigIntoRequest();
        os::NKDbgPrintfW(L"CameraPinRunStart -- 2: begin init \r\n");
        const os::Bool result = SendRequest();
        os::NKDbgPrintfW(L"CameraPinRunStart -- 2: err code: %d \r\n", static_cast<int>(result));
        const os::Dword lastError = os::GetLastError();
        os::NKDbgPrintfW(L"InitCamera -- GetLastErr: %d \r\n", static_cast<int>(lastError));
        // A refused init counts as done too, so that an init straight after it is not repeated.
        appState.cameraState = CAM_INITIALISED;
        return static_cast<os::Dword>(result);
    }

    if (command == CAM_CMD_START || command == CAM_CMD_CONFIG) {
        if ((command == CAM_CMD_START && state == CAM_RUNNING) ||
            (command == CAM_CMD_CONFIG && state == CAM_CONFIGURED)) {
            return 1;
        }
        os::NKDbgPrintfW(L"CameraPinRunStart -- 4: begin config & start \r\n");
        CopyConfigIntoRequest();
        const os::Bool result = SendRequest();
        os::NKDbgPrintfW(L"CameraPinRunStart -- 4: err code: %d \r\n", static_cast<int>(result));
        EnterStateUnlessSuspended(command == CAM_CMD_START ? CAM_RUNNING : CAM_CONFIGURED);
        return static_cast<os::Dword>(result);
    }

    // The driver knows no other command, so nothing is sent.
    return 1;
}

os::Dword StopCamera(StopCause cause) {
    appState.config.stopMode = cause.stopMode;
    appState.config.stopReason = cause.stopReason;
    return CameraPinRunStart(CAM_CMD_STOP);
}

void SetConfigureFields(std::int16_t widthPx, std::int16_t heightPx, std::int32_t rotation) {
    appState.config.active = 1;
    appState.config.option = 0;
    appState.config.mode = 2;
    appState.config.width = widthPx;
    appState.config.height = heightPx;
    appState.config.rotation = rotation;
}
