// The shell of the simulated device: a process of its own, whose one thread owns the taskbar (a
// top-level window of class "HHTaskBar" along the bottom of the screen that owns the foreground at
// boot) and pumps its messages for as long as the device runs.
#pragma once

#include "platform/sim/kernel.h"

namespace sim::detail {

inline constexpr int kTaskbarHeight = 26;

// Starts the shell's thread and creates its taskbar, owned by that thread.
WindowObject* CreateTaskbar(Lock& lock, int screen_width, int screen_height);

// The shell paints its taskbar into `area`: a raised bar with the start button at the left.
void PaintTaskbar(ScreenImage& image, const ScreenRect& area, const TextPainter& painter);

}  // namespace sim::detail
