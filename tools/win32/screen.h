// What the runner sees of and does on the screen: the program's window, the taskbar's stand-in,
// the foreground, message boxes, a finger on the screen and other programs' messages.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/observed.h"

namespace win32::runner {

// The window that receives broadcasts for the trace, in a thread of its own; it stands for the
// other programs on the device.
bool StartBroadcastReceiver();

// Starts the taskbar's stand-in, a program of its own, and waits for its window.
bool StartTaskbar(const std::wstring& executable);
void StopTaskbar();
bool HasTaskbar();
bool TaskbarVisible();

// The program's main window, found by its class among the program's windows.
sim::WindowView ProgramWindow();
// The class of the foreground window, or empty for none.
std::string ForegroundClass();

// Watches the screen from a thread of its own, also while the runner waits in a send: records
// every change of the window, the taskbar and the foreground, and answers a message box the
// program shows, recording it. Stopping takes a last look.
bool StartObserver();
void StopObserver();

// A press and release at (x, y) on the screen, through the platform's input.
void Tap(int x, int y);

// Another program's message to the program's window; false when it has none. A send returns
// once the program has handled the message.
bool SendToProgram(std::uint32_t message, std::uint64_t wParam, std::uint64_t lParam);
bool PostToProgram(std::uint32_t message, std::uint64_t wParam, std::uint64_t lParam);
// A post to every top-level window but the runner's own.
void BroadcastToAll(std::uint32_t message, std::uint64_t wParam, std::uint64_t lParam);

// Takes the program's instance mutex, as a running copy does.
void HoldInstanceMutex();

}  // namespace win32::runner
