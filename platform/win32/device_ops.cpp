// Device I/O on the real platform. A stream driver's name ("MDK1:") is not a file on the
// desktop; it reaches the driver's stand-in through a named pipe
// (platform/win32/standin_protocol.h). Any other name and any other handle go to the platform as
// they are.
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "platform/win32/standin_protocol.h"
#include "platform/win32/win32_api.h"

namespace win32 {
namespace {

// "XXXn:": three letters, a digit and a colon.
bool IsStreamDriverName(const wchar_t* name) {
    if (name == nullptr || std::wcslen(name) != 5 || name[4] != L':') {
        return false;
    }
    return std::iswalpha(name[0]) && std::iswalpha(name[1]) && std::iswalpha(name[2]) &&
           std::iswdigit(name[3]);
}

bool Transact(HANDLE pipe, const void* message, DWORD length, void* answer, DWORD answerMax,
              DWORD* answerLength) {
    return ::TransactNamedPipe(pipe, const_cast<void*>(message), length, answer, answerMax,
                               answerLength, nullptr) != FALSE;
}

HANDLE OpenDriverPipe(const wchar_t* deviceName, os::Dword desiredAccess, os::Dword shareMode,
                      os::Dword creationDisposition, os::Dword flagsAndAttributes) {
    wchar_t pipeName[64];
    std::wcscpy(pipeName, kDevicePipePrefix);
    std::wcsncat(pipeName, deviceName, 4);
    // The pipe itself always needs both directions; the driver judges the caller's access.
    HANDLE pipe = ::CreateFileW(pipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        // No such driver on this machine: the device's answer for a missing device.
        ::SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    DWORD mode = PIPE_READMODE_MESSAGE;
    const DeviceOpen open = {desiredAccess, shareMode, creationDisposition, flagsAndAttributes};
    DeviceAnswer answer = {};
    DWORD answerLength = 0;
    if (!::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr) ||
        !Transact(pipe, &open, sizeof open, &answer, sizeof answer, &answerLength) ||
        answerLength < sizeof answer) {
        ::CloseHandle(pipe);
        ::SetLastError(ERROR_GEN_FAILURE);
        return INVALID_HANDLE_VALUE;
    }
    if (!answer.accepted) {
        ::CloseHandle(pipe);
        ::SetLastError(answer.error);
        return INVALID_HANDLE_VALUE;
    }
    return pipe;
}

BOOL ControlThroughPipe(HANDLE pipe, DWORD code, const void* input, DWORD inputLength, void* output,
                        DWORD outputLength, DWORD* bytesReturned) {
    if (inputLength > kMaxDeviceInputBytes || (inputLength > 0 && input == nullptr) ||
        outputLength > kMaxDeviceOutputBytes) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    static_assert(sizeof(DeviceControl) + kMaxDeviceInputBytes <= 8192);
    static_assert(sizeof(DeviceAnswer) + kMaxDeviceOutputBytes <= 8192);
    unsigned char request[8192];
    unsigned char answerBytes[8192];
    const DeviceControl header = {code, inputLength, outputLength, bytesReturned != nullptr};
    std::memcpy(request, &header, sizeof header);
    if (inputLength > 0) {
        std::memcpy(request + sizeof header, input, inputLength);
    }
    DWORD answerLength = 0;
    if (!Transact(pipe, request, sizeof header + inputLength, answerBytes, sizeof answerBytes,
                  &answerLength) ||
        answerLength < sizeof(DeviceAnswer)) {
        ::SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    DeviceAnswer answer = {};
    std::memcpy(&answer, answerBytes, sizeof answer);
    const DWORD returned =
        answer.bytesReturned <= outputLength && answer.bytesReturned <= answerLength - sizeof answer
            ? answer.bytesReturned
            : 0;
    if (returned > 0 && output != nullptr) {
        std::memcpy(output, answerBytes + sizeof answer, returned);
    }
    if (bytesReturned != nullptr) {
        *bytesReturned = returned;
    }
    if (!answer.accepted) {
        ::SetLastError(answer.error);
        return FALSE;
    }
    return TRUE;
}

}  // namespace
}  // namespace win32

using namespace win32;

os::Handle os::CreateFileW(const wchar_t* fileName, Dword desiredAccess, Dword shareMode,
                           Dword creationDisposition, Dword flagsAndAttributes) {
    if (IsStreamDriverName(fileName)) {
        return Ours(OpenDriverPipe(fileName, desiredAccess, shareMode, creationDisposition,
                                   flagsAndAttributes));
    }
    return Ours(::CreateFileW(fileName, desiredAccess, shareMode, nullptr, creationDisposition,
                              flagsAndAttributes, nullptr));
}

os::Bool os::DeviceIoControl(Handle device, Dword ioControlCode, void* inBuffer, Dword inBufferSize,
                             void* outBuffer, Dword outBufferSize, Dword* bytesReturned) {
    const HANDLE native = Native(device);
    DWORD returned = 0;
    if (::GetFileType(native) == FILE_TYPE_PIPE) {
        const BOOL result =
            ControlThroughPipe(native, ioControlCode, inBuffer, inBufferSize, outBuffer,
                               outBufferSize, bytesReturned != nullptr ? &returned : nullptr);
        if (bytesReturned != nullptr) {
            *bytesReturned = returned;
        }
        return result;
    }
    // The device accepts a null returned-byte count; the desktop does not without an overlapped
    // record, so the count goes to a local one.
    const BOOL result = ::DeviceIoControl(native, ioControlCode, inBuffer, inBufferSize, outBuffer,
                                          outBufferSize, &returned, nullptr);
    if (bytesReturned != nullptr) {
        *bytesReturned = returned;
    }
    return result;
}
