// The real platform's API, for the backend's own translation units only.
//
// windows.h defines most of the names os.h uses for its constants (TRUE, INFINITE, WM_PAINT,
// ERROR_...) as macros, and MAKEINTRESOURCEW as a function-like macro. A backend file therefore
// includes platform/os.h first and this header after it, and from then on uses the platform's
// macros for constants and os:: only for types and the operations it defines. No header of the
// program ever sees windows.h.
#pragma once

#include "platform/os.h"

#include "platform/win32/windows_header.h"

// The program's fixed-width types stand for the platform's own; the backend converts between
// them by value, so their sizes must agree.
static_assert(sizeof(os::Dword) == sizeof(DWORD));
static_assert(sizeof(os::Long) == sizeof(LONG));
static_assert(sizeof(os::Uint) == sizeof(UINT));
static_assert(sizeof(os::Bool) == sizeof(BOOL));
static_assert(sizeof(os::Word) == sizeof(WORD));
static_assert(sizeof(os::Atom) == sizeof(ATOM));
static_assert(sizeof(os::WParam) == sizeof(WPARAM));
static_assert(sizeof(os::LParam) == sizeof(LPARAM));
static_assert(sizeof(os::LResult) == sizeof(LRESULT));
static_assert(sizeof(os::Handle) == sizeof(HANDLE));
static_assert(sizeof(wchar_t) == sizeof(WCHAR));

namespace win32 {

// Handles pass through unchanged: their values mean the same to the program and the platform.
inline HWND Native(os::Window window) {
    return reinterpret_cast<HWND>(window);
}
inline HANDLE Native(os::Handle handle) {
    return reinterpret_cast<HANDLE>(handle);
}
inline HINSTANCE Native(os::Instance instance) {
    return reinterpret_cast<HINSTANCE>(instance);
}
inline HDC Native(os::DeviceContext dc) {
    return reinterpret_cast<HDC>(dc);
}
inline os::Window Ours(HWND window) {
    return reinterpret_cast<os::Window>(window);
}
inline os::Handle Ours(HANDLE handle) {
    return reinterpret_cast<os::Handle>(handle);
}

inline RECT Native(const os::Rect& rect) {
    return RECT{rect.left, rect.top, rect.right, rect.bottom};
}
inline os::Rect Ours(const RECT& rect) {
    return os::Rect{static_cast<os::Long>(rect.left), static_cast<os::Long>(rect.top),
                    static_cast<os::Long>(rect.right), static_cast<os::Long>(rect.bottom)};
}

}  // namespace win32
