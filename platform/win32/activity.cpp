// The backend's side of the activity board.
#include "platform/win32/activity.h"

#include "platform/win32/activity_board.h"
#include "platform/win32/win32_api.h"

namespace win32 {
namespace {

// Whether the calling thread is inside a blocking call that it has reported.
thread_local bool blocked = false;

// The board, or null when no runner asked for one. Found once, on first use; the mapping stays
// for the life of the process.
ActivityBoard* Board() {
    static ActivityBoard* const board = [] {
        wchar_t name[128];
        const DWORD saved = ::GetLastError();
        ActivityBoard* found = nullptr;
        const DWORD length = ::GetEnvironmentVariableW(kActivityBoardVariable, name, 128);
        if (length > 0 && length < 128) {
            HANDLE mapping = ::OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, name);
            if (mapping != nullptr) {
                found = static_cast<ActivityBoard*>(
                    ::MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(ActivityBoard)));
            }
        }
        // Looking for the board must not change what the program reads as its last error.
        ::SetLastError(saved);
        return found;
    }();
    return board;
}

void Count(LONG delta) {
    ActivityBoard* board = Board();
    if (board == nullptr) {
        return;
    }
    ::InterlockedExchangeAdd(reinterpret_cast<volatile LONG*>(&board->busyThreads), delta);
    ::InterlockedIncrement(reinterpret_cast<volatile LONG*>(&board->changes));
}

}  // namespace

void BlockBegin() {
    blocked = true;
    Count(-1);
}

void BlockEnd() {
    blocked = false;
    Count(+1);
}

RunningInsideBlock::RunningInsideBlock() : wasBlocked_(blocked) {
    if (wasBlocked_) {
        BlockEnd();
    }
}

RunningInsideBlock::~RunningInsideBlock() {
    if (wasBlocked_) {
        BlockBegin();
    }
}

void ThreadStarting() {
    Count(+1);
}

void ThreadEnded() {
    Count(-1);
}

void ProgramReturned() {
    ActivityBoard* board = Board();
    if (board == nullptr) {
        return;
    }
    ::InterlockedExchange(reinterpret_cast<volatile LONG*>(&board->ended), 1);
    ::InterlockedIncrement(reinterpret_cast<volatile LONG*>(&board->changes));
    const ULONGLONG deadline = ::GetTickCount64() + kLastLookWaitMs;
    while (board->lastLookTaken == 0 && ::GetTickCount64() < deadline) {
        ::Sleep(1);
    }
}

}  // namespace win32
