// Turning the picture by tapping the window: the four rotation presets and the tap handler.
#pragma once

#include <cstdint>

#include "platform/os.h"

// Each preset restarts the driver with its geometry and rotation and returns 1.
std::int32_t Rotate0();
std::int32_t RotateClockwise90();
std::int32_t Rotate180();
std::int32_t RotateAntiClockwise90();

// The main window's WM_LBUTTONDOWN handler: brings the window to the front and turns the picture
// a further quarter turn clockwise, unless the previous turn or ignored tap is too recent.
void OnLButtonDown(os::Window window);
