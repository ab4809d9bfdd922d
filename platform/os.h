// The platform operations the camera viewer uses, and nothing more.
//
// Every declaration keeps the platform's own name, argument order and constant values, so the
// program reads like the device code it is and a backend for the real platform is one forwarding
// line per operation. Arguments the program always passes as null or default (security
// attributes, stack sizes, thread id out-parameters, overlapped records, templates) are left out;
// every argument whose value the program chooses is kept, so that a test can see it.
//
// On the host the operations are implemented by the simulated device in platform/sim/.
#pragma once

#include <cstdint>

namespace os {

// ---------------------------------------------------------------------------------------------
// Types
// ---------------------------------------------------------------------------------------------

using Bool = std::int32_t;  // The platform's 32-bit BOOL: nonzero is success.
using Byte = std::uint8_t;
using Word = std::uint16_t;
using Dword = std::uint32_t;
using Uint = std::uint32_t;
using Long = std::int32_t;
using Atom = std::uint16_t;
using WParam = std::uintptr_t;
using LParam = std::intptr_t;
using LResult = std::intptr_t;

inline constexpr Bool TRUE = 1;
inline constexpr Bool FALSE = 0;

// Opaque handles. Their values mean something only to the platform.
struct HandleTag;
struct WindowTag;
struct InstanceTag;
struct DeviceContextTag;
struct GdiObjectTag;
struct IconTag;
struct CursorTag;
struct MenuTag;
struct AcceleratorTableTag;
using Handle = HandleTag*;
using Window = WindowTag*;
using Instance = InstanceTag*;
using DeviceContext = DeviceContextTag*;
using GdiObject = GdiObjectTag*;
using Brush = GdiObject;
using Icon = IconTag*;
using Cursor = CursorTag*;
using Menu = MenuTag*;
using AcceleratorTable = AcceleratorTableTag*;

using WindowProc = LResult (*)(Window window, Uint message, WParam wParam, LParam lParam);
using ThreadProc = Dword (*)(void* parameter);

struct Point {
    Long x;
    Long y;
};

struct Rect {
    Long left;
    Long top;
    Long right;
    Long bottom;
};

struct Msg {
    Window hwnd;
    Uint message;
    WParam wParam;
    LParam lParam;
    Dword time;
    Point pt;
};

struct WndClass {
    Uint style;
    WindowProc lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    Instance hInstance;
    Icon hIcon;
    Cursor hCursor;
    Brush hbrBackground;
    const wchar_t* lpszMenuName;
    const wchar_t* lpszClassName;
};

struct PaintStruct {
    DeviceContext hdc;
    Bool fErase;
    Rect rcPaint;
    Bool fRestore;
    Bool fIncUpdate;
    Byte rgbReserved[32];
};

// Options of a point-to-point message queue: five 32-bit fields, 20 bytes.
struct MsgQueueOptions {
    Dword dwSize;
    Dword dwFlags;
    Dword dwMaxMessages;
    Dword cbMaxMessage;
    Bool bReadAccess;
};
static_assert(sizeof(MsgQueueOptions) == 20);

// The power manager's notification record. The power state's name that follows the three
// words is in the platform's 16-bit characters, whatever wchar_t is on the host.
struct PowerBroadcast {
    Dword Message;
    Dword Flags;
    Dword Length;  // bytes of SystemPowerState
    char16_t SystemPowerState[1];
};
static_assert(sizeof(Dword) * 3 == 12);

// ---------------------------------------------------------------------------------------------
// Constants (the platform's names and values)
// ---------------------------------------------------------------------------------------------

inline constexpr Dword INFINITE = 0xFFFFFFFFu;

// Wait results.
inline constexpr Dword WAIT_OBJECT_0 = 0x00000000u;
inline constexpr Dword WAIT_ABANDONED = 0x00000080u;
inline constexpr Dword WAIT_TIMEOUT = 0x00000102u;
inline constexpr Dword WAIT_FAILED = 0xFFFFFFFFu;

// Error codes.
inline constexpr Dword ERROR_SUCCESS = 0;
inline constexpr Dword ERROR_FILE_NOT_FOUND = 2;
inline constexpr Dword ERROR_ACCESS_DENIED = 5;
inline constexpr Dword ERROR_INVALID_HANDLE = 6;
inline constexpr Dword ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr Dword ERROR_GEN_FAILURE = 31;
inline constexpr Dword ERROR_NOT_SUPPORTED = 50;
inline constexpr Dword ERROR_INVALID_PARAMETER = 87;
inline constexpr Dword ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr Dword ERROR_ALREADY_EXISTS = 183;
inline constexpr Dword ERROR_TIMEOUT = 1460;
inline constexpr Dword ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr Dword ERROR_CLASS_ALREADY_EXISTS = 1410;
inline constexpr Dword ERROR_CANNOT_FIND_WND_CLASS = 1407;
inline constexpr Dword ERROR_RESOURCE_NAME_NOT_FOUND = 1814;

// Window messages.
inline constexpr Uint WM_NULL = 0x0000;
inline constexpr Uint WM_CREATE = 0x0001;
inline constexpr Uint WM_DESTROY = 0x0002;
inline constexpr Uint WM_MOVE = 0x0003;
inline constexpr Uint WM_SIZE = 0x0005;
inline constexpr Uint WM_ACTIVATE = 0x0006;
inline constexpr Uint WM_SETFOCUS = 0x0007;
inline constexpr Uint WM_KILLFOCUS = 0x0008;
inline constexpr Uint WM_PAINT = 0x000F;
inline constexpr Uint WM_CLOSE = 0x0010;
inline constexpr Uint WM_QUIT = 0x0012;
inline constexpr Uint WM_ERASEBKGND = 0x0014;
inline constexpr Uint WM_SHOWWINDOW = 0x0018;
inline constexpr Uint WM_WINDOWPOSCHANGED = 0x0047;
inline constexpr Uint WM_KEYDOWN = 0x0100;
inline constexpr Uint WM_KEYUP = 0x0101;
inline constexpr Uint WM_CHAR = 0x0102;
inline constexpr Uint WM_COMMAND = 0x0111;
inline constexpr Uint WM_MOUSEMOVE = 0x0200;
inline constexpr Uint WM_LBUTTONDOWN = 0x0201;
inline constexpr Uint WM_LBUTTONUP = 0x0202;
inline constexpr Uint WM_LBUTTONDBLCLK = 0x0203;
inline constexpr Uint WM_RBUTTONDOWN = 0x0204;
inline constexpr Uint WM_RBUTTONUP = 0x0205;
inline constexpr Uint WM_RBUTTONDBLCLK = 0x0206;
inline constexpr Uint WM_MBUTTONDOWN = 0x0207;
inline constexpr Uint WM_MBUTTONUP = 0x0208;
inline constexpr Uint WM_MBUTTONDBLCLK = 0x0209;
inline constexpr Uint WM_XBUTTONDOWN = 0x020B;
inline constexpr Uint WM_XBUTTONUP = 0x020C;
inline constexpr Uint WM_XBUTTONDBLCLK = 0x020D;
inline constexpr Uint WM_USER = 0x0400;

// WM_ACTIVATE states (low word of wParam).
inline constexpr WParam WA_INACTIVE = 0;
inline constexpr WParam WA_ACTIVE = 1;

// Class styles.
inline constexpr Uint CS_VREDRAW = 0x0001;
inline constexpr Uint CS_HREDRAW = 0x0002;
inline constexpr Uint CS_DBLCLKS = 0x0008;

// Window styles.
inline constexpr Dword WS_VISIBLE = 0x10000000u;

// Show commands.
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_SHOWNOACTIVATE = 4;
inline constexpr int SW_SHOW = 5;
inline constexpr int SW_SHOWNA = 8;

// SetWindowPos.
inline constexpr Uint SWP_NOSIZE = 0x0001;
inline constexpr Uint SWP_NOMOVE = 0x0002;
inline constexpr Uint SWP_NOZORDER = 0x0004;
inline constexpr Uint SWP_NOACTIVATE = 0x0010;
inline constexpr Uint SWP_SHOWWINDOW = 0x0040;
inline constexpr Uint SWP_HIDEWINDOW = 0x0080;

// Special window handles. Not constant expressions: they are handle values, not integers.
inline const Window HWND_BROADCAST = reinterpret_cast<Window>(std::uintptr_t{0xFFFF});
inline const Window HWND_TOP = nullptr;
inline const Window HWND_TOPMOST = reinterpret_cast<Window>(~std::uintptr_t{0});
inline const Window HWND_NOTOPMOST = reinterpret_cast<Window>(~std::uintptr_t{1});

// The invalid handle value that CreateFileW returns on failure.
inline const Handle INVALID_HANDLE_VALUE = reinterpret_cast<Handle>(~std::uintptr_t{0});

// System metrics.
inline constexpr int SM_CXSCREEN = 0;
inline constexpr int SM_CYSCREEN = 1;
inline constexpr int SM_CXDOUBLECLK = 36;
inline constexpr int SM_CYDOUBLECLK = 37;

// DrawTextW formats.
inline constexpr Uint DT_TOP = 0x0000;
inline constexpr Uint DT_LEFT = 0x0000;
inline constexpr Uint DT_CENTER = 0x0001;
inline constexpr Uint DT_VCENTER = 0x0004;
inline constexpr Uint DT_SINGLELINE = 0x0020;

// Stock objects.
inline constexpr int WHITE_BRUSH = 0;
inline constexpr int BLACK_BRUSH = 4;

// Message boxes.
inline constexpr Uint MB_OK = 0x00000000u;
inline constexpr int IDOK = 1;

// Files and devices.
inline constexpr Dword GENERIC_READ = 0x80000000u;
inline constexpr Dword GENERIC_WRITE = 0x40000000u;
inline constexpr Dword FILE_SHARE_READ = 0x00000001u;
inline constexpr Dword FILE_SHARE_WRITE = 0x00000002u;
inline constexpr Dword OPEN_EXISTING = 3;

// Power manager notifications.
inline constexpr Dword PBT_TRANSITION = 0x00000001u;
inline constexpr Dword PBT_RESUME = 0x00000002u;
inline constexpr Dword PBT_POWERSTATUSCHANGE = 0x00000004u;
inline constexpr Dword PBT_POWERINFOCHANGE = 0x00000008u;
inline constexpr Dword POWER_NOTIFY_ALL = 0xFFFFFFFFu;
inline constexpr Dword POWER_STATE_ON = 0x00010000u;
inline constexpr Dword POWER_STATE_OFF = 0x00020000u;
inline constexpr Dword POWER_STATE_CRITICAL = 0x00040000u;
inline constexpr Dword POWER_STATE_BOOT = 0x00080000u;
inline constexpr Dword POWER_STATE_IDLE = 0x00100000u;
inline constexpr Dword POWER_STATE_SUSPEND = 0x00200000u;
inline constexpr Dword POWER_STATE_RESET = 0x00800000u;

// Message queue flags.
inline constexpr Dword MSGQUEUE_NOPRECOMMIT = 0x00000001u;
inline constexpr Dword MSGQUEUE_ALLOW_BROKEN = 0x00000002u;
inline constexpr Dword MSGQUEUE_MSGALERT = 0x00000001u;

// Integer resource ids passed where the platform takes a name.
inline const wchar_t* MAKEINTRESOURCEW(Word id) {
    return reinterpret_cast<const wchar_t*>(static_cast<std::uintptr_t>(id));
}

// ---------------------------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------------------------

// Windows and messages.
Atom RegisterClassW(const WndClass* windowClass);
Window CreateWindowExW(Dword exStyle, const wchar_t* className, const wchar_t* windowName,
                       Dword style, int x, int y, int width, int height, Window parent, Menu menu,
                       Instance instance, void* param);
Bool DestroyWindow(Window window);
Bool ShowWindow(Window window, int showCommand);
Bool MoveWindow(Window window, int x, int y, int width, int height, Bool repaint);
Bool SetWindowPos(Window window, Window insertAfter, int x, int y, int cx, int cy, Uint flags);
Window FindWindowW(const wchar_t* className, const wchar_t* windowName);
Window GetForegroundWindow();
Bool SetForegroundWindow(Window window);
Bool InvalidateRect(Window window, const Rect* rect, Bool erase);
DeviceContext BeginPaint(Window window, PaintStruct* paint);
Bool EndPaint(Window window, const PaintStruct* paint);
Bool GetClientRect(Window window, Rect* rect);
int DrawTextW(DeviceContext dc, const wchar_t* text, int count, Rect* rect, Uint format);
LResult DefWindowProcW(Window window, Uint message, WParam wParam, LParam lParam);
Bool GetMessageW(Msg* msg, Window window, Uint filterMin, Uint filterMax);
Bool TranslateMessage(const Msg* msg);
LResult DispatchMessageW(const Msg* msg);
AcceleratorTable LoadAcceleratorsW(Instance instance, const wchar_t* tableName);
int TranslateAcceleratorW(Window window, AcceleratorTable table, Msg* msg);
LResult SendMessageW(Window window, Uint message, WParam wParam, LParam lParam);
Bool PostMessageW(Window window, Uint message, WParam wParam, LParam lParam);
void PostQuitMessage(int exitCode);
int MessageBoxW(Window owner, const wchar_t* text, const wchar_t* caption, Uint type);
int GetSystemMetrics(int index);
GdiObject GetStockObject(int object);
int LoadStringW(Instance instance, Uint id, wchar_t* buffer, int bufferMax);

// Kernel objects and time.
Handle CreateThread(ThreadProc startAddress, void* parameter, Dword creationFlags);
Bool CeSetThreadPriority(Handle thread, int priority);
Handle CreateEventW(Bool manualReset, Bool initialState, const wchar_t* name);
Dword WaitForMultipleObjects(Dword count, const Handle* handles, Bool waitAll, Dword milliseconds);
Handle CreateMutexW(Bool initialOwner, const wchar_t* name);
Bool ReleaseMutex(Handle mutex);
Bool CloseHandle(Handle object);
void Sleep(Dword milliseconds);
Dword GetTickCount();
Dword GetLastError();

// Device I/O.
Handle CreateFileW(const wchar_t* fileName, Dword desiredAccess, Dword shareMode,
                   Dword creationDisposition, Dword flagsAndAttributes);
Bool DeviceIoControl(Handle device, Dword ioControlCode, void* inBuffer, Dword inBufferSize,
                     void* outBuffer, Dword outBufferSize, Dword* bytesReturned);

// Power manager notifications.
Handle CreateMsgQueue(const wchar_t* name, const MsgQueueOptions* options);
Bool ReadMsgQueue(Handle queue, void* buffer, Dword bufferSize, Dword* bytesRead,
                  Dword milliseconds, Dword* flags);
Bool CloseMsgQueue(Handle queue);
Handle RequestPowerNotifications(Handle queue, Dword notificationFlags);
Dword StopPowerNotifications(Handle notifications);

// Debug output.
void NKDbgPrintfW(const wchar_t* format, ...);

}  // namespace os
