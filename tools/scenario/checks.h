// What each check of the scenario language (`expect ...`) means, for both players of a scenario:
// the simulator's runner and the Windows runner. Each judges a check against one view of the
// device (sim::Observed) and against what the trace showed since the last check of its kind,
// which the player hands to an UncheckedTrace as it reads its trace.
//
// The screen checks are the simulator's alone: they read its composed pixels, which the real
// platform's stand-ins do not draw. The simulator's runner judges them itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "protocol/observed.h"
#include "tools/scenario/scenario.h"

namespace sim::tool {

struct Verdict {
    bool held = false;
    std::string actual;  // what the device showed instead; empty when the check held
};

// The program's window as a failed check describes it: "hidden, not topmost, not foreground".
std::string DescribeWindow(const WindowView& window);

// The check as the scenario states it, without the word `expect`.
std::string ExpectedText(const Command& c);

// Whether the check reads the screen's pixels, which only the simulator has.
bool IsScreenCheck(Check check);

// What the trace checks (`expect debug`, `expect broadcast`, `expect requests`) have not looked at
// yet: the debug lines since the last one that was matched, the broadcasts since the last one
// that was matched, the driver's commands since the last check of them. A player hands it each
// such item as its trace shows it; each kind keeps at most `most` items, giving up (and counting)
// the oldest, and a check of that kind that fails says how many were given up.
class UncheckedTrace {
  public:
    explicit UncheckedTrace(std::size_t most = std::size_t{1} << 16) : most_(most) {}

    void Debug(std::string text);
    void Broadcast(std::uint32_t message);
    void Request(std::uint32_t command);

    Verdict JudgeDebug(const std::string& wanted);
    Verdict JudgeBroadcast(std::uint32_t wanted);
    Verdict JudgeRequests(const std::vector<std::uint32_t>& wanted);

  private:
    std::size_t most_;
    std::deque<std::string> debug_;
    std::deque<std::uint32_t> broadcasts_;
    std::deque<std::uint32_t> requests_;
    std::uint64_t given_up_debug_ = 0;
    std::uint64_t given_up_broadcasts_ = 0;
    std::uint64_t given_up_requests_ = 0;
};

// Judges every check but the screen checks: against `device` for the state of the program, its
// window, the taskbar and the picture, and against `trace` for the trace checks.
Verdict Judge(const Command& c, const Observed& device, UncheckedTrace& trace);

}  // namespace sim::tool
