// (d) The program never holds more than one camera start creates: 1 instance mutex, 1 device,
// 5 events, 2 thread handles, 1 message queue and 1 power notification subscription, and
// runs at most 3 threads (the window thread and the two monitor threads). While it runs after
// a successful start-up, it holds exactly those.
#pragma once

#include <optional>
#include <string>

#include "platform/sim/trace.h"
#include "protocol/observed.h"
#include "tools/soak/invariants/invariant.h"

namespace sim::tool {

class HandlesAndThreads : public Invariant {
  public:
    std::optional<Violation> Consume(const TraceEntry&, const SoakFacts::Request*,
                                     const SoakFacts&) override {
        return std::nullopt;
    }
    // The bounds, after any command.
    std::optional<Violation> CheckBounds(const Observed& view) const;
    // Exactly one camera start's, at the end of a settled step once the program has started up
    // and while no call has failed.
    std::optional<Violation> CheckSettled(const Observed& view, const StepInputs& step,
                                          const SoakFacts& facts);

  private:
    bool started_up_ = false;
};

}  // namespace sim::tool
