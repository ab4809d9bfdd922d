/*
 * Judges a scenario's checks, turning each into a verdict that says what was found when it fails.
 * Judge reads the window, taskbar, picture and exit checks straight from an Observed, and passes
 * the three trace checks to an UncheckedTrace. That object carries state from one check to the
 * next: Debug, Broadcast and Request fill its queues, and the judging calls empty them. Items must
 * therefore be handed over in trace order, and before the check that is meant to see them.
 */
#include "tools/scenario/checks.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "protocol/names.h"
#include "protocol/text_escape.h"

namespace sim::tool {
namespace {

// The shell's taskbar, by its window class.
constexpr std::string_view kTaskbarClass = "HHTaskBar";

// Lists in a check's "found" part stop after this many items; the count says the rest.
constexpr std::size_t kMaxListedItems = 12;

// Callers build `actual` before the outcome is known; it is dropped here when the check held,
// which keeps Verdict's rule that `actual` is then empty.
Verdict Held(bool held, std::string actual) {
    return held ? Verdict{true, {}} : Verdict{false, std::move(actual)};
}

// Keeps one more item for a check still to come, giving up (and counting) the oldest past `most`.
template <typename Item, typename Value>
void KeepUnchecked(std::deque<Item>* items, Value&& value, std::size_t most,
                   std::uint64_t* given_up) {
    // Appending comes before trimming, so the newest item pushes out the oldest. With `most` at 2
    // and a, b in the queue, adding c leaves b, c and raises the count by one.
    items->emplace_back(std::forward<Value>(value));
    if (items->size() > most) {
        items->pop_front();
        ++*given_up;
    }
}

// A count of zero gives an empty string, so callers append the result without testing it first.
std::string GivenUp(std::uint64_t count, std::size_t most) {
    return count == 0 ? std::string()
                      : " (and " + std::to_string(count) + " older ones given up: at most " +
                            std::to_string(most) + " are kept between two checks)";
}

// The items, each by its label, up to kMaxListedItems of them; the count says the rest. Only the
// listed ones are labelled, as a check that failed late in a long run may have many.
template <typename Items, typename Label>
std::string JoinListed(const Items& items, Label label, std::string_view separator) {
    std::string text;
    std::size_t listed = 0;
    for (auto it = items.begin(); it != items.end() && listed < kMaxListedItems; ++it, ++listed) {
        text += (listed == 0 ? "" : std::string(separator)) + label(*it);
    }
    // With 15 items the loop lists 12 and this adds "and 3 more"; with exactly 12 nothing is
    // added.
    if (items.size() > kMaxListedItems) {
        text += std::string(separator) + "and " + std::to_string(items.size() - kMaxListedItems) +
                " more";
    }
    return text;
}

// A check that looks for one item since the last match of its kind: when `wanted` is among the
// unchecked items, it and all before it are consumed.
template <typename Item, typename Wanted>
bool ConsumeThrough(std::deque<Item>* unchecked, const Wanted& wanted) {
    // The search runs from the oldest item. In a, b, a the wanted a matches the first one, which
    // leaves b, a for the next check, so a repeated item can satisfy two checks.
    const auto match = std::find(unchecked->begin(), unchecked->end(), wanted);
    // A failed search consumes nothing: the same items are still there for the next check of this
    // kind.
    if (match == unchecked->end()) {
        return false;
    }
    unchecked->erase(unchecked->begin(), match + 1);
    return true;
}

std::string PictureState(const Observed& o) {
    return !o.has_driver      ? "no capture driver"
           : o.PictureShown() ? "on, rotation " + std::to_string(o.showing.rotation)
                              : std::string("off, the driver is ") + CapturePathName(o.path);
}

std::string TaskbarState(const Observed& o) {
    return !o.has_taskbar ? "the device has no taskbar" : o.taskbar_visible ? "shown" : "hidden";
}

std::string ForegroundState(const Observed& o) {
    return "the foreground window is " +
           (o.foreground_class.empty() ? std::string("none") : "of class " + o.foreground_class);
}

// Whether the program booted is tested first; otherwise one that never started, and so has no exit
// code, would be reported as still running.
std::string ExitState(const Observed& o) {
    return !o.booted     ? "the program never started"
           : o.exit_code ? "exit code " + std::to_string(*o.exit_code)
                         : "the program is still running";
}

}  // namespace

std::string DescribeWindow(const WindowView& window) {
    return !window.exists ? "the program has no window"
                          : std::string(window.visible ? "shown" : "hidden") +
                                (window.topmost ? ", topmost" : ", not topmost") +
                                (window.foreground ? ", foreground" : ", not foreground");
}

// A command without recorded text is written out by FormatCommand instead.
std::string ExpectedText(const Command& c) {
    std::string text = c.text.empty() ? FormatCommand(c) : c.text;
    constexpr std::string_view kPrefix = "expect ";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // "expect window shown" becomes "window shown". Text without exactly this prefix is returned
    // whole.
    return text.rfind(kPrefix, 0) == 0 ? text.substr(kPrefix.size()) : text;
}

bool IsScreenCheck(Check check) {
    return check == Check::kScreenAt || check == Check::kScreenMatches;
}

void UncheckedTrace::Debug(std::string text) {
    KeepUnchecked(&debug_, std::move(text), most_, &given_up_debug_);
}

void UncheckedTrace::Broadcast(std::uint32_t message) {
    KeepUnchecked(&broadcasts_, message, most_, &given_up_broadcasts_);
}

void UncheckedTrace::Request(std::uint32_t command) {
    KeepUnchecked(&requests_, command, most_, &given_up_requests_);
}

Verdict UncheckedTrace::JudgeDebug(const std::string& wanted) {
    if (ConsumeThrough(&debug_, wanted)) {
        // The items given up were older than the match, so they count as consumed with it and the
        // count starts again. After a failure both the queue and the count stay.
        given_up_debug_ = 0;
        return {true, {}};
    }
    auto quoted = [](const std::string& text) { return "\"" + EscapeText(text) + "\""; };
    return {false, debug_.empty()
                       ? "no debug line since the last check"
                       : "debug lines since the last check: " + JoinListed(debug_, quoted, ", ") +
                             GivenUp(given_up_debug_, most_)};
}

Verdict UncheckedTrace::JudgeBroadcast(std::uint32_t wanted) {
    if (ConsumeThrough(&broadcasts_, wanted)) {
        given_up_broadcasts_ = 0;
        return {true, {}};
    }
    return {false, broadcasts_.empty() ? "no broadcast since the last check"
                                       : "broadcasts since the last check: " +
                                             JoinListed(broadcasts_, MessageNameOrNumber, ", ") +
                                             GivenUp(given_up_broadcasts_, most_)};
}

Verdict UncheckedTrace::JudgeRequests(const std::vector<std::uint32_t>& wanted) {
    // The whole sequence must agree in order and length, so an empty `wanted` holds only when no
    // request came. Once a request was given up the start of the sequence is lost, and the check
    // cannot hold.
    const bool held = given_up_requests_ == 0 && std::ranges::equal(requests_, wanted);
    std::string found = requests_.empty() ? "no request since the last check"
                                          : "requests " + JoinListed(requests_, CommandLabel, " ") +
                                                GivenUp(given_up_requests_, most_);
    // Unlike the debug and broadcast checks, this one consumes its queue whether it held or not.
    // The text above must be built before the queue is cleared.
    requests_.clear();
    given_up_requests_ = 0;
    return Held(held, std::move(found));
}

Verdict Judge(const Command& c, const Observed& o, UncheckedTrace& trace) {
    const WindowView& w = o.window;
    switch (c.check) {
        case Check::kWindowShown:
            return Held(w.exists && w.visible, DescribeWindow(w));
        case Check::kWindowHidden:
            // A missing window is not a hidden one: without the test of `exists`, this check would
            // also hold after the window was gone.
            return Held(w.exists && !w.visible, DescribeWindow(w));
        case Check::kWindowTopmost:
            return Held(w.exists && w.topmost, DescribeWindow(w));
        case Check::kWindowForeground:
            return Held(w.exists && w.foreground, ForegroundState(o));
        case Check::kWindowGone:
            return Held(!w.exists, DescribeWindow(w));
        case Check::kTaskbarShown:
            return Held(o.has_taskbar && o.taskbar_visible, TaskbarState(o));
        case Check::kTaskbarHidden:
            return Held(o.has_taskbar && !o.taskbar_visible, TaskbarState(o));
        case Check::kTaskbarForeground:
            return Held(o.has_taskbar && o.foreground_class == kTaskbarClass, ForegroundState(o));
        case Check::kPictureOn:
            return Held(o.PictureShown(), PictureState(o));
        case Check::kPictureOff:
            return Held(!o.PictureShown(), PictureState(o));
        case Check::kRotation:
            // A rotation counts only while a picture is shown; with none, the failure gives the
            // picture's state instead of a rotation.
            return Held(o.PictureShown() && o.showing.rotation == c.value,
                        o.PictureShown() ? "rotation " + std::to_string(o.showing.rotation)
                                         : "no picture is shown (" + PictureState(o) + ")");
        case Check::kRequests:
            return trace.JudgeRequests(c.requests);
        case Check::kDebug:
            return trace.JudgeDebug(c.text_argument);
        case Check::kBroadcast:
            return trace.JudgeBroadcast(c.message);
        case Check::kExit:
            return Held(o.exit_code && *o.exit_code == c.value, ExitState(o));
        // The screen checks end in the failing verdict below, so a player that passes one here
        // gets a failure and not a silent pass. Without a default label, a compiler can warn about
        // a check that has no case.
        case Check::kScreenAt:
        case Check::kScreenMatches:
            break;
    }
    return {false, "a check this player cannot judge"};
}

}  // namespace sim::tool
