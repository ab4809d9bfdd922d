// The invariants a soak checks after every step: what must hold of the device whatever the world
// does to it, judged only from what the device shows (its trace, its driver requests, its
// windows, taskbar and driver, its open handles and threads).
//
// Each invariant has a checker of its own in invariants/, with its rule as its header's comment;
// InvariantChecker reads the trace once, hands every entry to each of them and judges them in
// turn at the end of a step.
//
// A platform operation the scenario makes fail (`fail`) changes what the program can do, and
// the rules describe a program whose calls work. A step in which a call failed is
// therefore judged only on (a), (d)'s bounds and (e)'s causes and code, and ends the screen
// decision it was part of; once any call has failed, (d) no longer asks for exactly one camera
// start's handles, the exit is no longer judged on what it released, and once a driver call
// has failed the driver's state is no longer judged: the program then counts a command as sent
// that the driver never saw.
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/sim/trace.h"
#include "protocol/observed.h"
#include "tools/scenario/scenario.h"
#include "tools/soak/invariants/handles_and_threads.h"
#include "tools/soak/invariants/inputs_taken_up.h"
#include "tools/soak/invariants/invariant.h"
#include "tools/soak/invariants/program_exit.h"
#include "tools/soak/invariants/screen_decisions.h"
#include "tools/soak/invariants/well_formed_requests.h"

namespace sim::tool {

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
