// The window message numbers of the program: its private messages and those it shares with
// other programs on the device. The monitor threads, the window and the tools that speak of
// messages by name all read them here.
#pragma once

#include "platform/os.h"

// Private messages of the main window, in its user range. The monitor threads send most of them;
// the window sends WM_VIDEO_HIDE and WM_VIDEO_LOSS_IMAGE to itself.
inline constexpr os::Uint WM_VIDEO_HIDE = 0x0402;
inline constexpr os::Uint WM_HAS_SIG_SHOW = 0x0403;
inline constexpr os::Uint WM_VIDEO_PLUG_OUT = 0x0404;
inline constexpr os::Uint WM_VIDEO_PLUG_IN = 0x0405;
inline constexpr os::Uint WM_VIDEO_LOSS_IMAGE = 0x0406;
inline constexpr os::Uint WM_VIDEO_GET_IMAGE = 0x0407;
inline constexpr os::Uint WM_VIDEO_SUSPEND = 0x0408;

// Messages shared with other programs on the device. The power key and the exit request come
// from them; the two notices are posted to every top-level window.
inline constexpr os::Uint POWERKEY_DETECT = 0x7001;
inline constexpr os::Uint WM_VIDEO_SHOW_NOTIFY = 0x9201;
inline constexpr os::Uint WM_VIDEO_HIDE_NOTIFY = 0x9202;
inline constexpr os::Uint WM_VIDEO_EXIT_REQUEST = 0x9203;
