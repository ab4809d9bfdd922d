/*
 * Follows how the simulated program comes to its end and judges whether it had a reason to exit
 * and released what it should. Consume reports nothing itself: it turns trace entries into facts
 * that last for the whole run, and Check combines them with the step's inputs and the observed
 * device. The entries of a step must therefore have gone through Consume before Check is called
 * for it. Where a release is due, Check ends in CheckReleased.
 */
#include "tools/soak/invariants/program_exit.h"

#include <algorithm>

#include "protocol/names.h"

namespace sim::tool {

std::optional<Violation> ProgramExit::Consume(const TraceEntry& e,
                                              const SoakFacts::Request* request,
                                              const SoakFacts& /*facts*/) {
    switch (e.kind) {
        case TraceKind::kDebug:
            if (e.text.View() == kExitBanner) {
                exit_requested_ = true;
            } else if (e.text.View() == kStartupFailed) {
                startup_failure_logged_ = true;
            }
            break;
        case TraceKind::kMessageBox:
            if (e.text.View() == kSecondCopyText) {
                startup_failure_logged_ = true;
            }
            break;
        case TraceKind::kRequest:
            // Keeps just the first request after the banner: with the banner, a stop and then an
            // init, the stop is stored. A request before the banner is passed over, and the stored
            // copy is never replaced.
            if (request != nullptr && exit_requested_ && !exit_stop_) {
                exit_stop_ = *request;
            }
            break;
        case TraceKind::kWindow:
            window_made_ = true;
            break;
        default:
            break;
    }
    return std::nullopt;
}

std::optional<Violation> ProgramExit::Check(const Observed& view, const StepInputs& step,
                                            const SoakFacts& facts) {
    const bool exit_banner = facts.exit_banner_in_step;
    // Tested before the exit itself, because a program that still runs has no exit for the rest of
    // the method to judge.
    if (exit_banner && !view.exited) {
        return Broken(kExitInvariant,
                      "the exit request was handled, yet the program still runs after the step "
                      "settled");
    }
    // An exit is judged once; later calls find exited_before_ set and leave cause_ as it is.
    if (!view.exited || exited_before_) {
        return std::nullopt;
    }
    exited_before_ = true;
    // A missing exit code becomes -1, which fails the code check below unless a quit message
    // carried -1 too.
    const int code = view.exit_code.value_or(-1);
    // A window the program never made is a failed start-up; one it made goes with the process.
    const bool startup_failed = step.boots && (startup_failure_logged_ || !window_made_);
    const bool quit = !step.quit_codes.empty();
    const bool destroyed = step.destroy_sent && !exit_banner;
    if (!startup_failed && !exit_banner && !destroyed && !quit) {
        return Broken(kExitInvariant,
                      "the program exited with code " + std::to_string(code) +
                          " without a failed start-up, an exit request, WM_DESTROY or WM_QUIT");
    }
    // The first cause that applies wins, in the order of this chain. WM_QUIT can stand last
    // without a test because the return above has ruled out an exit with no cause.
    cause_ = startup_failed ? "failed start-up"
             : exit_banner  ? "exit request"
             : destroyed    ? "WM_DESTROY"
                            : "WM_QUIT";
    const bool quit_code =
        std::find(step.quit_codes.begin(), step.quit_codes.end(), code) != step.quit_codes.end();
    // Code 0 passes whatever the cause. With quit codes {3}, code 3 passes as well and code 2 is
    // reported.
    if (code != 0 && !quit_code) {
        return Broken(kExitInvariant, "the program exited with code " + std::to_string(code),
                      {"expect exit 0"});
    }
    if (!startup_failed && !exit_banner) {
        // WM_DESTROY's case ends the loop and shows the taskbar, and a quit message only ends
        // the loop; neither releases anything.
        return std::nullopt;
    }
    if (facts.faults_injected) {
        return std::nullopt;  // a failed close or show leaves what it could not release
    }
    return CheckReleased(view, startup_failed);
}

// Reports the first clause that fails, in the order taskbar, handles, stop, driver; a device
// without a taskbar skips the first.
std::optional<Violation> ProgramExit::CheckReleased(const Observed& view,
                                                    bool startup_failed) const {
    const std::size_t camera_handles = view.handles[static_cast<std::size_t>(ObjectKind::kDevice)] +
                                       view.handles[static_cast<std::size_t>(ObjectKind::kEvent)] +
                                       view.handles[static_cast<std::size_t>(ObjectKind::kThread)];
    const std::string why = startup_failed ? "after the failed start-up" : "after the exit request";
    if (view.has_taskbar && !view.taskbar_visible) {
        return Broken(kExitInvariant, "the taskbar is hidden " + why, {"expect taskbar shown"});
    }
    if (camera_handles != 0) {
        return Broken(kExitInvariant, std::to_string(camera_handles) +
                                          " device, event or thread handles are still open " + why);
    }
    // A failed start-up owes no stop, so exit_stop_ is looked at for an exit request only.
    if (startup_failed) {
        return std::nullopt;
    }
    if (!exit_stop_) {
        return Broken(kExitInvariant, "the exit request sent the driver no stop");
    }
    if (exit_stop_->command != kCameraStop || exit_stop_->config.stopMode != 0 ||
        exit_stop_->config.stopReason != 1) {
        return Broken(kExitInvariant, "the first request after the exit request is " +
                                          CommandLabel(exit_stop_->command) + " with stopMode " +
                                          std::to_string(exit_stop_->config.stopMode) +
                                          " and stopReason " +
                                          std::to_string(exit_stop_->config.stopReason) +
                                          ", not the exit's stop (0 and 1)");
    }
    // The driver's path is judged only after an accepted stop.
    if (exit_stop_->accepted && view.has_driver && view.path != CapturePath::kStopped) {
        return Broken(kExitInvariant,
                      std::string("the driver is ") + CapturePathName(view.path) +
                          " after the exit request, whose stop it accepted",
                      {"expect picture off"});
    }
    return std::nullopt;
}

}  // namespace sim::tool
