/*
 * Holds the program to its last decision to hide or show the picture. Consume reads the trace in
 * order: a hide or show broadcast makes Decide take a snapshot of the latest requests and the
 * camera start's outcome, and later entries that change the window, the taskbar or the driver void
 * the clause concerned. Check compares what is left of the decision with the observed device, so
 * it has to run after the step's entries were consumed. A decision stands across steps until a new
 * one replaces it or the program's exit or Forget ends it.
 */
#include "tools/soak/invariants/screen_decisions.h"

#include "app/messages.h"
#include "protocol/names.h"
#include "tools/scenario/checks.h"

namespace sim::tool {

std::optional<Violation> ScreenDecisions::Consume(const TraceEntry& e,
                                                  const SoakFacts::Request* request,
                                                  const SoakFacts& facts) {
    switch (e.kind) {
        case TraceKind::kDebug: {
            const std::string_view text = e.text.View();
            if (text == kSigShowBanner) {
                sig_show_pending_ = true;
            } else if (text == kStartSent) {
                // Only the latest outcome is kept. Decide copies it when the broadcast arrives, so
                // a start logged after the broadcast does not change the decision already made.
                start_outcome_ = StartOutcome::kSent;
            } else if (text == kStartAlreadyRunning) {
                start_outcome_ = StartOutcome::kAlreadyRunning;
            } else if (text == kStartSuspended) {
                start_outcome_ = StartOutcome::kSuspended;
            } else if (text == kStartError) {
                start_outcome_ = StartOutcome::kFailed;
            }
            break;
        }
        case TraceKind::kRequest:
            // Any request after the decision may move the driver on, so its state no longer tells
            // what the decision left. Before the first decision there is nothing to void.
            if (request != nullptr && decision_ != Decision::kNone) {
                driver_void_ = true;
            }
            break;
        case TraceKind::kBroadcast:
            Decide(e, facts);
            break;
        case TraceKind::kWindow:
            // After a hide the handling itself hides the window; anything else the window does
            // afterwards is a later decision, and so is every change after a show.
            if ((decision_ == Decision::kHide && e.window.visible) ||
                decision_ == Decision::kShow) {
                window_void_ = true;
            }
            break;
        case TraceKind::kTaskbar:
            // Another program's WM_VIDEO_HIDE gives the taskbar back without a broadcast; inside
            // a picture-present handling's wait for the shell it counts as the hide it is.
            if (e.flag && facts.foreign_hide_in_step) {
                hide_decided_in_step_ = true;
            }
            // The flag is true when the taskbar is shown. Only a change against the decision voids
            // the clause: hidden again after a hide, or shown again after a show.
            if ((decision_ == Decision::kHide && !e.flag) ||
                (decision_ == Decision::kShow && e.flag)) {
                taskbar_void_ = true;
            }
            break;
        // An ended program has no screen to judge, so Check finds kNone and returns nothing.
        case TraceKind::kExit:
            decision_ = Decision::kNone;
            break;
        default:
            break;
    }
    return std::nullopt;
}

// Starts a new decision from a broadcast. Other messages, and a show that belongs to a pending
// signal banner, return early and leave the earlier decision and its void flags in force.
void ScreenDecisions::Decide(const TraceEntry& e, const SoakFacts& facts) {
    const bool hide = e.message == WM_VIDEO_HIDE_NOTIFY;
    const bool show = e.message == WM_VIDEO_SHOW_NOTIFY;
    // One banner excuses one show broadcast: the flag is cleared here, so a second show counts as
    // a decision again.
    if (show && sig_show_pending_) {
        // Another program asked for the picture; its handling shows nothing.
        sig_show_pending_ = false;
        return;
    }
    if (!hide && !show) {
        return;
    }
    decision_ = hide ? Decision::kHide : Decision::kShow;
    ++(hide ? tally_.hide_decisions : tally_.show_decisions);
    decision_t_ms_ = e.t_ms;
    // The void flags belong to one decision. If they were carried over, a window change after the
    // previous decision would keep this one from being judged.
    window_void_ = false;
    // A hide handled inside this picture-present handling while it waited for the shell may have
    // given the taskbar back (see (c)).
    taskbar_void_ = show && facts.message_in_step && hide_decided_in_step_;
    // Stays set until EndStep, so a show later in the same step still sees that a hide came before
    // it.
    hide_decided_in_step_ = hide_decided_in_step_ || hide;
    driver_void_ = false;
    // Index 0 is the latest request and index 1 the one before it. Both are copied by value, since
    // the checks run later, when further requests may have been recorded; either is empty when
    // there were too few requests.
    const SoakFacts::Request* last = facts.RecentRequest(0);
    const SoakFacts::Request* before = facts.RecentRequest(1);
    decision_last_request_ = last ? std::optional<SoakFacts::Request>(*last) : std::nullopt;
    decision_request_before_ = before ? std::optional<SoakFacts::Request>(*before) : std::nullopt;
    decision_outcome_ = start_outcome_;
}

// Made only for a report: a check that holds costs no text.
std::string ScreenDecisions::At() const {
    return " (decided at " + std::to_string(decision_t_ms_) + " ms)";
}

// Changes no decision, so the same one is judged again at each call for as long as it stands.
std::optional<Violation> ScreenDecisions::Check(const Observed& view,
                                                const SoakFacts& facts) const {
    switch (decision_) {
        case Decision::kHide:
            return CheckHide(view, facts);
        case Decision::kShow:
            return CheckShow(view, facts);
        case Decision::kNone:
            break;
    }
    return std::nullopt;
}

// Judges the window, then the taskbar, then the driver, and returns the first breach. A void flag
// skips its own clause only: a window shown again still leaves the taskbar and the driver to be
// judged.
std::optional<Violation> ScreenDecisions::CheckHide(const Observed& view,
                                                    const SoakFacts& facts) const {
    if (!window_void_ && view.window.visible) {
        return Broken(kHideInvariant,
                      "the window is " + DescribeWindow(view.window) + ", not hidden" + At(),
                      {"expect window hidden"});
    }
    if (!taskbar_void_ && view.has_taskbar && !view.taskbar_visible) {
        return Broken(kHideInvariant, "the taskbar is hidden" + At(), {"expect taskbar shown"});
    }
    if (driver_void_ || facts.driver_call_failed || !view.has_driver) {
        return std::nullopt;
    }
    // Counts judgements, not decisions: one hide that is still in force at three calls adds 3.
    ++tally_.driver_clauses_judged;
    const std::optional<SoakFacts::Request>& stop = decision_last_request_;
    if (!stop || stop->command != kCameraStop) {
        return Broken(kHideInvariant,
                      "the last request before WM_VIDEO_HIDE_NOTIFY was " +
                          (stop ? CommandLabel(stop->command) : std::string("none")) +
                          ", not a stop" + At());
    }
    // The pair tells which handling sent the stop. An exit's stop, 0/1, matches neither and is
    // reported.
    const bool loss = stop->config.stopMode == 1 && stop->config.stopReason == 0;
    const bool unplug = stop->config.stopMode == 0 && stop->config.stopReason == 0;
    if (!loss && !unplug) {
        return Broken(kHideInvariant, "the stop before WM_VIDEO_HIDE_NOTIFY has stopMode " +
                                          std::to_string(stop->config.stopMode) +
                                          " and stopReason " +
                                          std::to_string(stop->config.stopReason) +
                                          ", not 1/0 (lost picture) or 0/0 (unplug)" + At());
    }
    // A refused stop promises nothing about the path. The picture check is added only when the
    // picture is showing, because in any other state it would not describe the breach.
    if (stop->accepted && view.path != CapturePath::kStopped) {
        std::vector<std::string> expects;
        if (view.path == CapturePath::kShowing) {
            expects.push_back("expect picture off");
        }
        return Broken(kHideInvariant,
                      std::string("the driver is ") + CapturePathName(view.path) +
                          " after it accepted the stop" + At(),
                      expects);
    }
    return std::nullopt;
}

std::optional<Violation> ScreenDecisions::CheckShow(const Observed& view,
                                                    const SoakFacts& facts) const {
    if (!window_void_ && !view.window.visible) {
        return Broken(kShowInvariant, "the window is " + DescribeWindow(view.window) + At(),
                      {"expect window shown"});
    }
    // Either property is enough: a foreground window that is not topmost passes, and so does a
    // topmost one in the background.
    if (!window_void_ && !view.window.topmost && !view.window.foreground) {
        return Broken(kShowInvariant,
                      "the window is " + DescribeWindow(view.window) +
                          ": neither topmost nor the foreground window" + At(),
                      {"expect window topmost"});
    }
    if (!taskbar_void_ && view.has_taskbar && view.taskbar_visible) {
        return Broken(kShowInvariant, "the taskbar is shown" + At(), {"expect taskbar hidden"});
    }
    if (driver_void_ || facts.driver_call_failed || !view.has_driver) {
        return std::nullopt;
    }
    ++tally_.driver_clauses_judged;
    // The driver's clause comes last, so a window or taskbar breach is reported in its place.
    return CheckStart(view);
}

// The driver's clause of (c): what the camera start inside the handling left.
std::optional<Violation> ScreenDecisions::CheckStart(const Observed& view) const {
    const std::optional<SoakFacts::Request>& last = decision_last_request_;
    const std::optional<SoakFacts::Request>& before = decision_request_before_;
    const std::string last_label = last ? CommandLabel(last->command) : std::string("none");
    // Reads last without testing it, so a caller must first have made sure that there is a last
    // request. A start that was refused passes with the picture off.
    auto picture_on = [&]() -> std::optional<Violation> {
        if (last->accepted && view.path != CapturePath::kShowing) {
            return Broken(kShowInvariant,
                          std::string("the driver is ") + CapturePathName(view.path) +
                              " after it accepted the start" + At(),
                          {"expect picture on"});
        }
        return std::nullopt;
    };
    switch (decision_outcome_) {
        // Neither outcome promises a picture, so the driver is accepted in whatever state it is.
        case StartOutcome::kSuspended:
        case StartOutcome::kFailed:
            return std::nullopt;
        case StartOutcome::kNone:
            return Broken(kShowInvariant, "the handling logged no camera start" + At());
        case StartOutcome::kAlreadyRunning:
            // This start sends nothing itself, so the request that brought the picture up must
            // still be the latest one.
            if (!last || last->command != kCameraStart) {
                return Broken(kShowInvariant,
                              "the camera start found the camera running, yet "
                              "the last request was " +
                                  last_label + At());
            }
            return picture_on();
        case StartOutcome::kSent:
            // Tested before the general rule below, which would report the closing stop. Only a
            // refused init excuses it: an accepted init followed by a stop is still a breach.
            if (last && last->command == kCameraStop && before && before->command == kCameraInit &&
                !before->accepted) {
                return std::nullopt;  // the init was refused: stop, init, stop
            }
            if (!last || last->command != kCameraStart) {
                return Broken(kShowInvariant,
                              "the camera start ended with " + last_label + ", not a start" + At());
            }
            // The geometry means something only while the picture shows, so a missing picture is
            // reported first.
            if (std::optional<Violation> off = picture_on()) {
                return off;
            }
            // Only an accepted configure directly before the accepted start fixes the geometry.
            // After such a pair, 272 x 480 with rotation 1 is reported; after a start without the
            // configure it is left alone.
            if (last->accepted && before && before->command == kCameraConfig && before->accepted &&
                (view.showing.rotation != 0 || view.showing.width != 480 ||
                 view.showing.height != 272)) {
                return Broken(kShowInvariant,
                              "the picture shows " + std::to_string(view.showing.width) + " x " +
                                  std::to_string(view.showing.height) + " rotation " +
                                  std::to_string(view.showing.rotation) +
                                  " after a full start, not 480 x 272 unrotated" + At(),
                              {"expect rotation 0"});
            }
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace sim::tool
