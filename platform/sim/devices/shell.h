// The shell of the simulated device: its taskbar, a top-level window of class "HHTaskBar" along
// the bottom of the screen that owns the foreground at boot.
#pragma once

#include "platform/sim/kernel.h"

namespace sim::detail {

inline constexpr int kTaskbarHeight = 26;

WindowObject* CreateTaskbar(Lock& lock, int screen_width, int screen_height);

}  // namespace sim::detail
