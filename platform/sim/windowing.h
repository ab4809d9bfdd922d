// What the files of the simulated window manager (windows, window_placement, messages, painting,
// input) share beyond kernel.h: how handles are numbered, and the helpers more than one of them
// uses. Every function here runs with the device's lock held.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/sim/kernel.h"

namespace sim::detail {

// A window's handle is kWindowHandleBase + 4 * its id, and the device context of its paint is
// kDeviceContextBase + 4 * its id: both are told apart from every other handle at a glance.
inline constexpr std::uintptr_t kWindowHandleBase = 0x20000;
inline constexpr std::uintptr_t kDeviceContextBase = 0x40000;

// The window a handle names, for a call of `self`; none (and ERROR_INVALID_WINDOW_HANDLE as the
// thread's last error) when it names no window.
WindowObject* WindowOwnedBy(os::Window handle, SimThread* self);

// Where the window is in the z-order, front first; the z-order's size when it is not in it.
std::size_t ZIndex(const WindowObject* window);
// Moves a window to the front of its layer: the topmost layer or the normal one below it.
void Raise(WindowObject* window);

// Marks the window for a paint, with an erase first when `erase`.
void Invalidate(WindowObject* window, bool erase);

}  // namespace sim::detail
