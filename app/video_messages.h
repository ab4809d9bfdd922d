// The main window's handling of the camera messages: when the picture starts and stops, when the
// window takes the screen from the shell and gives it back, and how the program ends on request.
// Each handler runs on the window thread, called from MainWndProc with the window it was called
// for.
#pragma once

#include "platform/os.h"

void OnVideoHide(os::Window window);
void OnHasSigShow();
void OnVideoPlugOut(os::Window window);
void OnVideoPlugIn();
void OnVideoLossImage(os::Window window);
void OnVideoGetImage(os::Window window);
void OnPowerKeyDetect(os::Window window);
void OnVideoExitRequest(os::Window window);
