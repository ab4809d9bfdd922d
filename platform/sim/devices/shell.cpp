#include "platform/sim/devices/shell.h"

namespace sim::detail {
namespace {

// The taskbar has no thread of its own here: it answers where a message arrives. It paints
// itself and takes no other action; broadcasts reach it and are let go, as the real shell does
// with messages it does not know.
os::LResult TaskbarProc(WindowObject* window, os::Uint message, os::WParam wParam,
                        os::LParam lParam) {
    (void)window;
    (void)wParam;
    (void)lParam;
    return message == os::WM_ERASEBKGND ? 1 : 0;
}

}  // namespace

WindowObject* CreateTaskbar(Lock& lock, int screen_width, int screen_height) {
    os::Rect rect{0, screen_height - kTaskbarHeight, screen_width, screen_height};
    WindowObject* taskbar = CreateSystemWindow(lock, L"HHTaskBar", rect, &TaskbarProc);
    taskbar->taskbar = true;
    taskbar->title = L"";
    SetForeground(lock, taskbar);
    return taskbar;
}

}  // namespace sim::detail
