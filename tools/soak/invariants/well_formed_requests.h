// (a) Every request that reaches the driver is well formed: control code 0x88000408, 1024 input
// bytes, no output, channel 0, a known command, payloadLength 52, payload the address of the
// request's byte 16 on a 32-bit target (16, the payload's offset, on a host whose addresses
// are wider than the 32-bit field), reserved bytes zero,
// and a configuration as the program writes it: 480 x 272 with rotation 0 or 2, 272 x 480
// with 1 or 3 (from the very first request: the geometry is set before the driver is
// opened), option 0, active and mode either 0 and 0 or, from the first configure on, 1 and
// 2, levels 0/0/0/0 or, from the first full start on, 0/128/128/128, wasRunning 0 or 1, and
// stopMode with stopReason one of the pairs the stops write (1/2, 1/3, 1/0, 0/0, 0/1).
#pragma once

#include <optional>
#include <string>

#include "platform/sim/trace.h"
#include "protocol/observed.h"
#include "tools/soak/invariants/invariant.h"

namespace sim::tool {

// (a) for one request on its own; the rules that span requests are the checker's. Returns what
// is wrong, or nothing.
std::optional<std::string> CheckRequest(const RequestRecord& request);
// The same, for a request already decoded.
std::optional<std::string> CheckRequest(const RequestRecord& request,
                                        const CameraRequestView& decoded);

class WellFormedRequests : public Invariant {
  public:
    std::optional<Violation> Consume(const TraceEntry& entry, const SoakFacts::Request* request,
                                     const SoakFacts& facts) override;

  private:
    bool configured_once_ = false;
    bool levels_set_once_ = false;
};

}  // namespace sim::tool
