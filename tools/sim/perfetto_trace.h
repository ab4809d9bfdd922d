// The trace as a timeline for a trace viewer: the Trace Event JSON format that Perfetto's UI and
// chrome://tracing open.
//
// One track per simulated thread, named after it; each message a thread's window procedure
// handles is a slice from its start to its end (a message sent to itself while handling another
// nests inside it), each device request a slice inside whatever the thread was doing, debug
// lines, scenario inputs and screen changes instant events. Times are the virtual time in
// microseconds; events that share a millisecond are set a microsecond apart, in the order they
// happened, so that the viewer shows them in that order.
#pragma once

#include <cstdio>
#include <string>

#include "platform/sim/harness.h"

namespace sim::tool {

// The timeline the device must keep for this format.
inline constexpr std::size_t kPerfettoTimelineCapacity = 1 << 18;

std::string FormatPerfettoTrace(const Device& device);

}  // namespace sim::tool
