// (e) The program exits only during a failed start-up (no driver, a second copy, a failed
// camera start), on an exit request it has handled, on WM_DESTROY or WM_CLOSE (whose default
// handling destroys the window, so that the WM_DESTROY case runs) from another program, or
// on WM_QUIT posted by another program (the message loop ends on any quit message), and
// with code 0, except after another program's WM_QUIT: the loop returns the quit message's
// wParam, so the code is then that wParam. An exit request that has been handled ends the
// program within the same step; its first request is its stop (0/1), and it leaves the
// taskbar shown, no device, event or thread handle open, and the driver stopped unless it
// refused that stop. A failed start-up leaves the taskbar shown and no such handle open;
// WM_DESTROY and WM_QUIT leave everything as it was.
#pragma once

#include <optional>
#include <string>

#include "platform/sim/trace.h"
#include "protocol/observed.h"
#include "tools/soak/invariants/invariant.h"

namespace sim::tool {

class ProgramExit : public Invariant {
  public:
    std::optional<Violation> Consume(const TraceEntry& entry, const SoakFacts::Request* request,
                                     const SoakFacts& facts) override;
    std::optional<Violation> Check(const Observed& view, const StepInputs& step,
                                   const SoakFacts& facts);
    const std::string& Cause() const { return cause_; }

  private:
    // What an exit request that was handled released: the taskbar, the handles, the stop.
    std::optional<Violation> CheckReleased(const Observed& view, bool startup_failed) const;

    bool exit_requested_ = false;
    std::optional<SoakFacts::Request> exit_stop_;  // the first request after the exit banner
    bool startup_failure_logged_ = false;
    bool exited_before_ = false;
    bool window_made_ = false;  // The trace has shown the program's window.
    std::string cause_;
};

}  // namespace sim::tool
