// The two monitor threads: they turn the driver's signals and the platform's power notifications
// into synchronous messages for the main window.
#pragma once

#include "platform/os.h"

// Starts the driver event thread unless it was started before. TRUE when it exists already or
// was started and given its priority.
os::Bool CAMERA_InitSigChangeThread();

// The driver event thread: waits on the driver's four events and reports each to the window.
os::Dword CAMERA_SigChangeThread(void* parameter);

// Starts the power monitor thread unless it was started before, also when that thread has ended.
// TRUE when it exists already or was started and given its priority.
os::Bool CAMERA_InitPowerMonitorThread();

// The power monitor thread: marks the camera suspended before the system sleeps and has the
// window reopen it after resume. Returns 0.
os::Dword CAM_PowMonitorThread(void* parameter);
