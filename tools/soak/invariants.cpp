#include "tools/soak/invariants.h"

#include <algorithm>
#include <cstdio>

#include "app/messages.h"
#include "platform/os.h"
#include "protocol/names.h"
#include "tools/scenario/checks.h"

namespace sim::tool {
namespace {

// The program's own log lines that tell its handlers apart in the trace. The monitor threads
// never write them, so they stand in the window thread's order among its other effects.
constexpr std::string_view kSigShowBanner = "----- WM_HAS_SIG_SHOW InitCamera() --------\r\n";
constexpr std::string_view kStartSent = "InitCamera OK! \r\n";
constexpr std::string_view kStartAlreadyRunning =
    "InitCamera, already initialized, return now! \r\n";
constexpr std::string_view kStartSuspended = "InitCamera, in suspend state, return now! \r\n";
constexpr std::string_view kStartError = "InitCamera Error! \r\n";
constexpr std::string_view kExitBanner = "-------Received exit message, exit now --------\r\n";
constexpr std::string_view kStartupFailed = "InitCamera failed \r\n";
constexpr std::string_view kSecondCopyText = "Zeltavo.exe is already running!";
constexpr std::string_view kSuspendHandled = "Received suspend message, turn off 5150. \r\n";
constexpr std::string_view kResumeHandled = "Resume ReOpen Camera now. \r\n";
// The driver event thread's line for each signal, by the signal's index in its wait.
constexpr std::string_view kSignalLines[] = {
    "***CAMERA loss image event!! ***\n\r",
    "***CAMERA get image event!! ***\n\r",
    "***CAMERA plug in event!!***\n\r",
    "***CAMERA plug out event!!***\n\r",
};
constexpr const char* kSignalNames[] = {"loss", "image", "plug-in", "plug-out"};

// The wait index of a camera input, or -1.
int SignalIndex(CommandKind kind) {
    switch (kind) {
        case CommandKind::kLoss:
            return 0;
        case CommandKind::kImage:
            return 1;
        case CommandKind::kPlugIn:
            return 2;
        case CommandKind::kPlugOut:
            return 3;
        default:
            return -1;
    }
}

// The power manager's records the power monitor acts on: at least 16 bytes, a transition whose
// flags are exactly off or suspend, or a resume.
constexpr std::uint32_t kSmallestRecordBytes = 16;
bool IsSuspendRecord(std::uint32_t message, std::uint32_t flags, std::uint32_t length) {
    return length >= kSmallestRecordBytes && message == os::PBT_TRANSITION &&
           (flags == os::POWER_STATE_OFF || flags == os::POWER_STATE_SUSPEND);
}
bool IsResumeRecord(std::uint32_t message, std::uint32_t length) {
    return length >= kSmallestRecordBytes && message == os::PBT_RESUME;
}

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

std::string Describe(const RequestRecord& r) {
    return CommandLabel(DecodeCameraRequest(r.bytes).command) +
           (r.accepted ? " (accepted)" : " (refused)");
}

Violation Broken(std::string invariant, std::string detail, std::vector<std::string> expects = {}) {
    return Violation{std::move(invariant), std::move(detail), std::move(expects)};
}

constexpr const char* kRequestInvariant = "(a) every request is well formed";
constexpr const char* kHideInvariant = "(b) after a lost picture or an unplug was handled";
constexpr const char* kShowInvariant = "(c) after a picture-present was acted on";
constexpr const char* kCountInvariant = "(d) handles and threads";
constexpr const char* kExitInvariant = "(e) the program exits only when it must, with code 0";
constexpr const char* kTakenUpInvariant = "(f) the device's threads take up every input";

}  // namespace

StepInputs DescribeStep(std::span<const Command> commands, bool booted_before) {
    StepInputs step;
    for (const Command& c : commands) {
        const bool message = c.kind == CommandKind::kSend || c.kind == CommandKind::kPost ||
                             c.kind == CommandKind::kBroadcast;
        if (!booted_before && NeedsProgram(c.kind)) {
            step.boots = true;
        }
        if (message && c.message == WM_VIDEO_EXIT_REQUEST) {
            step.exit_request_sent = true;
        }
        // The default handling of WM_CLOSE destroys the window, and its WM_DESTROY case runs.
        if (message && (c.message == os::WM_DESTROY || c.message == os::WM_CLOSE)) {
            step.destroy_sent = true;
        }
        // A sent WM_QUIT is only a message to the window procedure; a posted one ends the loop.
        if (message && c.kind != CommandKind::kSend && c.message == os::WM_QUIT) {
            step.quit_codes.push_back(static_cast<int>(static_cast<std::uint32_t>(c.wparam)));
            step.quit_broadcast = step.quit_broadcast || c.kind == CommandKind::kBroadcast;
        }
    }
    return step;
}

std::optional<std::string> CheckRequest(const RequestRecord& record) {
    return CheckRequest(record, DecodeCameraRequest(record.bytes));
}

std::optional<std::string> CheckRequest(const RequestRecord& record, const CameraRequestView& r) {
    auto number = [](const char* what, long long value) {
        return std::string(what) + " " + std::to_string(value);
    };
    if (record.code != kCameraControlCode) {
        char text[64];
        std::snprintf(text, sizeof text, "control code 0x%08X, not 0x%08X", record.code,
                      kCameraControlCode);
        return std::string(text);
    }
    if (record.input_length != kCameraRequestBytes) {
        return number("input length", record.input_length) + ", not 1024";
    }
    if (record.has_output) {
        return std::string("an output buffer or a returned-byte count was passed");
    }
    const CameraConfigView& c = r.config;
    if (r.channel != 0) {
        return number("channel", r.channel) + ", not 0";
    }
    if (CameraCommandName(r.command) == nullptr) {
        return "command " + CommandLabel(r.command) + " is no driver command";
    }
    if (r.payloadLength != kCameraConfigBytes) {
        return number("payloadLength", r.payloadLength) + ", not 52";
    }
    // On a 32-bit target the field holds the address of the request's own payload; on a wider
    // host the program puts the payload's offset there.
    const std::uint32_t payload_reference = PayloadReferenceAt(record.caller_address);
    if (r.payload != payload_reference) {
        return number("payload", r.payload) + ", not " + std::to_string(payload_reference) +
               (sizeof(std::uintptr_t) == 4 ? " (the address of byte 16 of the request)"
                                            : " (the payload's offset in the request)");
    }
    if (!r.reserved_zero) {
        return std::string(
            "a reserved byte of the header, or a byte of the payload area after the "
            "configuration, is not zero");
    }
    if (!c.reserved_zero) {
        return std::string("a reserved byte of the configuration is not zero");
    }
    const bool landscape =
        c.width == 480 && c.height == 272 && (c.rotation == 0 || c.rotation == 2);
    const bool portrait = c.width == 272 && c.height == 480 && (c.rotation == 1 || c.rotation == 3);
    if (!landscape && !portrait) {
        return std::to_string(c.width) + " x " + std::to_string(c.height) + " with rotation " +
               std::to_string(c.rotation) +
               " (480 x 272 goes with rotations 0 and 2, 272 x 480 with 1 and 3)";
    }
    if (c.option != 0) {
        return number("option", c.option) + ", not 0";
    }
    if (!((c.active == 0 && c.mode == 0) || (c.active == 1 && c.mode == 2))) {
        return number("active", c.active) + " with " + number("mode", c.mode) +
               " (0 and 0 before the first configure, 1 and 2 from then on)";
    }
    const bool levels_unset =
        c.level[0] == 0 && c.level[1] == 0 && c.level[2] == 0 && c.level[3] == 0;
    const bool levels_set =
        c.level[0] == 0 && c.level[1] == 128 && c.level[2] == 128 && c.level[3] == 128;
    if (!levels_unset && !levels_set) {
        return "levels " + std::to_string(c.level[0]) + "/" + std::to_string(c.level[1]) + "/" +
               std::to_string(c.level[2]) + "/" + std::to_string(c.level[3]) +
               " (0/0/0/0 or 0/128/128/128)";
    }
    if (c.wasRunning != 0 && c.wasRunning != 1) {
        return number("wasRunning", c.wasRunning) + ", not 0 or 1";
    }
    const bool stop_pair_known =
        (c.stopMode == 1 && (c.stopReason == 0 || c.stopReason == 2 || c.stopReason == 3)) ||
        (c.stopMode == 0 && (c.stopReason == 0 || c.stopReason == 1));
    if (!stop_pair_known) {
        return number("stopMode", c.stopMode) + " with " + number("stopReason", c.stopReason) +
               " (the stops write 1/2, 1/3, 1/0, 0/0 or 0/1)";
    }
    return std::nullopt;
}

const SoakFacts::Request* SoakFacts::RecentRequest(std::size_t back) const {
    if (back >= request_count || back >= kRecentRequests) {
        return nullptr;
    }
    return &recent[(request_count - 1 - back) % kRecentRequests];
}

// --- (a) ---

std::optional<Violation> WellFormedRequests::Consume(const TraceEntry& /*entry*/,
                                                     const SoakFacts::Request* request,
                                                     const SoakFacts& /*facts*/) {
    if (request == nullptr) {
        return std::nullopt;
    }
    // Each request on its own is judged by CheckRequest as it is read; these are the rules that
    // span requests.
    const CameraConfigView& c = request->config;
    if (c.active == 1) {
        configured_once_ = true;
    } else if (configured_once_) {
        return Broken(kRequestInvariant,
                      "a " + CommandLabel(request->command) +
                          " request carries active 0 after an earlier one carried 1");
    }
    const bool levels_set =
        c.level[0] == 0 && c.level[1] == 128 && c.level[2] == 128 && c.level[3] == 128;
    if (levels_set) {
        levels_set_once_ = true;
    } else if (levels_set_once_) {
        return Broken(kRequestInvariant,
                      "a " + CommandLabel(request->command) +
                          " request carries levels 0/0/0/0 after an earlier one carried "
                          "0/128/128/128");
    }
    return std::nullopt;
}

// --- (b) and (c) ---

std::optional<Violation> ScreenDecisions::Consume(const TraceEntry& e,
                                                  const SoakFacts::Request* request,
                                                  const SoakFacts& facts) {
    switch (e.kind) {
        case TraceKind::kDebug: {
            const std::string_view text = e.text.View();
            if (text == kSigShowBanner) {
                sig_show_pending_ = true;
            } else if (text == kStartSent) {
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
            if ((decision_ == Decision::kHide && !e.flag) ||
                (decision_ == Decision::kShow && e.flag)) {
                taskbar_void_ = true;
            }
            break;
        case TraceKind::kExit:
            decision_ = Decision::kNone;
            break;
        default:
            break;
    }
    return std::nullopt;
}

void ScreenDecisions::Decide(const TraceEntry& e, const SoakFacts& facts) {
    const bool hide = e.message == WM_VIDEO_HIDE_NOTIFY;
    const bool show = e.message == WM_VIDEO_SHOW_NOTIFY;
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
    window_void_ = false;
    // A hide handled inside this picture-present handling while it waited for the shell may have
    // given the taskbar back (see (c)).
    taskbar_void_ = show && facts.message_in_step && hide_decided_in_step_;
    hide_decided_in_step_ = hide_decided_in_step_ || hide;
    driver_void_ = false;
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
    ++tally_.driver_clauses_judged;
    const std::optional<SoakFacts::Request>& stop = decision_last_request_;
    if (!stop || stop->command != kCameraStop) {
        return Broken(kHideInvariant,
                      "the last request before WM_VIDEO_HIDE_NOTIFY was " +
                          (stop ? CommandLabel(stop->command) : std::string("none")) +
                          ", not a stop" + At());
    }
    const bool loss = stop->config.stopMode == 1 && stop->config.stopReason == 0;
    const bool unplug = stop->config.stopMode == 0 && stop->config.stopReason == 0;
    if (!loss && !unplug) {
        return Broken(kHideInvariant, "the stop before WM_VIDEO_HIDE_NOTIFY has stopMode " +
                                          std::to_string(stop->config.stopMode) +
                                          " and stopReason " +
                                          std::to_string(stop->config.stopReason) +
                                          ", not 1/0 (lost picture) or 0/0 (unplug)" + At());
    }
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
    return CheckStart(view);
}

// The driver's clause of (c): what the camera start inside the handling left.
std::optional<Violation> ScreenDecisions::CheckStart(const Observed& view) const {
    const std::optional<SoakFacts::Request>& last = decision_last_request_;
    const std::optional<SoakFacts::Request>& before = decision_request_before_;
    const std::string last_label = last ? CommandLabel(last->command) : std::string("none");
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
        case StartOutcome::kSuspended:
        case StartOutcome::kFailed:
            return std::nullopt;
        case StartOutcome::kNone:
            return Broken(kShowInvariant, "the handling logged no camera start" + At());
        case StartOutcome::kAlreadyRunning:
            if (!last || last->command != kCameraStart) {
                return Broken(kShowInvariant,
                              "the camera start found the camera running, yet "
                              "the last request was " +
                                  last_label + At());
            }
            return picture_on();
        case StartOutcome::kSent:
            if (last && last->command == kCameraStop && before && before->command == kCameraInit &&
                !before->accepted) {
                return std::nullopt;  // the init was refused: stop, init, stop
            }
            if (!last || last->command != kCameraStart) {
                return Broken(kShowInvariant,
                              "the camera start ended with " + last_label + ", not a start" + At());
            }
            if (std::optional<Violation> off = picture_on()) {
                return off;
            }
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

// --- (d) ---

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

// --- (e) ---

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
    if (exit_banner && !view.exited) {
        return Broken(kExitInvariant,
                      "the exit request was handled, yet the program still runs after the step "
                      "settled");
    }
    if (!view.exited || exited_before_) {
        return std::nullopt;
    }
    exited_before_ = true;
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
    cause_ = startup_failed ? "failed start-up"
             : exit_banner  ? "exit request"
             : destroyed    ? "WM_DESTROY"
                            : "WM_QUIT";
    const bool quit_code =
        std::find(step.quit_codes.begin(), step.quit_codes.end(), code) != step.quit_codes.end();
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
    if (exit_stop_->accepted && view.has_driver && view.path != CapturePath::kStopped) {
        return Broken(kExitInvariant,
                      std::string("the driver is ") + CapturePathName(view.path) +
                          " after the exit request, whose stop it accepted",
                      {"expect picture off"});
    }
    return std::nullopt;
}

// --- (f) ---

void InputsTakenUp::NoteInput(const Command& c) {
    if (const int signal = SignalIndex(c.kind); signal >= 0) {
        camera_inputs_ |= 1u << signal;
        return;
    }
    // The records as Device::PowerRecord writes them: message, flags, the name's length, and a
    // name of at least its terminator, 16 bytes without a name; `power` cuts or pads them.
    switch (c.kind) {
        case CommandKind::kSuspend:
            pending_message_ = os::PBT_TRANSITION;
            pending_flags_ = os::POWER_STATE_SUSPEND;
            pending_length_ = kSmallestRecordBytes;
            break;
        case CommandKind::kPowerOff:
            pending_message_ = os::PBT_TRANSITION;
            pending_flags_ = os::POWER_STATE_OFF;
            pending_length_ = kSmallestRecordBytes;
            break;
        case CommandKind::kResume:
            pending_message_ = os::PBT_RESUME;
            pending_flags_ = 0;
            pending_length_ = kSmallestRecordBytes;
            break;
        case CommandKind::kPower:
            pending_message_ = c.message;
            pending_flags_ = c.flags;
            pending_length_ = c.length.value_or(kSmallestRecordBytes);
            break;
        default:
            return;
    }
    power_input_ = true;
    power_pending_ = true;
}

std::optional<Violation> InputsTakenUp::Consume(const TraceEntry& e,
                                                const SoakFacts::Request* request,
                                                const SoakFacts& /*facts*/) {
    switch (e.kind) {
        case TraceKind::kPower:
            if (power_pending_ && e.flag) {
                suspends_delivered_ +=
                    IsSuspendRecord(pending_message_, pending_flags_, pending_length_) ? 1 : 0;
                resumes_delivered_ += IsResumeRecord(pending_message_, pending_length_) ? 1 : 0;
            }
            power_pending_ = false;
            break;
        case TraceKind::kDebug: {
            const std::string_view text = e.text.View();
            for (int signal = 0; signal < 4; ++signal) {
                if (text == kSignalLines[signal]) {
                    camera_logged_ |= 1u << signal;
                }
            }
            if (text == kSuspendHandled) {
                ++suspends_logged_;
                suspended_ = true;
            } else if (text == kResumeHandled) {
                ++resumes_logged_;
                suspended_ = false;
            }
            break;
        }
        case TraceKind::kRequest:
            // A stop or an init takes the camera out of a suspend; a configure or a start does
            // not.
            if (request != nullptr &&
                (request->command == kCameraStop || request->command == kCameraInit)) {
                suspended_ = false;
            }
            break;
        default:
            break;
    }
    return std::nullopt;
}

std::optional<Violation> InputsTakenUp::Check() const {
    if (suspends_logged_ != suspends_delivered_) {
        return Broken(kTakenUpInvariant,
                      std::to_string(suspends_delivered_) +
                          " suspend records reached the power monitor's queue in this step, "
                          "and it logged " +
                          std::to_string(suspends_logged_) + " suspends");
    }
    if (resumes_logged_ != resumes_delivered_) {
        return Broken(kTakenUpInvariant,
                      std::to_string(resumes_delivered_) +
                          " resume records reached the power monitor's queue in this step, and "
                          "it logged " +
                          std::to_string(resumes_logged_) + " resumes");
    }
    if (power_input_ || suspended_at_step_start_) {
        return std::nullopt;
    }
    for (int signal = 0; signal < 4; ++signal) {
        const std::uint32_t bit = 1u << signal;
        if ((camera_inputs_ & bit) != 0 && (camera_logged_ & bit) == 0) {
            return Broken(kTakenUpInvariant,
                          std::string("the camera's ") + kSignalNames[signal] +
                              " signal was never taken up by the driver event thread, although "
                              "the camera was not suspended");
        }
    }
    return std::nullopt;
}

void InputsTakenUp::EndStep() {
    camera_inputs_ = 0;
    camera_logged_ = 0;
    power_input_ = false;
    power_pending_ = false;
    suspends_delivered_ = suspends_logged_ = 0;
    resumes_delivered_ = resumes_logged_ = 0;
    suspended_at_step_start_ = suspended_;
}

// --- The checker ---

const Command* InvariantChecker::TakeExpectedInput(std::string_view text) {
    // Commands that record no input of their own are skipped, a few at a time: the runner
    // records every command, so only an input it adds itself (the implied start) finds none.
    constexpr std::size_t kLookAhead = 4;
    for (std::size_t i = next_input_; i < inputs_.size() && i < next_input_ + kLookAhead; ++i) {
        if (inputs_[i].text == text) {
            next_input_ = i + 1;
            return &inputs_[i];
        }
    }
    return nullptr;
}

void InvariantChecker::NoteInput(std::string_view text) {
    if (const Command* c = TakeExpectedInput(text)) {
        NoteInput(*c);
        return;
    }
    // The trace holds each input as its scenario line, so the line itself says what arrived.
    ScenarioParser parser;
    const LineResult parsed = parser.ParseLine(text, 1);
    if (parsed.command) {
        NoteInput(*parsed.command);
    }
}

void InvariantChecker::NoteInput(const Command& c) {
    if (c.kind == CommandKind::kSend || c.kind == CommandKind::kPost ||
        c.kind == CommandKind::kBroadcast) {
        facts_.message_in_step = true;
        facts_.foreign_hide_in_step = facts_.foreign_hide_in_step || c.message == WM_VIDEO_HIDE;
        return;
    }
    ForEachInvariant([&](Invariant& invariant) { invariant.NoteInput(c); });
}

std::optional<Violation> InvariantChecker::Consume(const TraceEntry& e,
                                                   const RequestRecord* record) {
    std::optional<SoakFacts::Request> request;
    switch (e.kind) {
        case TraceKind::kInput:
            NoteInput(e.text.View());
            return std::nullopt;
        case TraceKind::kRequest: {
            if (record == nullptr) {
                return Broken(kRequestInvariant, "a request entry without its record");
            }
            // Decoded once: every checker reads the request from here.
            const CameraRequestView view = DecodeCameraRequest(record->bytes);
            if (std::optional<std::string> wrong = CheckRequest(*record, view)) {
                return Broken(kRequestInvariant, Describe(*record) + ": " + *wrong);
            }
            request = SoakFacts::Request{view.command, record->accepted, view.config};
            facts_.recent[facts_.request_count % SoakFacts::kRecentRequests] = *request;
            ++facts_.request_count;
            break;
        }
        case TraceKind::kDebug:
            if (e.text.View() == kExitBanner) {
                facts_.exit_banner_in_step = true;
            }
            break;
        case TraceKind::kFault:
            facts_.fault_in_step = true;
            facts_.faults_injected = true;
            facts_.driver_call_failed =
                facts_.driver_call_failed || e.text.View() == OpName(Op::kDeviceIoControl);
            return std::nullopt;
        default:
            break;
    }
    std::optional<Violation> broken;
    ForEachInvariant([&](Invariant& invariant) {
        std::optional<Violation> v = invariant.Consume(e, request ? &*request : nullptr, facts_);
        if (v && !broken) {
            broken = std::move(v);
        }
    });
    return broken;
}

std::optional<Violation> InvariantChecker::CheckBounds(const Observed& view) const {
    return handles_.CheckBounds(view);
}

std::optional<Violation> InvariantChecker::CheckSettled(const Observed& original,
                                                        const StepInputs& step) {
    // Once the shell has ended, its taskbar is no longer the program's to show or hide.
    shell_ended_ = shell_ended_ || step.quit_broadcast;
    Observed view = original;
    if (shell_ended_) {
        view.has_taskbar = false;
    }
    std::optional<Violation> broken = exit_.Check(view, step, facts_);
    const bool exiting = facts_.exit_banner_in_step || view.exited;
    const bool fault_in_step = facts_.fault_in_step;
    if (!broken && !exiting && !fault_in_step) {
        broken = taken_up_.Check();
    }
    facts_.fault_in_step = false;
    facts_.exit_banner_in_step = false;
    facts_.message_in_step = false;
    facts_.foreign_hide_in_step = false;
    ForEachInvariant([](Invariant& invariant) { invariant.EndStep(); });
    if (broken || view.exited) {
        return broken;
    }
    // A step with a failed call has injected a fault, so the counts are not judged in it; they
    // still note a start-up.
    std::optional<Violation> counted = handles_.CheckSettled(view, step, facts_);
    if (fault_in_step) {
        decisions_.Forget();
        return std::nullopt;
    }
    if (counted) {
        return counted;
    }
    return decisions_.Check(view, facts_);
}

}  // namespace sim::tool
