// The window's policy on the camera messages.
//
// Most of these run while a monitor thread waits in its synchronous send, so the nested sends to
// the window itself complete before that thread goes on and updates its flags.
#include "app/video_messages.h"

#include <cstddef>

#include "app/app.h"
#include "camera/camera.h"
#include "platform/os.h"

namespace {

constexpr wchar_t kExitNotice[] = L"No Video, exit now!";
constexpr int kExitNoticeChars = static_cast<int>(sizeof(kExitNotice) / sizeof(wchar_t)) - 1;
static_assert(kExitNoticeChars == 19);

// Other programs learn of every start and stop of the picture; the post does not wait for them.
void Broadcast(os::Uint message) {
    os::PostMessageW(os::HWND_BROADCAST, message, 0, 0);
}

// Marks the whole client area for repainting, with erasing.
void Repaint(os::Window window) {
    os::InvalidateRect(window, nullptr, os::TRUE);
}

void PaintExitNotice(os::Window window) {
    os::PaintStruct paint = {};
    const os::DeviceContext dc = os::BeginPaint(window, &paint);
    os::Rect clientRect = {};
    os::GetClientRect(window, &clientRect);
    os::DrawTextW(dc, kExitNotice, kExitNoticeChars, &clientRect, os::DT_CENTER);
    os::EndPaint(window, &paint);
}

// After the exit request nothing may start the camera again: the process is about to end and
// must leave the driver stopped and the taskbar shown.
bool IgnoredWhileExiting() {
    if (appState.exitRequested) {
        os::NKDbgPrintfW(L"Exit in progress, camera message ignored \r\n");
    }
    return appState.exitRequested;
}

}  // namespace

void OnVideoHide(os::Window window) {
    os::Sleep(10);
    os::ShowWindow(window, os::SW_HIDE);
    ShowTaskbar();
}

// Another program asks for the picture. The window is neither shown nor raised: the next
// picture-present signal decides that.
void OnHasSigShow() {
    if (IgnoredWhileExiting()) {
        return;
    }
    os::NKDbgPrintfW(L"----- WM_HAS_SIG_SHOW InitCamera() --------\r\n");
    InitCamera(os::FALSE);
    Broadcast(WM_VIDEO_SHOW_NOTIFY);
    os::Sleep(2);
}

void OnVideoPlugOut(os::Window window) {
    // The next accepted tap after any loss of the camera turns the picture a quarter turn
    // clockwise again.
    appState.rotationStep = 0;
    StopCamera(kStopOnUnplug);
    appState.cameraOn = 0;
    Broadcast(WM_VIDEO_HIDE_NOTIFY);
    os::Sleep(50);
    os::Sleep(10);
    Repaint(window);
    os::SendMessageW(window, WM_VIDEO_HIDE, 0, 0);
}

// A connected camera only gets the driver prepared and stopped; the picture and the window come
// with the next picture-present signal.
void OnVideoPlugIn() {
    if (IgnoredWhileExiting()) {
        return;
    }
    appState.rotationStep = 0;
    os::NKDbgPrintfW(L"----- WM_VIDEO_PLUG_IN InitCamera() --------\r\n");
    InitCamera(os::TRUE);
    os::Sleep(10);
}

// Unlike an unplug, a lost picture leaves cameraOn alone: the camera is still there.
void OnVideoLossImage(os::Window window) {
    appState.rotationStep = 0;
    StopCamera(kStopOnPictureLost);
    os::Sleep(10);
    Repaint(window);
    Broadcast(WM_VIDEO_HIDE_NOTIFY);
    os::Sleep(50);
    os::SendMessageW(window, WM_VIDEO_HIDE, 0, 0);
}

void OnVideoGetImage(os::Window window) {
    // A suspended system keeps the screen as it is until the resume reopens the camera.
    if (appState.cameraState == CAM_SUSPENDED) {
        return;
    }
    if (appState.showOnImage == 0) {
        return;
    }
    if (IgnoredWhileExiting()) {
        return;
    }
    HideTaskbar();
    // Hiding the taskbar waits for the shell, and messages other programs send the window are
    // handled meanwhile: a power key or the exit request may have taken the picture away since.
    if (appState.showOnImage == 0 || IgnoredWhileExiting()) {
        return;
    }
    os::ShowWindow(window, os::SW_SHOWNORMAL);
    if (os::GetForegroundWindow() != window) {
        // Only the z-order changes; the position and size are passed but not applied.
        const int screenWidth = os::GetSystemMetrics(os::SM_CXSCREEN);
        const int screenHeight = os::GetSystemMetrics(os::SM_CYSCREEN);
        os::SetWindowPos(window, os::HWND_TOPMOST, 0, 0, screenWidth, screenHeight,
                         os::SWP_NOSIZE | os::SWP_NOMOVE);
    }
    InitCamera(os::FALSE);
    Broadcast(WM_VIDEO_SHOW_NOTIFY);
}

void OnPowerKeyDetect(os::Window window) {
    os::NKDbgPrintfW(L"------ POWERKEY_DETECT --------  \r\n");
    if (appState.showOnImage != 0) {
        // Cleared before the picture goes: giving the taskbar back waits for the shell, and a
        // picture-present signal handled meanwhile must not bring the picture straight back.
        appState.showOnImage = 0;
        // The picture goes away exactly as when the driver loses it.
        os::SendMessageW(window, WM_VIDEO_LOSS_IMAGE, 0, 0);
    }
}

void OnVideoExitRequest(os::Window window) {
    os::NKDbgPrintfW(L"-------Received exit message, exit now --------\r\n");
    appState.exitRequested = true;
    StopCamera(kStopOnExit);
    DeinitCamera(1);
    os::Sleep(1);
    os::ShowWindow(window, os::SW_SHOW);
    PaintExitNotice(window);
    if (os::GetForegroundWindow() != window) {
        os::SetForegroundWindow(window);
    }
    Repaint(window);
    // The destroy case lets the notice stand for a moment, ends the message loop and gives the
    // taskbar back; the window itself is left to the end of the process.
    os::SendMessageW(window, os::WM_DESTROY, 0, 0);
}
