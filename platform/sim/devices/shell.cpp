#include "platform/sim/devices/shell.h"

namespace sim::detail {
namespace {

// The taskbar paints itself and takes no other action; broadcasts reach it and are let go, as the
// real shell does with messages it does not know.
os::LResult TaskbarProc(WindowObject* window, os::Uint message, os::WParam wParam,
                        os::LParam lParam) {
    (void)wParam;
    (void)lParam;
    switch (message) {
        case os::WM_ERASEBKGND:
            return 1;
        case os::WM_PAINT:
            // Painting validates the taskbar, as BeginPaint would.
            window->invalid = false;
            window->erase_pending = false;
            window->erase_undone = false;
            return 0;
        default:
            return 0;
    }
}

// The shell's message loop. It never ends: the shell lives as long as the device, and a thread
// that pumps without end is bounded by the scheduler's livelock budget like any other.
os::Dword ShellMain(void*) {
    os::Msg msg = {};
    while (os::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        os::DispatchMessageW(&msg);
    }
    return 0;
}

}  // namespace

WindowObject* CreateTaskbar(Lock& lock, int screen_width, int screen_height) {
    SimThread* shell = StartThread(lock, "shell", ThreadRole::kShell, &ShellMain, nullptr);
    os::Rect rect{0, screen_height - kTaskbarHeight, screen_width, screen_height};
    WindowObject* taskbar = CreateSystemWindow(lock, L"HHTaskBar", rect, &TaskbarProc, shell);
    taskbar->taskbar = true;
    taskbar->title = L"";
    SetForeground(lock, taskbar);
    return taskbar;
}

}  // namespace sim::detail
