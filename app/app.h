// The application shell: the program's entry point and the main window's and taskbar's functions.
// The shared state and the message numbers have headers of their own (app_state.h, messages.h),
// which this one brings along for the window's code.
#pragma once

#include "app/app_state.h"
#include "app/messages.h"
#include "platform/os.h"

// The program's entry. Only the instance is used.
int WinMain(os::Instance instance, os::Instance previousInstance, wchar_t* commandLine,
            int showCommand);

os::Atom RegisterMainWindowClass(os::Instance instance);
os::Bool CreateMainWindow(os::Instance instance);
os::LResult MainWndProc(os::Window window, os::Uint message, os::WParam wParam, os::LParam lParam);

// The shell's taskbar is looked up by its class each time; without one, nothing happens.
void HideTaskbar();
void ShowTaskbar();
