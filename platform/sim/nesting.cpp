// The record of what runs inside what: which messages a thread handled while it waited for
// another thread, and inside the handling of which message it waited. A search reports these,
// so that a person sees which nestings the schedules reached and which they never did.
#include "platform/sim/kernel.h"

namespace sim::detail {

void EnterFrame(SimThread* self, const SimThread::Frame& frame) {
    // Deeper frames are not followed; their leaving is counted all the same.
    if (self->frame_depth < SimThread::kMaxFrames) {
        self->frames[self->frame_depth] = frame;
    }
    ++self->frame_depth;
}

void LeaveFrame(SimThread* self) {
    if (self->frame_depth > 0) {
        --self->frame_depth;
    }
}

void NoteSentMessageHandled(SimThread* self, std::uint32_t message) {
    Kernel& k = K();
    if (self->role != ThreadRole::kProgram || self->frame_depth > SimThread::kMaxFrames) {
        return;
    }
    NestedMessage n;
    n.thread = self->id;
    n.message = message;
    n.inside_wait = false;
    std::size_t at = self->frame_depth;
    if (at > 0 && self->frames[at - 1].wait) {
        const SimThread::Frame& wait = self->frames[at - 1];
        n.inside_wait = true;
        n.wait = wait.wait_kind;
        n.wait_message = wait.message;
        n.target = wait.target;
        --at;
    }
    for (; at > 0; --at) {
        if (!self->frames[at - 1].wait) {
            n.during = self->frames[at - 1].message;
            break;
        }
    }
    for (const NestedMessage& known : k.nestings) {
        if (known == n) {
            return;
        }
    }
    if (k.nestings.size() < kMaxNestings) {
        k.nestings.push_back(n);
    } else {
        k.nestings_overflowed = true;
    }
}

}  // namespace sim::detail
