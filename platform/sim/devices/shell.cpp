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

void PaintTaskbar(ScreenImage& image, const ScreenRect& area, const TextPainter& painter) {
    constexpr std::uint32_t kFace = 0xC0C0C0;
    constexpr ScreenLayer kLayer = ScreenLayer::kTaskbar;
    const ScreenRect screen{0, 0, image.width, image.height};
    image.Fill(area, screen, kFace, kLayer);
    image.Fill(ScreenRect{area.left, area.top, area.right, area.top + 1}, screen, kWhite, kLayer);
    // The start button, raised, with its label, and the notification area at the right, sunken.
    const ScreenRect button{area.left + 2, area.top + 3, area.left + 62, area.bottom - 2};
    DrawBevel(image, button, screen, kFace, true, kLayer);
    DrawTextLine(image, painter, L"Start", button, os::DT_CENTER | os::DT_VCENTER, screen, kBlack,
                 kFace, kLayer);
    DrawBevel(image, ScreenRect{area.right - 64, area.top + 3, area.right - 2, area.bottom - 2},
              screen, kFace, false, kLayer);
}

}  // namespace sim::detail
