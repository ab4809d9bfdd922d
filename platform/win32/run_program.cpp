// The program's side of the entry: no platform header here, only the program's own.
#include "app/app.h"
#include "platform/win32/entry.h"

int win32::RunProgram(void* instance, void* previousInstance, wchar_t* commandLine,
                      int showCommand) {
    return ::WinMain(static_cast<os::Instance>(instance),
                     static_cast<os::Instance>(previousInstance), commandLine, showCommand);
}
