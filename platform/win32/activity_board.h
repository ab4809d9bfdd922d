// The board through which the backend tells a scenario runner whether the program is busy.
//
// The runner creates a named shared memory block holding this record, with busyThreads set to
// one for the program's first thread, and names the block in the program's environment. Every
// program thread counts as busy unless it is blocked with no timer due: waiting for a message, a
// signal or a notification without a time-out, or for another thread to answer a sent message. A
// thread that sleeps is busy, since a timer is due. `changes` grows on every change of the count,
// so that a reader polling the board also sees a thread that woke and blocked again in between.
// `ended` is set once the program's WinMain has returned: what the process's end does to its
// windows after that is not the program's doing. The backend then waits a moment for the reader
// to set `lastLookTaken`, so that the reader sees the screen as the program left it.
//
// This header is shared by the backend and the runner; it holds only plain data.
#pragma once

#include <cstdint>

namespace win32 {

struct ActivityBoard {
    volatile std::int32_t busyThreads;
    volatile std::int32_t changes;
    volatile std::int32_t ended;
    volatile std::int32_t lastLookTaken;
};

// How long the backend waits for the reader's last look before the process goes on to end.
inline constexpr std::uint32_t kLastLookWaitMs = 2000;

// The environment variable that names the shared memory block.
inline constexpr const wchar_t* kActivityBoardVariable = L"ZELTAVO_ACTIVITY_BOARD";

}  // namespace win32
