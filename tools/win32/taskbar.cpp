// The shell's taskbar, which the desktop platform lacks: a window of the device shell's class
// along the bottom of the screen, in a process of its own, shown and hidden by whoever finds it.
#include "tools/win32/win32_api.h"

namespace {

constexpr const wchar_t* kTaskbarClass = L"HHTaskBar";
constexpr int kTaskbarHeight = 26;

LRESULT CALLBACK TaskbarProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DESTROY) {
        ::PostQuitMessage(0);
        return 0;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = TaskbarProc;
    windowClass.hInstance = instance;
    windowClass.hbrBackground = static_cast<HBRUSH>(::GetStockObject(GRAY_BRUSH));
    windowClass.lpszClassName = kTaskbarClass;
    if (::RegisterClassW(&windowClass) == 0) {
        return 1;
    }
    const int width = ::GetSystemMetrics(SM_CXSCREEN);
    const int height = ::GetSystemMetrics(SM_CYSCREEN);
    const HWND window =
        ::CreateWindowExW(0, kTaskbarClass, L"", WS_POPUP | WS_VISIBLE, 0, height - kTaskbarHeight,
                          width, kTaskbarHeight, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) {
        return 1;
    }
    // At boot the shell is in front, as on the device.
    ::SetForegroundWindow(window);
    MSG message = {};
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::DispatchMessageW(&message);
    }
    return 0;
}
