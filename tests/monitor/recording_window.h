// A window that stands in for the program's main window in tests of the monitor threads. It is
// owned by a thread of the simulated program that pumps messages as the window thread does, so
// the monitor threads' synchronous sends are handled the way the device handles them. For every
// private message it records what the shared state looked like at the moment it was handled, and
// writes a note into the trace so that the order of sends and debug lines can be read there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/messages.h"
#include "platform/os.h"
#include "platform/sim/harness.h"
#include "platform/sim/trace.h"

namespace monitor_test {

struct Received {
    os::Uint message = 0;
    os::WParam wParam = 0;
    os::LParam lParam = 0;
    std::uint8_t showOnImage = 0;
    CameraState cameraState = CAM_STOPPED;
    std::int32_t cameraOn = 0;
    std::uint64_t t_ms = 0;
};

// Starts the window's thread, lets it create the window and stores it as the main window.
os::Window StartRecordingWindow(sim::Device& device);

// Every private message the window has handled, in order.
std::vector<Received> ReceivedMessages();

// The note the window writes when it handles a message.
std::string WindowNote(os::Uint message, std::uint8_t showOnImage, CameraState cameraState,
                       std::int32_t cameraOn);

// The debug lines and the window's notes of a trace, in order.
std::vector<std::string> Story(const std::vector<sim::TraceEntry>& trace);

// Creates the driver's four events as the camera start does, before the event thread starts.
void CreateDriverEvents();

// The entries of one kind in a trace, in order.
std::vector<sim::TraceEntry> EntriesOf(const std::vector<sim::TraceEntry>& trace,
                                       sim::TraceKind kind);

}  // namespace monitor_test
