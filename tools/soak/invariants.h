// The invariants a soak checks after every step: what must hold of the device whatever the world
// does to it, judged only from what the device shows (its trace, its driver requests, its
// windows, taskbar and driver, its open handles and threads).
//
// Each invariant has a checker of its own below, with its rule as the checker's header comment;
// InvariantChecker reads the trace once, hands every entry to each of them and judges them in
// turn at the end of a step.
//
// A platform operation the scenario makes fail (`fail`) changes what the program can do, and
// the rules below describe a program whose calls work. A step in which a call failed is
// therefore judged only on (a), (d)'s bounds and (e)'s causes and code, and ends the screen
// decision it was part of; once any call has failed, (d) no longer asks for exactly one camera
// start's handles, the exit is no longer judged on what it released, and once a driver call
// has failed the driver's state is no longer judged: the program then counts a command as sent
// that the driver never saw.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/sim/devices/capture_driver.h"
#include "platform/sim/harness.h"
#include "platform/sim/trace.h"
#include "tools/scenario/scenario.h"

namespace sim::tool {

struct Violation {
    std::string invariant;  // "(b) after a lost picture or an unplug", ...
    std::string detail;     // what the device showed instead
    // Scenario checks that fail on the device as it is and hold once the invariant does.
    std::vector<std::string> expects;
};

// What the inputs of one step were, as far as the checks of the exit need them.
struct StepInputs {
    bool boots = false;              // the program was started in this step
    bool exit_request_sent = false;  // WM_VIDEO_EXIT_REQUEST sent, posted or broadcast
    bool destroy_sent = false;       // WM_DESTROY or WM_CLOSE sent, posted or broadcast
    // The wParam of each WM_QUIT posted or broadcast, as the exit code the loop returns.
    std::vector<int> quit_codes;
    // WM_QUIT broadcast: it reaches the shell's thread too, whose message loop ends with it, and
    // the taskbar goes with the shell.
    bool quit_broadcast = false;
};
StepInputs DescribeStep(std::span<const Command> commands, bool booted_before);

// (a) for one request on its own; the rules that span requests are the checker's. Returns what
// is wrong, or nothing.
std::optional<std::string> CheckRequest(const RequestRecord& request);
// The same, for a request already decoded.
std::optional<std::string> CheckRequest(const RequestRecord& request,
                                        const CameraRequestView& decoded);

// How often the checks of (b) and (c) had something to judge, for the soak's figures: the
// decisions seen, and the settled steps at which a decision's driver clause still applied.
struct DecisionTally {
    std::uint64_t hide_decisions = 0;
    std::uint64_t show_decisions = 0;
    std::uint64_t driver_clauses_judged = 0;
};

// What more than one invariant reads of the trace: the last requests, the faults, and what the
// step has shown so far of other programs' messages and of the exit.
struct SoakFacts {
    struct Request {
        std::uint32_t command = 0;
        bool accepted = false;
        CameraConfigView config;
    };
    // The request `back` places before the newest (0: the newest), or null.
    const Request* RecentRequest(std::size_t back) const;

    static constexpr std::size_t kRecentRequests = 4;
    std::array<Request, kRecentRequests> recent = {};  // a ring, the newest at request_count - 1
    std::size_t request_count = 0;
    // A platform call of the program was made to fail: in this step, at any time so far, and a
    // driver call at any time so far.
    bool fault_in_step = false;
    bool faults_injected = false;
    bool driver_call_failed = false;
    // Another program sent or posted the window a message in this step; one of them was
    // WM_VIDEO_HIDE.
    bool message_in_step = false;
    bool foreign_hide_in_step = false;
    // The program logged that it handles an exit request, in this step.
    bool exit_banner_in_step = false;
};

// One invariant's checker: it reads the trace entry by entry and the step's inputs as commands,
// with the facts the checker keeps for all of them, and forgets its step's state at the step's
// end. Each judges its rule with a call of its own, as the rules are judged at different times.
class Invariant {
  public:
    virtual ~Invariant() = default;
    // `request` is the decoded request of a request entry, null for the others.
    virtual std::optional<Violation> Consume(const TraceEntry& entry,
                                             const SoakFacts::Request* request,
                                             const SoakFacts& facts) = 0;
    virtual void NoteInput(const Command& /*command*/) {}
    virtual void EndStep() {}
};

// (a) Every request that reaches the driver is well formed: control code 0x88000408, 1024 input
// bytes, no output, channel 0, a known command, payloadLength 52, payload the address of the
// request's byte 16 on a 32-bit target (16, the payload's offset, on a host whose addresses
// are wider than the 32-bit field), reserved bytes zero,
// and a configuration as the program writes it: 480 x 272 with rotation 0 or 2, 272 x 480
// with 1 or 3 (from the very first request: the geometry is set before the driver is
// opened), option 0, active and mode either 0 and 0 or, from the first configure on, 1 and
// 2, levels 0/0/0/0 or, from the first full start on, 0/128/128/128, wasRunning 0 or 1, and
// stopMode with stopReason one of the pairs the stops write (1/2, 1/3, 1/0, 0/0, 0/1).
class WellFormedRequests : public Invariant {
  public:
    std::optional<Violation> Consume(const TraceEntry& entry, const SoakFacts::Request* request,
                                     const SoakFacts& facts) override;

  private:
    bool configured_once_ = false;
    bool levels_set_once_ = false;
};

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

// (d) The program never holds more than one camera start creates: 1 instance mutex, 1 device,
// 5 events, 2 thread handles, 1 message queue and 1 power notification subscription, and
// runs at most 3 threads (the window thread and the two monitor threads). While it runs after
// a successful start-up, it holds exactly those.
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

// (f) The device settles after every step (a program that does not settle within the settle
// limit fails the run, and so does a deadlock or a busy loop that the scheduler stops), and
// its threads take up every input: each suspend or resume record that reached the power
// monitor's queue is logged as handled within its step, and, in a step without power
// inputs that begins with the camera not suspended, each kind of camera signal is logged by
// the driver event thread (signals while suspended are dropped, as the program does). Steps
// in which the program exits or handles an exit request are left out: its threads stop
// there.
class InputsTakenUp : public Invariant {
  public:
    std::optional<Violation> Consume(const TraceEntry& entry, const SoakFacts::Request* request,
                                     const SoakFacts& facts) override;
    void NoteInput(const Command& command) override;
    void EndStep() override;
    std::optional<Violation> Check() const;

  private:
    std::uint32_t camera_inputs_ = 0;  // one bit per camera signal, by the event's wait index
    std::uint32_t camera_logged_ = 0;
    bool power_input_ = false;
    bool power_pending_ = false;  // a power input whose delivery entry is still to come
    std::uint32_t pending_message_ = 0;
    std::uint32_t pending_flags_ = 0;
    std::uint32_t pending_length_ = 0;
    std::uint32_t suspends_delivered_ = 0;
    std::uint32_t suspends_logged_ = 0;
    std::uint32_t resumes_delivered_ = 0;
    std::uint32_t resumes_logged_ = 0;
    // The camera is suspended as far as the trace tells: from the power monitor's suspend line
    // to its resume line or the next stop or init request.
    bool suspended_ = false;
    bool suspended_at_step_start_ = false;
};

class InvariantChecker {
  public:
    using Tally = DecisionTally;

    // Reads the trace in order, one entry at a time; `request` is the record of a request entry
    // and null for the others. Returns a broken (a).
    std::optional<Violation> Consume(const TraceEntry& entry, const RequestRecord* request);

    // The parsed commands the trace's inputs come from, in order, when the caller has them: an
    // input entry whose text is that of one of the next few is taken from it instead of being
    // parsed again. The commands must outlive the checker.
    void ExpectInputs(std::span<const Command> commands) { inputs_ = commands; }

    // (d)'s bounds, after any command.
    std::optional<Violation> CheckBounds(const Observed& view) const;

    // Everything else, at the end of a step that settled.
    std::optional<Violation> CheckSettled(const Observed& view, const StepInputs& step);

    // Why the program ended, once it has: "failed start-up", "exit request" or "WM_DESTROY".
    const std::string& ExitCause() const { return exit_.Cause(); }

    const Tally& Judged() const { return decisions_.Judged(); }

  private:
    void NoteInput(std::string_view text);
    void NoteInput(const Command& c);
    // The command of the next input entry with this text, or null when it is not among the
    // next few expected.
    const Command* TakeExpectedInput(std::string_view text);

    std::span<const Command> inputs_;
    std::size_t next_input_ = 0;
    SoakFacts facts_;
    bool shell_ended_ = false;  // a broadcast WM_QUIT ended the shell and its taskbar

    WellFormedRequests requests_;
    ScreenDecisions decisions_;
    HandlesAndThreads handles_;
    ProgramExit exit_;
    InputsTakenUp taken_up_;
    // Every checker, in the order each entry is handed to them.
    template <typename Visit>
    void ForEachInvariant(Visit visit) {
        for (Invariant* invariant : std::initializer_list<Invariant*>{
                 &requests_, &decisions_, &handles_, &exit_, &taken_up_}) {
            visit(*invariant);
        }
    }
};

}  // namespace sim::tool
