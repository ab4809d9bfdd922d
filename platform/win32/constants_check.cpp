// Every constant of os.h must have the platform's own value, or a call would mean something else
// on the device than in the program's source. windows.h defines the same names as macros, so the
// values of os.h are taken first, under other names, and compared once windows.h is in.
#include "platform/os.h"

// The constants of os.h that windows.h also defines.
// clang-format off
#define ZELTAVO_SHARED_CONSTANTS(X) \
    X(TRUE) \
    X(FALSE) \
    X(INFINITE) \
    X(WAIT_OBJECT_0) \
    X(WAIT_ABANDONED) \
    X(WAIT_TIMEOUT) \
    X(WAIT_FAILED) \
    X(ERROR_FILE_NOT_FOUND) \
    X(ERROR_ACCESS_DENIED) \
    X(ERROR_INVALID_HANDLE) \
    X(ERROR_NOT_ENOUGH_MEMORY) \
    X(ERROR_GEN_FAILURE) \
    X(ERROR_NOT_SUPPORTED) \
    X(ERROR_INSUFFICIENT_BUFFER) \
    X(ERROR_ALREADY_EXISTS) \
    X(ERROR_TIMEOUT) \
    X(ERROR_INVALID_WINDOW_HANDLE) \
    X(ERROR_CLASS_ALREADY_EXISTS) \
    X(ERROR_RESOURCE_NAME_NOT_FOUND) \
    X(WM_NULL) \
    X(WM_CREATE) \
    X(WM_DESTROY) \
    X(WM_MOVE) \
    X(WM_SIZE) \
    X(WM_ACTIVATE) \
    X(WM_SETFOCUS) \
    X(WM_PAINT) \
    X(WM_CLOSE) \
    X(WM_QUIT) \
    X(WM_ERASEBKGND) \
    X(WM_SHOWWINDOW) \
    X(WM_WINDOWPOSCHANGED) \
    X(WM_KEYDOWN) \
    X(WM_KEYUP) \
    X(WM_COMMAND) \
    X(WM_MOUSEMOVE) \
    X(WM_LBUTTONDOWN) \
    X(WM_LBUTTONUP) \
    X(WM_LBUTTONDBLCLK) \
    X(WM_RBUTTONDOWN) \
    X(WM_RBUTTONUP) \
    X(WM_RBUTTONDBLCLK) \
    X(WM_MBUTTONDOWN) \
    X(WM_MBUTTONUP) \
    X(WM_MBUTTONDBLCLK) \
    X(WM_XBUTTONDOWN) \
    X(WM_XBUTTONUP) \
    X(WM_XBUTTONDBLCLK) \
    X(WM_USER) \
    X(WA_INACTIVE) \
    X(WA_ACTIVE) \
    X(CS_VREDRAW) \
    X(CS_HREDRAW) \
    X(WS_VISIBLE) \
    X(SW_HIDE) \
    X(SW_SHOWNORMAL) \
    X(SW_SHOWNOACTIVATE) \
    X(SW_SHOW) \
    X(SW_SHOWNA) \
    X(SWP_NOSIZE) \
    X(SWP_NOMOVE) \
    X(SWP_NOZORDER) \
    X(SWP_NOACTIVATE) \
    X(SWP_HIDEWINDOW) \
    X(SM_CXSCREEN) \
    X(SM_CYSCREEN) \
    X(SM_CXDOUBLECLK) \
    X(SM_CYDOUBLECLK) \
    X(DT_TOP) \
    X(DT_LEFT) \
    X(DT_CENTER) \
    X(DT_VCENTER) \
    X(DT_SINGLELINE) \
    X(WHITE_BRUSH) \
    X(BLACK_BRUSH) \
    X(MB_OK) \
    X(IDOK) \
    X(GENERIC_READ) \
    X(GENERIC_WRITE) \
    X(FILE_SHARE_READ) \
    X(FILE_SHARE_WRITE) \
    X(OPEN_EXISTING)
// clang-format on

// Taken while the names are still ours: the operand of ## is not expanded.
#define ZELTAVO_TAKE_OURS(name) constexpr auto ours_##name = os::name;
namespace {
ZELTAVO_SHARED_CONSTANTS(ZELTAVO_TAKE_OURS)
}  // namespace
#undef ZELTAVO_TAKE_OURS

#include "platform/win32/win32_api.h"

namespace {

// The platform's value is taken in our type first, so that a narrower or signed macro compares
// by the value the program passes.
template <typename Ours, typename Theirs>
constexpr bool SameValue(Ours ours, Theirs theirs) {
    return static_cast<unsigned long long>(ours) ==
           static_cast<unsigned long long>(static_cast<Ours>(theirs));
}

}  // namespace

// Here the plain name is the platform's macro.
#define ZELTAVO_COMPARE(name) \
    static_assert(SameValue(ours_##name, name), #name " differs from the platform's value");
ZELTAVO_SHARED_CONSTANTS(ZELTAVO_COMPARE)
#undef ZELTAVO_COMPARE

// The records the backend copies field by field have the platform's layout too, so that a
// program built for the device reads them the same way.
static_assert(sizeof(os::Msg) == sizeof(MSG));
static_assert(sizeof(os::Rect) == sizeof(RECT));
static_assert(sizeof(os::Point) == sizeof(POINT));
static_assert(sizeof(os::PaintStruct) == sizeof(PAINTSTRUCT));
