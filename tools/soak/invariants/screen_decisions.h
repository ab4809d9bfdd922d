// (b) Once a lost picture or an unplug has been handled (the program broadcast
// WM_VIDEO_HIDE_NOTIFY, which a power key with the picture up also leads to) and the device
// has settled, the window is hidden, the taskbar shown (on a device that has one), and the
// driver stopped, as long as nothing the program did since then changes that: a request, the
// window shown again, the taskbar hidden again. The last request before the broadcast is
// the handling's stop, with stopMode and stopReason 1/0 (lost picture) or 0/0 (unplug). A
// stop the driver refused leaves the driver as it was: the program does not retry.
//
// (c) Once a picture-present has been acted on (the program broadcast WM_VIDEO_SHOW_NOTIFY from
// its picture-present handling; the same broadcast after WM_HAS_SIG_SHOW, whose handling
// shows nothing, does not count), the window is shown and either topmost or the foreground
// window (a window that already is the foreground window is not raised), the taskbar hidden,
// and, unless the camera start was cut short, the driver shows the picture: a start that
// sent its commands ends with a start, and an accepted start with an accepted configure
// before it shows 480 x 272 unrotated; a start that found the camera running sends nothing,
// and the last request was then a start. A refused init (stop, init, stop), a refused start,
// or a suspend that the start found lets the picture stay off. Again only as long as nothing
// the program did since then changes it. A message another thread sends is handled wherever
// the window thread waits for the shell, also in the middle of another case. The program's
// own threads cannot send a lost picture or an unplug into its picture-present handling (the
// driver event thread waits in its send of the picture-present), but with other programs'
// messages they can: a hide sent by another program, or the driver's own while a
// picture-present another program sent or posted is handled, runs inside that handling and
// gives the taskbar back before it goes on. So does a WM_VIDEO_HIDE another program sends
// or posts, which hides the window and shows the taskbar but broadcasts nothing. In a step
// with another program's message, a picture-present decided after a hide in the same step
// (a WM_VIDEO_HIDE_NOTIFY broadcast, or the taskbar shown in a step with another program's
// WM_VIDEO_HIDE) is not judged on the taskbar.
//
// Both follow the program's last screen decision, so one checker judges them.
#pragma once

#include <optional>
#include <string>

#include "platform/sim/trace.h"
#include "protocol/observed.h"
#include "tools/soak/invariants/invariant.h"

namespace sim::tool {

// How often the checks of (b) and (c) had something to judge, for the soak's figures: the
// decisions seen, and the settled steps at which a decision's driver clause still applied.
struct DecisionTally {
    std::uint64_t hide_decisions = 0;
    std::uint64_t show_decisions = 0;
    std::uint64_t driver_clauses_judged = 0;
};

class ScreenDecisions : public Invariant {
  public:
    std::optional<Violation> Consume(const TraceEntry& entry, const SoakFacts::Request* request,
                                     const SoakFacts& facts) override;
    void EndStep() override { hide_decided_in_step_ = false; }
    // The decision this step made, if any, was made with a call that failed.
    void Forget() { decision_ = Decision::kNone; }
    std::optional<Violation> Check(const Observed& view, const SoakFacts& facts) const;
    const DecisionTally& Judged() const { return tally_; }

  private:
    // The last screen decision of the program: the handling of a lost picture or an unplug
    // (kHide), or of a picture-present it acted on (kShow).
    enum class Decision : std::uint8_t { kNone, kHide, kShow };
    // What the camera start inside the picture-present handling reported last.
    enum class StartOutcome : std::uint8_t { kNone, kSent, kAlreadyRunning, kSuspended, kFailed };

    std::optional<Violation> CheckHide(const Observed& view, const SoakFacts& facts) const;
    std::optional<Violation> CheckShow(const Observed& view, const SoakFacts& facts) const;
    std::optional<Violation> CheckStart(const Observed& view) const;
    void Decide(const TraceEntry& entry, const SoakFacts& facts);
    std::string At() const;

    bool sig_show_pending_ = false;
    StartOutcome start_outcome_ = StartOutcome::kNone;
    Decision decision_ = Decision::kNone;
    std::uint64_t decision_t_ms_ = 0;
    // What the program did since the decision that changes what it left: the clauses of the
    // window, the taskbar and the driver no longer apply.
    bool window_void_ = false;
    bool taskbar_void_ = false;
    bool driver_void_ = false;
    // kHide: the stop before the broadcast. kShow: the start's outcome and its last requests.
    std::optional<SoakFacts::Request> decision_last_request_;
    std::optional<SoakFacts::Request> decision_request_before_;
    StartOutcome decision_outcome_ = StartOutcome::kNone;
    // The program has already decided to hide in this step.
    bool hide_decided_in_step_ = false;
    mutable DecisionTally tally_;
};

}  // namespace sim::tool
