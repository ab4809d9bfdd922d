// The program under test: started as a debugged process, so that its debug output reaches the
// runner as it would a debugger on the device, with the activity board its backend reports to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace win32::runner {

// Starts the executable; false, with a note in the trace, when it cannot be started.
bool StartProgram(const std::wstring& executable);
bool ProgramStarted();
// Whether the process has ended, and its exit code once it has.
std::optional<int> ProgramExitCode();
std::uint32_t ProgramProcessId();

// The activity board: the program threads that are not blocked, and a count of changes.
std::int32_t BusyThreads();
std::int32_t BoardChanges();
// Whether the program's WinMain has returned; it then waits for LastLookTaken before its process
// ends and takes its windows down.
bool ProgramReturned();
void LastLookTaken();

// Ends the process if it still runs; its end is then not part of the trace.
void StopProgram();

}  // namespace win32::runner
