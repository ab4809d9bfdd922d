// The power monitor thread.
#include <cstdint>
#include <cstring>

#include "app/app_state.h"
#include "app/messages.h"
#include "monitor/monitor.h"
#include "platform/os.h"

namespace {

// One step below the driver event thread on the platform's scale of 0 (highest) to 255.
constexpr int kPowThreadPriority = 201;

// The notification queue holds up to 32 notifications of up to 80 bytes each.
constexpr os::Dword kQueueMaxMessages = 32;
constexpr os::Dword kQueueMaxMessageBytes = 80;

constexpr os::Dword kReceiveBufferBytes = 2560;

// The smallest record the power manager writes: its three words and a name of at least the
// terminator, padded. Anything shorter cannot be a notification.
constexpr os::Dword kMinimumNotificationBytes = 16;
static_assert(sizeof(os::PowerBroadcast) == kMinimumNotificationBytes);

// The resumed system needs a moment before the camera can be reopened.
constexpr os::Dword kResumeSettleMs = 1000;

void SendToMainWindow(os::Uint message) {
    os::SendMessageW(appState.hMainWnd, message, 0, 0);
}

// Acts on one notification. Only the first two words of the record matter.
void HandleNotification(const os::Byte* record) {
    os::Dword message = 0;
    os::Dword flags = 0;
    std::memcpy(&message, record, sizeof message);
    std::memcpy(&flags, record + sizeof message, sizeof flags);

    // Exact equality: a transition whose flags hold more than the one state is not a suspend.
    if (message == os::PBT_TRANSITION &&
        (flags == os::POWER_STATE_OFF || flags == os::POWER_STATE_SUSPEND)) {
        os::NKDbgPrintfW(L"Received suspend message, turn off 5150. \r\n");
        // The state is written before the send, so that the driver event thread drops signals and
        // the window ignores pictures from now on.
        appState.cameraState = CAM_SUSPENDED;
        appState.cameraOn = 0;
        SendToMainWindow(WM_VIDEO_SUSPEND);
        return;
    }

    if (message == os::PBT_RESUME) {
        appState.cameraOn = 0;
        os::Sleep(kResumeSettleMs);
        os::NKDbgPrintfW(L"Resume ReOpen Camera now. \r\n");
        // The window's plug-in handling must start from a stopped camera, and the next picture
        // must be allowed onto the screen.
        appState.showOnImage = 1;
        appState.cameraState = CAM_STOPPED;
        SendToMainWindow(WM_VIDEO_PLUG_IN);
    }
}

}  // namespace

os::Bool CAMERA_InitPowerMonitorThread() {
    // A thread that ended after failing to set up its queue keeps its handle here, so it is never
    // started a second time.
    if (appState.hPowThread != nullptr) {
        return os::TRUE;
    }

    appState.powThreadStop = 0;
    appState.hPowThread = os::CreateThread(CAM_PowMonitorThread, nullptr, 0);
    if (appState.hPowThread == nullptr) {
        os::NKDbgPrintfW(L"[CAMERA] Fail to create CAMERA pow monitor thread \r\n");
        return os::FALSE;
    }

    // The thread keeps running and keeps its handle even when its priority cannot be set.
    if (!os::CeSetThreadPriority(appState.hPowThread, kPowThreadPriority)) {
        os::NKDbgPrintfW(L"[CAMERA] Fail to set CAMERA power monitor thread priority as 101 \r\n");
        return os::FALSE;
    }

    os::NKDbgPrintfW(L"CAMERA_InitPowerMonitorThread ok!!\n\r");
    return os::TRUE;
}

os::Dword CAM_PowMonitorThread(void* /*parameter*/) {
    os::NKDbgPrintfW(L"CAM_PowMonitorThread\r\n");

    os::MsgQueueOptions options = {};
    options.dwSize = sizeof(os::MsgQueueOptions);
    options.dwFlags = 0;
    options.dwMaxMessages = kQueueMaxMessages;
    options.cbMaxMessage = kQueueMaxMessageBytes;
    options.bReadAccess = os::TRUE;

    // The queue and the subscription belong to this thread and live exactly as long as it runs.
    const os::Handle queue = os::CreateMsgQueue(nullptr, &options);
    if (queue == nullptr) {
        os::NKDbgPrintfW(L"SPC!CreateMessageQueue ERROR\r\n");
    } else {
        const os::Handle notifications =
            os::RequestPowerNotifications(queue, os::PBT_TRANSITION | os::PBT_RESUME);
        if (notifications == nullptr) {
            os::NKDbgPrintfW(L"CAM RequestPowerNotifications ERROR!\r\n");
        } else {
            alignas(os::PowerBroadcast) os::Byte buffer[kReceiveBufferBytes];
            while (appState.powThreadStop == 0) {
                std::memset(buffer, 0, sizeof buffer);
                os::Dword bytesRead = 0;
                os::Dword readFlags = 0;
                // A failed read is only reported; the next read follows at once.
                if (!os::ReadMsgQueue(queue, buffer, kReceiveBufferBytes, &bytesRead, os::INFINITE,
                                      &readFlags)) {
                    os::NKDbgPrintfW(L"CAM ReadMsgQueue: ERROR!\r\n");
                    continue;
                }
                if (bytesRead < kMinimumNotificationBytes) {
                    continue;
                }
                HandleNotification(buffer);
            }
            os::StopPowerNotifications(notifications);
        }
        os::CloseMsgQueue(queue);
    }

    os::NKDbgPrintfW(L"***ERR: CAM_PowMonitorThread  exit!!***\n\r");
    return 0;
}
