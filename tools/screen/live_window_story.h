// What the live window's status strip says about the last input: what it was and what the
// program made of it, read from the trace as it is written, as a person watching the device
// would tell it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/sim/trace.h"

namespace sim::tool {

class LiveStory {
  public:
    // Each trace entry in order, as the trace is written. Any thread.
    void Add(const TraceEntry& entry);
    // The last command's effects have all been recorded: its verdict can be told.
    void Settled();
    // "tap 300 100: accepted (the picture turned)", "tap 10 10: ignored (inside the two-second
    // window)", "image", or "" before the first input. Any thread.
    std::string LastInput() const;
    // The camera as the driver's events told it: "none", "connected, no picture" or "picture
    // present". Any thread.
    std::string Camera() const;

  private:
    mutable std::mutex mutex_;
    std::string input_;
    bool is_tap_ = false;
    bool settled_ = false;
    bool turned_ = false;
    bool reached_other_ = false;  // the tap reached something other than the program's window
    bool suspended_at_tap_ = false;
    bool quiet_at_tap_ = false;  // within the quiet time after the last turn or ignored tap
    std::uint64_t tap_ms_ = 0;
    // What the device showed before the input.
    bool suspended_ = false;
    bool any_turn_ = false;
    std::uint64_t quiet_from_ms_ = 0;
    bool connected_ = false;
    bool picture_ = false;
};

}  // namespace sim::tool
