// The executable's entry on the real platform: the platform calls wWinMain with its own types
// and calling convention, and the program's WinMain is reached through RunProgram.
#include "platform/win32/entry.h"
#include "platform/win32/activity.h"

#include "platform/win32/windows_header.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previousInstance, PWSTR commandLine,
                    int showCommand) {
    const int exitCode = win32::RunProgram(instance, previousInstance, commandLine, showCommand);
    win32::ProgramReturned();
    return exitCode;
}
