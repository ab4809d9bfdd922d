// Process start, the single-instance check, the hidden full-screen main window, its message
// loop and the general cases of its window procedure.
#include "app/app.h"
#include "app/video_messages.h"
#include "camera/camera.h"
#include "camera/rotation.h"
#include "platform/os.h"
#include "resources/resource.h"

namespace {

// The shell's taskbar is found by its window class.
constexpr const wchar_t* kTaskbarClassName = L"HHTaskBar";

// The named mutex whose existence marks a running instance.
constexpr const wchar_t* kInstanceMutexName = L"ZeltavoInstance";

// How long the window lingers before the message loop is told to end, so that the exit notice
// stays readable.
constexpr os::Dword kQuitDelayMs = 500;

void ShowTaskbarWith(int showCommand) {
    const os::Window taskbar = os::FindWindowW(kTaskbarClassName, nullptr);
    if (taskbar != nullptr) {
        os::ShowWindow(taskbar, showCommand);
    }
}

void OnDestroy() {
    os::Sleep(kQuitDelayMs);
    os::PostQuitMessage(0);
    ShowTaskbar();
}

// Nothing is drawn: the capture driver puts the picture on the screen by itself, and painting
// only has to validate the window.
void OnPaint(os::Window window) {
    os::PaintStruct paint = {};
    os::BeginPaint(window, &paint);
    os::EndPaint(window, &paint);
}

}  // namespace

void HideTaskbar() {
    ShowTaskbarWith(os::SW_HIDE);
}

void ShowTaskbar() {
    ShowTaskbarWith(os::SW_SHOW);
}

int WinMain(os::Instance instance, os::Instance /*previousInstance*/, wchar_t* /*commandLine*/,
            int /*showCommand*/) {
    os::LoadStringW(instance, IDS_APP_TITLE, appState.windowTitle, kWindowTextChars);
    os::LoadStringW(instance, IDC_ZELTAVO, appState.windowClassName, kWindowTextChars);

    RegisterMainWindowClass(instance);

    if (!CreateMainWindow(instance)) {
        return 0;
    }

    // Only a picture-present signal that follows a plug-in, a resume or an earlier picture-present
    // signal may bring the window to the screen.
    appState.showOnImage = 0;
    os::NKDbgPrintfW(L"----- WinMain InitCamera() --------\r\n");

    if (!InitCamera(os::FALSE)) {
        os::NKDbgPrintfW(L"InitCamera failed \r\n");
        DeinitCamera(1);
        os::PostQuitMessage(0);
        ShowTaskbar();
        return 0;
    }

    // The executable carries no accelerator table, so the handle is null and no message is ever
    // taken as an accelerator.
    const os::AcceleratorTable accelerators =
        os::LoadAcceleratorsW(instance, os::MAKEINTRESOURCEW(IDC_ZELTAVO));
    os::Msg message = {};
    while (os::GetMessageW(&message, nullptr, 0, 0) != 0) {
        if (os::TranslateAcceleratorW(message.hwnd, accelerators, &message) == 0) {
            os::TranslateMessage(&message);
            os::DispatchMessageW(&message);
        }
    }
    return static_cast<int>(message.wParam);
}

os::Atom RegisterMainWindowClass(os::Instance instance) {
    os::WndClass windowClass = {};
    // Double-clicks are asked for so that the second press of a double tap arrives as a message
    // of its own, which the window swallows, instead of as a second tap.
    windowClass.style = os::CS_VREDRAW | os::CS_HREDRAW | os::CS_DBLCLKS;
    windowClass.lpfnWndProc = MainWndProc;
    windowClass.cbClsExtra = 0;
    windowClass.cbWndExtra = 0;
    windowClass.hInstance = instance;
    windowClass.hIcon = nullptr;
    windowClass.hCursor = nullptr;
    windowClass.hbrBackground = os::GetStockObject(os::WHITE_BRUSH);
    windowClass.lpszMenuName = nullptr;
    windowClass.lpszClassName = appState.windowClassName;
    return os::RegisterClassW(&windowClass);
}

os::Bool CreateMainWindow(os::Instance instance) {
    // The last-error code must be read straight after the create call; it is the only way to
    // tell that another instance made the mutex first.
    const os::Handle instanceMutex = os::CreateMutexW(os::TRUE, kInstanceMutexName);
    const os::Dword createError = os::GetLastError();
    if (instanceMutex != nullptr) {
        // Ownership is not needed, only the name; the handle stays open until the process ends
        // so that the name keeps marking the running instance.
        os::ReleaseMutex(instanceMutex);
    }
    if (createError == os::ERROR_ALREADY_EXISTS) {
        os::MessageBoxW(nullptr, L"Zeltavo.exe is already running!", nullptr, os::MB_OK);
        return os::FALSE;
    }

    appState.screenWidth = os::GetSystemMetrics(os::SM_CXSCREEN);
    appState.screenHeight = os::GetSystemMetrics(os::SM_CYSCREEN);

    const os::Window window = os::CreateWindowExW(
        0, appState.windowClassName, appState.windowTitle, os::WS_VISIBLE, 0, 0,
        appState.screenWidth, appState.screenHeight, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) {
        return os::FALSE;
    }

    HideTaskbar();

    // The window waits off the screen until the driver reports a picture.
    os::MoveWindow(window, 0, 0, appState.screenWidth, appState.screenHeight, os::TRUE);
    os::ShowWindow(window, os::SW_HIDE);

    appState.hMainWnd = window;
    return os::TRUE;
}

os::LResult MainWndProc(os::Window window, os::Uint message, os::WParam wParam, os::LParam lParam) {
    switch (message) {
        case os::WM_DESTROY:
            OnDestroy();
            return 0;
        // Activation is not passed on to the default handling: only the camera messages decide
        // when the window shows itself and comes to the front.
        case os::WM_ACTIVATE:
            return 0;
        case os::WM_PAINT:
            OnPaint(window);
            return 0;
        // The background is never erased, so the picture the driver shows under the window
        // stays visible.
        case os::WM_ERASEBKGND:
            return 0;
        // The second press of a double tap must not turn the picture again.
        case os::WM_LBUTTONDBLCLK:
        case os::WM_RBUTTONDBLCLK:
        case os::WM_MBUTTONDBLCLK:
        case os::WM_XBUTTONDBLCLK:
            return 0;
        case os::WM_LBUTTONDOWN:
            OnLButtonDown(window);
            return 0;
        case WM_VIDEO_HIDE:
            OnVideoHide(window);
            return 0;
        case WM_HAS_SIG_SHOW:
            OnHasSigShow();
            return 0;
        case WM_VIDEO_PLUG_OUT:
            OnVideoPlugOut(window);
            return 0;
        case WM_VIDEO_PLUG_IN:
            OnVideoPlugIn();
            return 0;
        case WM_VIDEO_LOSS_IMAGE:
            OnVideoLossImage(window);
            return 0;
        case WM_VIDEO_GET_IMAGE:
            OnVideoGetImage(window);
            return 0;
        // The driver gets no command before the system sleeps; the power monitor has already
        // marked the camera as suspended.
        case WM_VIDEO_SUSPEND:
            return 0;
        case POWERKEY_DETECT:
            OnPowerKeyDetect(window);
            return 0;
        case WM_VIDEO_EXIT_REQUEST:
            OnVideoExitRequest(window);
            return 0;
        default:
            return os::DefWindowProcW(window, message, wParam, lParam);
    }
}
