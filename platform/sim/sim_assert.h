// SIM_ASSERT: a precondition of the simulated device that its own code must keep. When one does
// not hold, the simulator is wrong, not the program; the run ends through the simulator's fatal
// path with the file and line of the broken precondition, so that it cannot pass for a fault of
// the program or go on with a corrupt device.
#pragma once

namespace sim::detail {

[[noreturn]] void AssertionFailed(const char* condition, const char* file, int line);

}  // namespace sim::detail

#define SIM_ASSERT(condition)           \
    ((condition) ? static_cast<void>(0) \
                 : ::sim::detail::AssertionFailed(#condition, __FILE__, __LINE__))
