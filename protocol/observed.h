// What can be seen of the device at one moment: its program, the program's window, the taskbar,
// the capture driver and what the program holds. One view for every reader: the scenario's two
// players judge their checks against it (tools/scenario/checks.h), the trace's summary prints it
// and the soak's invariants judge it. The simulated device fills it (sim::Device::Observe); the
// Windows runner fills it from the real platform, which shows all of it but the handles.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/camera_request.h"

namespace sim {

// What a person could see of a window.
struct WindowView {
    bool exists = false;
    bool visible = false;
    bool topmost = false;
    bool foreground = false;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Kinds of kernel object a handle can refer to.
enum class ObjectKind : std::uint8_t {
    kEvent,
    kMutex,
    kThread,
    kMessageQueue,
    kDevice,
    kPowerNotification,
};
inline constexpr std::size_t kObjectKindCount = 6;

struct Observed {
    bool booted = false;
    bool exited = false;  // the program's process has ended
    std::optional<int> exit_code;
    WindowView window;             // the program's main window
    std::string foreground_class;  // the foreground window's class; empty when there is none
    bool has_taskbar = false;
    bool taskbar_visible = false;
    bool has_driver = false;
    CapturePath path = CapturePath::kClosed;
    CameraConfigView showing;  // the configuration the picture is shown with, while it is
    // The program's open handles of each kind, and its threads that still run.
    std::array<std::size_t, kObjectKindCount> handles = {};
    std::size_t live_threads = 0;

    bool PictureShown() const { return has_driver && path == CapturePath::kShowing; }
};

}  // namespace sim
