// The two forms of the trace the simulator command prints: a timeline for people and JSON lines
// for tools, and the summary at the end of a text run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/devices/capture_driver.h"
#include "platform/sim/harness.h"
#include "platform/sim/trace.h"

namespace sim::tool {

enum class TraceFormat : std::uint8_t { kText, kJson };

// `request` is the record a request entry refers to, and null for every other kind.
std::string FormatTextEntry(const TraceEntry& entry, const RequestRecord* request);
std::string FormatJsonEntry(const TraceEntry& entry, const RequestRecord* request);

// Writes a device's trace as it grows: each call writes the entries recorded since the last.
class TraceWriter {
  public:
    TraceWriter(std::FILE* out, TraceFormat format) : out_(out), format_(format) {}

    void WriteNew(const Device& device);
    std::size_t Written() const { return written_; }

  private:
    std::FILE* out_;
    TraceFormat format_;
    std::size_t written_ = 0;
};

// What a person could see of the device at the end of a run.
struct FinalState {
    bool booted = false;
    std::optional<int> exit_code;
    WindowView window;
    bool has_taskbar = false;
    bool taskbar_visible = false;
    bool has_driver = false;
    CapturePath path = CapturePath::kClosed;
    std::int32_t rotation = 0;  // of the picture, while it is shown
};

FinalState ReadFinalState(Device& device);

struct RunSummary {
    std::map<std::string, std::uint32_t> requests_by_command;  // "STOP", ..., or the number
    std::uint32_t requests_refused = 0;
    std::map<std::string, std::uint32_t> broadcasts;  // by name, or number
    std::uint32_t taps = 0;                           // presses on the screen; a double tap is two
    std::uint32_t taps_accepted = 0;
    FinalState state;
};

// A tap counts as accepted when the program logs a turn of the picture before the next command.
RunSummary Summarize(const std::vector<TraceEntry>& trace,
                     const std::function<RequestRecord(std::uint32_t)>& request,
                     const FinalState& state);
std::string FormatSummary(const RunSummary& summary);

// The device's state as `state` prints it in an interactive session.
std::string DescribeState(Device& device);

}  // namespace sim::tool
