// Windows and messages on the real platform.
//
// The program's window procedures have the program's own signature; the platform calls a thunk
// of its own calling convention that finds the program's procedure by the window's class.
#include "platform/win32/activity.h"
#include "platform/win32/win32_api.h"

namespace win32 {
namespace {

// The classes the program registered, each with its window procedure. The program registers one;
// a few more leave room for a test that registers its own.
struct RegisteredClass {
    ATOM atom;
    os::WindowProc procedure;
};
constexpr int kMaxClasses = 8;
RegisteredClass registeredClasses[kMaxClasses] = {};
SRWLOCK classesLock = SRWLOCK_INIT;

os::WindowProc ProcedureOf(HWND window) {
    const ATOM atom = static_cast<ATOM>(::GetClassWord(window, GCW_ATOM));
    os::WindowProc found = nullptr;
    ::AcquireSRWLockShared(&classesLock);
    for (const RegisteredClass& entry : registeredClasses) {
        if (entry.atom == atom && atom != 0) {
            found = entry.procedure;
        }
    }
    ::ReleaseSRWLockShared(&classesLock);
    return found;
}

LRESULT CALLBACK WindowProcThunk(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    const os::WindowProc procedure = ProcedureOf(window);
    if (procedure == nullptr) {
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
    RunningInsideBlock running;
    return procedure(Ours(window), message, wParam, lParam);
}

// Private-range messages (the class's and the application's ranges) that the program posts to
// HWND_BROADCAST reach every top-level window on the device. The desktop platform drops them,
// so they are posted to each window here.
bool IsPrivateMessage(UINT message) {
    return message >= WM_USER && message < 0xC000;
}

struct Broadcast {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    bool send;
};

BOOL CALLBACK DeliverToTopLevel(HWND window, LPARAM context) {
    const Broadcast& broadcast = *reinterpret_cast<const Broadcast*>(context);
    if (broadcast.send) {
        DWORD_PTR ignored = 0;
        // A window that does not answer must not hold up the broadcast for ever.
        ::SendMessageTimeoutW(window, broadcast.message, broadcast.wParam, broadcast.lParam,
                              SMTO_NORMAL, 5000, &ignored);
    } else {
        ::PostMessageW(window, broadcast.message, broadcast.wParam, broadcast.lParam);
    }
    return TRUE;
}

void BroadcastTheDeviceWay(const Broadcast& broadcast) {
    ::EnumWindows(DeliverToTopLevel, reinterpret_cast<LPARAM>(&broadcast));
}

// On the device a hidden window never has the foreground: hiding the foreground window hands it
// to the next visible window, or to none. The desktop may leave it with, or later give it to, a
// hidden window (or the desktop itself); the backend reports no foreground then.
HWND DeviceForeground() {
    const HWND foreground = ::GetForegroundWindow();
    if (foreground == nullptr || foreground == ::GetDesktopWindow() ||
        !::IsWindowVisible(foreground)) {
        return nullptr;
    }
    return foreground;
}

// On the device, showing or raising a window brings it to the foreground only when the
// application that owns that window already has the foreground; the desktop lets any show take
// it. The backend asks the platform for activation only when the device would give it. The rule
// is about the window's owner, not the caller: the program showing the shell's taskbar while it
// holds the foreground itself must not hand the taskbar the foreground.
bool OwnerHasForeground(HWND window) {
    const HWND foreground = DeviceForeground();
    DWORD foregroundOwner = 0;
    DWORD windowOwner = 0;
    return foreground != nullptr && ::GetWindowThreadProcessId(foreground, &foregroundOwner) != 0 &&
           ::GetWindowThreadProcessId(window, &windowOwner) != 0 && foregroundOwner == windowOwner;
}

int DeviceShowCommand(HWND window, int showCommand) {
    if (OwnerHasForeground(window) || (showCommand != SW_SHOWNORMAL && showCommand != SW_SHOW)) {
        return showCommand;
    }
    // A window the desktop left active while hidden would otherwise come back as the foreground
    // window; on the device it has none, so the foreground goes to the desktop first.
    if (::GetForegroundWindow() == window) {
        // The backend's own call must not leave its error for the program to read.
        const DWORD lastError = ::GetLastError();
        ::SetForegroundWindow(::GetDesktopWindow());
        ::SetLastError(lastError);
    }
    return showCommand == SW_SHOWNORMAL ? SW_SHOWNOACTIVATE : SW_SHOWNA;
}

// Another thread's window: a send to it blocks until that thread has handled the message.
bool OwnedByAnotherThread(HWND window) {
    return ::GetWindowThreadProcessId(window, nullptr) != ::GetCurrentThreadId();
}

}  // namespace
}  // namespace win32

using namespace win32;

os::Atom os::RegisterClassW(const WndClass* windowClass) {
    if (windowClass == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    WNDCLASSW native = {};
    native.style = windowClass->style;
    native.lpfnWndProc = WindowProcThunk;
    native.cbClsExtra = windowClass->cbClsExtra;
    native.cbWndExtra = windowClass->cbWndExtra;
    native.hInstance = Native(windowClass->hInstance);
    native.hIcon = reinterpret_cast<HICON>(windowClass->hIcon);
    native.hCursor = reinterpret_cast<HCURSOR>(windowClass->hCursor);
    native.hbrBackground = reinterpret_cast<HBRUSH>(windowClass->hbrBackground);
    native.lpszMenuName = windowClass->lpszMenuName;
    native.lpszClassName = windowClass->lpszClassName;

    ::AcquireSRWLockExclusive(&classesLock);
    RegisteredClass* slot = nullptr;
    for (RegisteredClass& entry : registeredClasses) {
        if (entry.atom == 0 && slot == nullptr) {
            slot = &entry;
        }
    }
    ATOM atom = 0;
    if (slot == nullptr) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } else {
        atom = ::RegisterClassW(&native);
        if (atom != 0) {
            *slot = RegisteredClass{atom, windowClass->lpfnWndProc};
        }
    }
    ::ReleaseSRWLockExclusive(&classesLock);
    return atom;
}

os::Window os::CreateWindowExW(Dword exStyle, const wchar_t* className, const wchar_t* windowName,
                               Dword style, int x, int y, int width, int height, Window parent,
                               Menu menu, Instance instance, void* param) {
    // On the device a top-level window has a frame only when it asks for a caption; the desktop
    // gives every overlapped window one, which would shrink the client area and move the screen's
    // centre. A frameless top-level window is a pop-up there.
    if ((style & (WS_CAPTION | WS_CHILD | WS_POPUP)) == 0) {
        style |= WS_POPUP;
    }
    // A window created visible is shown as ShowWindow shows it, by the device's rule on
    // activation.
    const bool visible = (style & WS_VISIBLE) != 0 && (style & WS_CHILD) == 0;
    if (visible) {
        style &= ~static_cast<Dword>(WS_VISIBLE);
    }
    const HWND window =
        ::CreateWindowExW(exStyle, className, windowName, style, x, y, width, height,
                          Native(parent), reinterpret_cast<HMENU>(menu), Native(instance), param);
    if (window != nullptr && visible) {
        ::ShowWindow(window, DeviceShowCommand(window, SW_SHOW));
    }
    return Ours(window);
}

os::Bool os::DestroyWindow(Window window) {
    return ::DestroyWindow(Native(window));
}

os::Bool os::ShowWindow(Window window, int showCommand) {
    return ::ShowWindow(Native(window), DeviceShowCommand(Native(window), showCommand));
}

os::Bool os::MoveWindow(Window window, int x, int y, int width, int height, Bool repaint) {
    return ::MoveWindow(Native(window), x, y, width, height, repaint);
}

os::Bool os::SetWindowPos(Window window, Window insertAfter, int x, int y, int cx, int cy,
                          Uint flags) {
    if (!OwnerHasForeground(Native(window))) {
        flags |= SWP_NOACTIVATE;
    }
    return ::SetWindowPos(Native(window), Native(insertAfter), x, y, cx, cy, flags);
}

os::Window os::FindWindowW(const wchar_t* className, const wchar_t* windowName) {
    return Ours(::FindWindowW(className, windowName));
}

os::Window os::GetForegroundWindow() {
    return Ours(DeviceForeground());
}

os::Bool os::SetForegroundWindow(Window window) {
    return ::SetForegroundWindow(Native(window));
}

os::Bool os::InvalidateRect(Window window, const Rect* rect, Bool erase) {
    if (rect == nullptr) {
        return ::InvalidateRect(Native(window), nullptr, erase);
    }
    const RECT native = Native(*rect);
    return ::InvalidateRect(Native(window), &native, erase);
}

namespace {

PAINTSTRUCT NativePaint(const os::PaintStruct& paint) {
    PAINTSTRUCT native = {};
    native.hdc = Native(paint.hdc);
    native.fErase = paint.fErase;
    native.rcPaint = Native(paint.rcPaint);
    native.fRestore = paint.fRestore;
    native.fIncUpdate = paint.fIncUpdate;
    static_assert(sizeof native.rgbReserved == sizeof paint.rgbReserved);
    ::CopyMemory(native.rgbReserved, paint.rgbReserved, sizeof native.rgbReserved);
    return native;
}

}  // namespace

os::DeviceContext os::BeginPaint(Window window, PaintStruct* paint) {
    if (paint == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    PAINTSTRUCT native = {};
    const HDC dc = ::BeginPaint(Native(window), &native);
    paint->hdc = reinterpret_cast<DeviceContext>(native.hdc);
    paint->fErase = native.fErase;
    paint->rcPaint = Ours(native.rcPaint);
    paint->fRestore = native.fRestore;
    paint->fIncUpdate = native.fIncUpdate;
    ::CopyMemory(paint->rgbReserved, native.rgbReserved, sizeof paint->rgbReserved);
    return reinterpret_cast<DeviceContext>(dc);
}

os::Bool os::EndPaint(Window window, const PaintStruct* paint) {
    if (paint == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const PAINTSTRUCT native = NativePaint(*paint);
    return ::EndPaint(Native(window), &native);
}

os::Bool os::GetClientRect(Window window, Rect* rect) {
    RECT native = {};
    const BOOL result = ::GetClientRect(Native(window), &native);
    if (result && rect != nullptr) {
        *rect = Ours(native);
    }
    return result;
}

int os::DrawTextW(DeviceContext dc, const wchar_t* text, int count, Rect* rect, Uint format) {
    if (rect == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    RECT native = Native(*rect);
    const int height = ::DrawTextW(Native(dc), text, count, &native, format);
    *rect = Ours(native);
    return height;
}

os::LResult os::DefWindowProcW(Window window, Uint message, WParam wParam, LParam lParam) {
    return ::DefWindowProcW(Native(window), message, wParam, lParam);
}

namespace {

MSG NativeMsg(const os::Msg& msg) {
    MSG native = {};
    native.hwnd = Native(msg.hwnd);
    native.message = msg.message;
    native.wParam = msg.wParam;
    native.lParam = msg.lParam;
    native.time = msg.time;
    native.pt = POINT{msg.pt.x, msg.pt.y};
    return native;
}

os::Msg OurMsg(const MSG& native) {
    return os::Msg{
        Ours(native.hwnd),
        native.message,
        native.wParam,
        native.lParam,
        static_cast<os::Dword>(native.time),
        os::Point{static_cast<os::Long>(native.pt.x), static_cast<os::Long>(native.pt.y)}};
}

}  // namespace

os::Bool os::GetMessageW(Msg* msg, Window window, Uint filterMin, Uint filterMax) {
    if (msg == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    MSG native = {};
    BlockBegin();
    const BOOL result = ::GetMessageW(&native, Native(window), filterMin, filterMax);
    BlockEnd();
    *msg = OurMsg(native);
    return result;
}

os::Bool os::TranslateMessage(const Msg* msg) {
    if (msg == nullptr) {
        return FALSE;
    }
    const MSG native = NativeMsg(*msg);
    return ::TranslateMessage(&native);
}

os::LResult os::DispatchMessageW(const Msg* msg) {
    if (msg == nullptr) {
        return 0;
    }
    const MSG native = NativeMsg(*msg);
    return ::DispatchMessageW(&native);
}

os::AcceleratorTable os::LoadAcceleratorsW(Instance instance, const wchar_t* tableName) {
    return reinterpret_cast<AcceleratorTable>(::LoadAcceleratorsW(Native(instance), tableName));
}

int os::TranslateAcceleratorW(Window window, AcceleratorTable table, Msg* msg) {
    if (msg == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    MSG native = NativeMsg(*msg);
    const int result =
        ::TranslateAcceleratorW(Native(window), reinterpret_cast<HACCEL>(table), &native);
    *msg = OurMsg(native);
    return result;
}

os::LResult os::SendMessageW(Window window, Uint message, WParam wParam, LParam lParam) {
    const HWND target = Native(window);
    if (target == HWND_BROADCAST && IsPrivateMessage(message)) {
        BlockBegin();
        BroadcastTheDeviceWay(Broadcast{message, wParam, lParam, true});
        BlockEnd();
        return 0;
    }
    // A send to another thread's window waits for that thread, with no timer due; one to the
    // thread's own window is a plain call.
    const bool waits = target == HWND_BROADCAST || OwnedByAnotherThread(target);
    if (waits) {
        BlockBegin();
    }
    const LRESULT result = ::SendMessageW(target, message, wParam, lParam);
    if (waits) {
        BlockEnd();
    }
    return result;
}

os::Bool os::PostMessageW(Window window, Uint message, WParam wParam, LParam lParam) {
    const HWND target = Native(window);
    if (target == HWND_BROADCAST && IsPrivateMessage(message)) {
        BroadcastTheDeviceWay(Broadcast{message, wParam, lParam, false});
        return TRUE;
    }
    return ::PostMessageW(target, message, wParam, lParam);
}

void os::PostQuitMessage(int exitCode) {
    ::PostQuitMessage(exitCode);
}

int os::MessageBoxW(Window owner, const wchar_t* text, const wchar_t* caption, Uint type) {
    // The box waits for a person's answer.
    BlockBegin();
    const int answer = ::MessageBoxW(Native(owner), text, caption, type);
    BlockEnd();
    return answer;
}

int os::GetSystemMetrics(int index) {
    return ::GetSystemMetrics(index);
}

os::GdiObject os::GetStockObject(int object) {
    return reinterpret_cast<GdiObject>(::GetStockObject(object));
}

int os::LoadStringW(Instance instance, Uint id, wchar_t* buffer, int bufferMax) {
    return ::LoadStringW(Native(instance), id, buffer, bufferMax);
}
