#include "tools/soak/invariants/handles_and_threads.h"

namespace sim::tool {
namespace {

// What one camera start creates, and the instance mutex that marks the running copy.
constexpr std::size_t kMaxHandles[kObjectKindCount] = {
    5,  // events: loss of picture, picture present, plug-in, plug-out, resume
    1,  // mutexes: the instance mutex
    2,  // threads: the driver event thread and the power monitor thread
    1,  // message queues: the power monitor's
    1,  // devices: the capture driver
    1,  // power notification subscriptions: the power monitor's
};
static_assert(static_cast<std::size_t>(ObjectKind::kEvent) == 0 &&
              static_cast<std::size_t>(ObjectKind::kMutex) == 1 &&
              static_cast<std::size_t>(ObjectKind::kThread) == 2 &&
              static_cast<std::size_t>(ObjectKind::kMessageQueue) == 3 &&
              static_cast<std::size_t>(ObjectKind::kDevice) == 4 &&
              static_cast<std::size_t>(ObjectKind::kPowerNotification) == 5);
constexpr std::size_t kMaxLiveThreads = 3;

}  // namespace

std::optional<Violation> HandlesAndThreads::CheckBounds(const Observed& view) const {
    for (std::size_t i = 0; i < kObjectKindCount; ++i) {
        if (view.handles[i] > kMaxHandles[i]) {
            return Broken(kCountInvariant, std::to_string(view.handles[i]) + " " +
                                               ObjectKindName(static_cast<ObjectKind>(i)) +
                                               " handles open, more than the " +
                                               std::to_string(kMaxHandles[i]) +
                                               " one camera start creates");
        }
    }
    if (view.live_threads > kMaxLiveThreads) {
        return Broken(kCountInvariant, std::to_string(view.live_threads) +
                                           " threads running, more than the window thread and "
                                           "the two monitor threads");
    }
    return std::nullopt;
}

std::optional<Violation> HandlesAndThreads::CheckSettled(const Observed& view,
                                                         const StepInputs& step,
                                                         const SoakFacts& facts) {
    if (step.boots) {
        started_up_ = true;
    }
    if (!started_up_ || facts.faults_injected) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < kObjectKindCount; ++i) {
        if (view.handles[i] != kMaxHandles[i]) {
            return Broken(kCountInvariant, std::to_string(view.handles[i]) + " " +
                                               ObjectKindName(static_cast<ObjectKind>(i)) +
                                               " handles open while the program runs, not " +
                                               std::to_string(kMaxHandles[i]));
        }
    }
    if (view.live_threads != kMaxLiveThreads) {
        return Broken(kCountInvariant, std::to_string(view.live_threads) +
                                           " threads running while the program runs, not 3");
    }
    return std::nullopt;
}

}  // namespace sim::tool
