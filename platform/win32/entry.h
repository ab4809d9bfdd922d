// Between the platform's entry and the program's: the two WinMain declarations (the platform's
// with its own types, the program's with os.h's) cannot meet in one translation unit, so each
// side sees only this plain declaration.
#pragma once

namespace win32 {

// Calls the program's WinMain with the platform's instance handles.
int RunProgram(void* instance, void* previousInstance, wchar_t* commandLine, int showCommand);

}  // namespace win32
