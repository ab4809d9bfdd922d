// The stand-ins that serve the device's drivers and its power manager to the program on the
// desktop platform (platform/win32/standin_protocol.h), run as threads of the runner.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "tools/win32/driver_model.h"

namespace win32::runner {

// The capture driver "MDK1:": creates its four named events and serves its pipe. False, with a
// note in the trace, when either cannot be set up.
bool StartCaptureDriver();
// The camera changes the driver's input: the driver notes it and sets its named event for it
// ("CameraPlugIn", ...); the trace gets the simulator's event entry.
void ChangeCameraInput(CameraInput change);
// Runs `use` with the driver's model locked against the thread that serves the pipe.
void WithDriver(const std::function<void(DriverModel&)>& use);

// The power manager: serves subscriptions and sends each of them the records it asked for. The
// device's own drivers follow its sleep and wake: a transition exactly to suspend or off puts the
// capture driver to sleep, a resume wakes it.
bool StartPowerManager();
void DeliverPowerRecord(const std::vector<std::uint8_t>& record);

}  // namespace win32::runner
