// Debug output on the real platform: the line goes to the debugger, as the device's kernel debug
// print does.
#include <cstdarg>
#include <cwchar>

#include "platform/win32/win32_api.h"

namespace {

constexpr int kDebugLineMax = 1024;

}  // namespace

void os::NKDbgPrintfW(const wchar_t* format, ...) {
    // The program reads its last error after a debug line, as the device leaves it untouched.
    const DWORD lastError = ::GetLastError();
    wchar_t line[kDebugLineMax];
    va_list arguments;
    va_start(arguments, format);
    const int written =
        format != nullptr ? std::vswprintf(line, kDebugLineMax, format, arguments) : -1;
    va_end(arguments);
    if (written < 0) {
        // Too long or malformed: the format itself is kept rather than the line lost.
        std::wcsncpy(line, format != nullptr ? format : L"(null format)", kDebugLineMax - 1);
        line[kDebugLineMax - 1] = L'\0';
    }
    ::OutputDebugStringW(line);
    ::SetLastError(lastError);
}
