/*
 * Runs the executable as a debuggee on a thread of its own and shares a named block of memory with
 * it. StartProgram resets that block and publishes its name in the environment before the process
 * exists, then waits until the debugger thread has tried to create it. That thread afterwards
 * pumps debug events, passing debug text to the trace and recording the exit code. The query
 * functions read the same state without a lock, so the order in which its fields are written
 * matters.
 */
#include "tools/win32/program.h"

#include <vector>

#include "platform/win32/activity_board.h"
#include "tools/win32/trace_log.h"
#include "tools/win32/win32_api.h"

namespace win32::runner {
namespace {

struct Program {
    std::wstring executable;
    HANDLE started = nullptr;  // set once the process exists, or could not be made
    HANDLE process = nullptr;
    DWORD processId = 0;
    ActivityBoard* board = nullptr;
    // Raised only after exitCode is stored, so a reader that sees 1 can use the code.
    volatile LONG exited = 0;
    volatile LONG exitCode = 0;
    volatile LONG stopping = 0;
};

Program program;

// The longest debug line the runner reads; the program's own lines are far shorter.
constexpr SIZE_T kMaxDebugChars = 4096;

// The event carries only an address inside the debugged process, so the text has to be copied out
// of that process's memory.
std::string ReadDebugString(HANDLE process, const OUTPUT_DEBUG_STRING_INFO& info) {
    SIZE_T chars = info.nDebugStringLength;
    if (chars > kMaxDebugChars) {
        chars = kMaxDebugChars;
    }
    SIZE_T read = 0;
    std::string text;
    if (info.fUnicode) {
        // The extra zero element ends the text even when the read fills the buffer: a length of
        // 5000 is cut to 4096 and leaves element 4096 zero. If nothing is copied, the result is
        // empty.
        std::vector<wchar_t> buffer(chars + 1, L'\0');
        ::ReadProcessMemory(process, info.lpDebugStringData, buffer.data(), chars * sizeof(wchar_t),
                            &read);
        text = Utf8(std::wstring_view(buffer.data()));
    } else {
        std::vector<char> buffer(chars + 1, '\0');
        ::ReadProcessMemory(process, info.lpDebugStringData, buffer.data(), chars, &read);
        text = std::string(buffer.data());
    }
    return text;
}

// The debugger: the process must be created and its events read by one and the same thread.
DWORD WINAPI Debug(void*) {
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    // The quotes keep a path with spaces together as one argument. The string is a named variable
    // because CreateProcessW needs a command line it may write to.
    std::wstring commandLine = L"\"" + program.executable + L"\"";
    if (!::CreateProcessW(program.executable.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                          DEBUG_ONLY_THIS_PROCESS, nullptr, nullptr, &startup, &info)) {
        TraceNote("the program could not be started: error " + std::to_string(::GetLastError()));
        ::SetEvent(program.started);
        return 0;
    }
    ::CloseHandle(info.hThread);
    // Both fields are stored before the event is set, since StartProgram reads the handle as soon
    // as it wakes.
    program.process = info.hProcess;
    program.processId = info.dwProcessId;
    ::SetEvent(program.started);

    for (;;) {
        DEBUG_EVENT event = {};
        if (!::WaitForDebugEvent(&event, INFINITE)) {
            break;
        }
        DWORD continueStatus = DBG_CONTINUE;
        bool ended = false;
        switch (event.dwDebugEventCode) {
            case CREATE_PROCESS_DEBUG_EVENT:
                // The debugger owns the file handle that comes with this event, and the image file
                // would stay open if it were not closed here.
                if (event.u.CreateProcessInfo.hFile != nullptr) {
                    ::CloseHandle(event.u.CreateProcessInfo.hFile);
                }
                break;
            case LOAD_DLL_DEBUG_EVENT:
                if (event.u.LoadDll.hFile != nullptr) {
                    ::CloseHandle(event.u.LoadDll.hFile);
                }
                break;
            case OUTPUT_DEBUG_STRING_EVENT:
                TraceDebug(ReadDebugString(program.process, event.u.DebugString));
                break;
            case EXCEPTION_DEBUG_EVENT:
                // The loader's breakpoint is the debugger's to take; every other exception is the
                // program's own.
                if (event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT) {
                    // Hands the exception on to the program's own handlers; DBG_CONTINUE would
                    // mark it as dealt with.
                    continueStatus = DBG_EXCEPTION_NOT_HANDLED;
                }
                break;
            case EXIT_PROCESS_DEBUG_EVENT:
                if (program.stopping == 0) {
                    TraceExit(static_cast<int>(event.u.ExitProcess.dwExitCode));
                }
                program.exitCode = static_cast<LONG>(event.u.ExitProcess.dwExitCode);
                ended = true;
                break;
            default:
                break;
        }
        ::ContinueDebugEvent(event.dwProcessId, event.dwThreadId, continueStatus);
        if (ended) {
            ::InterlockedExchange(&program.exited, 1);
            break;
        }
    }
    return 0;
}

}  // namespace

bool StartProgram(const std::wstring& executable) {
    // The board is this run's own; the program's backend finds it through the environment.
    const std::wstring name = L"Local\\ZeltavoActivity-" + std::to_wstring(::GetCurrentProcessId());
    // The mapping is backed by the page file, and the process id in its name keeps runners working
    // side by side on separate boards.
    HANDLE mapping = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                          sizeof(ActivityBoard), name.c_str());
    if (mapping == nullptr) {
        TraceNote("the activity board could not be created");
        return false;
    }
    program.board = static_cast<ActivityBoard*>(
        ::MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(ActivityBoard)));
    if (program.board == nullptr) {
        TraceNote("the activity board could not be mapped");
        return false;
    }
    // The program's first thread runs from its start.
    program.board->busyThreads = 1;
    program.board->changes = 0;
    program.board->ended = 0;
    program.board->lastLookTaken = 0;
    ::SetEnvironmentVariableW(kActivityBoardVariable, name.c_str());

    program.executable = executable;
    // A manual-reset event stays signaled, so the wait below returns even if the debugger thread
    // sets it first.
    program.started = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const HANDLE debugger = ::CreateThread(nullptr, 0, Debug, nullptr, 0, nullptr);
    if (debugger == nullptr || program.started == nullptr) {
        TraceNote("the debugger thread could not be started");
        return false;
    }
    ::CloseHandle(debugger);
    ::WaitForSingleObject(program.started, INFINITE);
    // The event is set on failure too; only the handle tells whether a process was created.
    return program.process != nullptr;
}

// Stays true after the process has ended, because the handle is not cleared.
bool ProgramStarted() {
    return program.process != nullptr;
}

std::optional<int> ProgramExitCode() {
    if (program.exited == 0) {
        return std::nullopt;
    }
    return static_cast<int>(program.exitCode);
}

std::uint32_t ProgramProcessId() {
    return program.processId;
}

std::int32_t BusyThreads() {
    return program.board != nullptr ? program.board->busyThreads : 0;
}

std::int32_t BoardChanges() {
    return program.board != nullptr ? program.board->changes : 0;
}

bool ProgramReturned() {
    return program.board != nullptr && program.board->ended != 0;
}

void LastLookTaken() {
    if (program.board != nullptr) {
        ::InterlockedExchange(reinterpret_cast<volatile LONG*>(&program.board->lastLookTaken), 1);
    }
}

void StopProgram() {
    if (program.process == nullptr || program.exited != 0) {
        return;
    }
    ::InterlockedExchange(&program.stopping, 1);
    ::TerminateProcess(program.process, 0);
    // TerminateProcess does not wait for the end, so this gives the debugger thread about 5
    // seconds (500 times 10 ms) to handle the exit event. The code it then records is the 0 passed
    // above.
    for (int i = 0; i < 500 && program.exited == 0; ++i) {
        ::Sleep(10);
    }
}

}  // namespace win32::runner
